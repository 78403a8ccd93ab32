// MD4 and MD5 for the daemon log-in, and the names of the checksums a session may agree on. OpenSSL
// 3 only offers MD4 through EVP with the legacy provider loaded, so both go through the low-level
// calls, whose contexts live inside the caller's DigestContext.
#include "rsync/digest.h"

#include <openssl/md4.h>
#include <openssl/md5.h>
#include <utility>

namespace rsync {

namespace {

static_assert(sizeof(DigestContext::state) >= sizeof(MD4_CTX), "DigestContext is too small for MD4_CTX");
static_assert(sizeof(DigestContext::state) >= sizeof(MD5_CTX), "DigestContext is too small for MD5_CTX");
static_assert(alignof(DigestContext) >= alignof(MD4_CTX), "DigestContext is under-aligned for MD4_CTX");
static_assert(alignof(DigestContext) >= alignof(MD5_CTX), "DigestContext is under-aligned for MD5_CTX");

bool usesMd4(int protocol)
{
    return protocol < 30;
}

MD4_CTX* md4(DigestContext* context)
{
    return reinterpret_cast<MD4_CTX*>(context->state);
}

MD5_CTX* md5(DigestContext* context)
{
    return reinterpret_cast<MD5_CTX*>(context->state);
}

} // namespace

int checksumLength(Checksum checksum)
{
    return checksum == Checksum::Xxh64 || checksum == Checksum::Xxh3 ? 8 : 16;
}

const char* checksumName(Checksum checksum)
{
    switch (checksum) {
    case Checksum::Md4Protocol29:
    case Checksum::Md4:
        return "md4";
    case Checksum::Md5Protocol30:
    case Checksum::Md5:
        return "md5";
    case Checksum::Xxh64:
        return "xxh64";
    case Checksum::Xxh3:
        return "xxh3";
    case Checksum::Xxh128:
        return "xxh128";
    }
    return "md5";
}

std::optional<Checksum> checksumNamed(std::string_view name)
{
    // "xxhash" is the name older servers give xxh64.
    static constexpr std::pair<std::string_view, Checksum> kNames[] = {
        { "xxh128", Checksum::Xxh128 },
        { "xxh3", Checksum::Xxh3 },
        { "xxh64", Checksum::Xxh64 },
        { "xxhash", Checksum::Xxh64 },
        { "md5", Checksum::Md5 },
        { "md4", Checksum::Md4 },
    };
    for (const auto& [known, checksum] : kNames)
        if (known == name)
            return checksum;
    return std::nullopt;
}

void digestInit(int protocol, DigestContext* context)
{
    if (usesMd4(protocol))
        MD4_Init(md4(context));
    else
        MD5_Init(md5(context));
}

void digestUpdate(int protocol, DigestContext* context, const void* bytes, size_t length)
{
    if (length == 0)
        return;
    if (usesMd4(protocol))
        MD4_Update(md4(context), bytes, length);
    else
        MD5_Update(md5(context), bytes, length);
}

void digestFinal(int protocol, DigestContext* context, unsigned char result[16])
{
    if (usesMd4(protocol))
        MD4_Final(result, md4(context));
    else
        MD5_Final(result, md5(context));
}

} // namespace rsync
