// The strong digest of the protocol: MD4 below protocol 30, MD5 from 30 on.
//
// The context is plain storage the caller owns (on the stack or inside another object); init,
// any number of updates, then final, all with the same protocol.
#pragma once

#include <cstddef>

namespace rsync {

struct DigestContext {
    alignas(8) unsigned char state[128];
};

void digestInit(int protocol, DigestContext* context);
void digestUpdate(int protocol, DigestContext* context, const void* bytes, size_t length);
void digestFinal(int protocol, DigestContext* context, unsigned char result[16]);

} // namespace rsync
