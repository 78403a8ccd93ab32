// Everything in this file is compiled for AVX2, xxHash's vector code included: it sees __AVX2__
// and picks its AVX2 kernels. Only delta.cpp calls in here, and only after checking the processor.
// Clang (the fuzz build) has no such pragma and builds this file for the baseline: the same
// results, at the baseline's speed.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("avx2")
#endif

#include "rsync/xxhash_avx2.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace rsync::avx2 {

uint64_t xxh3(const void* data, size_t length, uint64_t seed)
{
    return XXH3_64bits_withSeed(data, length, seed);
}

void xxh128(const void* data, size_t length, uint64_t seed, uint64_t& low, uint64_t& high)
{
    const XXH128_hash_t hash = XXH3_128bits_withSeed(data, length, seed);
    low = hash.low64;
    high = hash.high64;
}

void xxh3Update(void* state, const void* data, size_t length)
{
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, length);
}

void xxh128Update(void* state, const void* data, size_t length)
{
    XXH3_128bits_update(static_cast<XXH3_state_t*>(state), data, length);
}

} // namespace rsync::avx2
