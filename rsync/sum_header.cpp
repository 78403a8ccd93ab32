/*
 * Takes the four integers of a block-sum header off the stream in wire order and checks them
 * together, so that upload's sendFile can size its buffers and count its reads by them.
 */
#include "rsync/sum_header.h"

#include "rsync/delta.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"

namespace rsync {

SumHeader readSumHeader(Stream& stream, const std::string& name, const SumHeaderLimits& limits, int digestLength)
{
    SumHeader h;
    h.count = stream.readInt();
    h.blockLength = stream.readInt();
    h.strongLength = stream.readInt();
    h.remainder = stream.readInt();
    // A count of 0 may come with block length 0, which then forces remainder 0; with blocks, a
    // zero length would leave the delta search no window. The strong length is bounded because the
    // sums are read into fixed-size digest buffers. With block length 700, remainders 0 to 700
    // pass and 701 fails.
    const bool valid = h.count >= 0 && h.count <= limits.maxCount && h.blockLength >= 0
        && h.blockLength <= limits.maxBlockLength && (h.count == 0 || h.blockLength > 0) && h.strongLength >= 0
        && h.strongLength <= digestLength && h.remainder >= 0 && h.remainder <= h.blockLength;
    if (!valid)
        raise("RSYNC_SUMHEAD", LOG_FATAL,
            "Received an invalid block-sum header for '" + escapeName(name) + "': count " + std::to_string(h.count)
                + ", block length " + std::to_string(h.blockLength) + ", strong-sum length "
                + std::to_string(h.strongLength) + ", remainder " + std::to_string(h.remainder));
    return h;
}

} // namespace rsync
