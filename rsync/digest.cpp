// The strong digests of the protocol: MD4 for the versions before 30, MD5 from 30 on. OpenSSL 3
// only offers MD4 through EVP with the legacy provider loaded, so both go through the low-level
// calls, whose contexts live inside the caller's DigestContext.
#include "rsync/digest.h"

#include <openssl/md4.h>
#include <openssl/md5.h>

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
