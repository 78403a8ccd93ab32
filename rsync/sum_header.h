// The block-sum header that starts a file's delta in both directions: block count, block length,
// strong-sum length and the length of the last block.
#pragma once

#include "rsync/stream.h"

#include <climits>
#include <cstdint>
#include <string>

namespace rsync {

struct SumHeader {
    int32_t count;
    int32_t blockLength;
    int32_t strongLength;
    int32_t remainder;
};

// The largest values a header may carry before it describes blocks no real peer sends. Nothing is
// allocated or read on the strength of a header beyond them.
struct SumHeaderLimits {
    int32_t maxCount = INT32_MAX;
    int32_t maxBlockLength;
};

// Reads a header for the file `name` and ends the operation (RSYNC_SUMHEAD) when it is
// inconsistent, beyond `limits`, or its strong sums are longer than the session's digest
// (`digestLength` bytes).
SumHeader readSumHeader(Stream& stream, const std::string& name, const SumHeaderLimits& limits, int digestLength);

} // namespace rsync
