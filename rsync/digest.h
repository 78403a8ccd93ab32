// The strong digests of the protocol.
//
// Without negotiation a session hashes with MD4 below protocol 30 and MD5 from 30 on. A server that
// negotiates checksum names (rsync 3.2 and later) agrees on one of `Checksum` instead; its blocks
// and whole files then use that algorithm (see delta.h for how each one is seeded).
//
// The low-level MD4/MD5 calls below serve the daemon log-in, which always follows the protocol.
// Their context is plain storage the caller owns (on the stack or inside another object); init,
// any number of updates, then final, all with the same protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rsync {

enum class Checksum : uint8_t {
    // What each protocol uses without negotiation. Protocol 29's whole-file digest starts with the
    // seed; protocol 30's block sums hash the block and then the seed.
    Md4Protocol29,
    Md5Protocol30,
    // Negotiated names. "md4" hashes like protocol 29 but without the seed in the whole-file digest;
    // "md5" puts the seed before the block.
    Md4,
    Md5,
    Xxh64,
    Xxh3,
    Xxh128,
};

// The longest digest of any checksum, and so the size of every digest buffer.
constexpr int kMaxDigestLength = 16;

// What a session uses when nothing was negotiated.
inline Checksum defaultChecksum(int protocol)
{
    return protocol < 30 ? Checksum::Md4Protocol29 : Checksum::Md5Protocol30;
}

// Bytes of a full digest: 16, or 8 for xxh64 and xxh3.
int checksumLength(Checksum checksum);

// The name the negotiation uses ("md4" and "md5" for both forms of each).
const char* checksumName(Checksum checksum);

// The checksum a negotiated name stands for (Md4 or Md5 for those two); nothing for a name this
// client does not speak.
std::optional<Checksum> checksumNamed(std::string_view name);

struct DigestContext {
    alignas(8) unsigned char state[128];
};

void digestInit(int protocol, DigestContext* context);
void digestUpdate(int protocol, DigestContext* context, const void* bytes, size_t length);
void digestFinal(int protocol, DigestContext* context, unsigned char result[16]);

} // namespace rsync
