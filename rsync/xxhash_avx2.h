// xxHash's XXH3 built a second time for AVX2 (xxhash_avx2.cpp). The results are those of the
// baseline build; only the speed differs. Call these only where the processor has AVX2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rsync::avx2 {

uint64_t xxh3(const void* data, size_t length, uint64_t seed);
void xxh128(const void* data, size_t length, uint64_t seed, uint64_t& low, uint64_t& high);
// Feed a streaming XXH3 state (an XXH3_state_t set up and finished by the baseline build).
void xxh3Update(void* state, const void* data, size_t length);
void xxh128Update(void* state, const void* data, size_t length);

} // namespace rsync::avx2
