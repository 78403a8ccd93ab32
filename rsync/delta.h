// The pieces of rsync's delta format shared by download and upload: block geometry, the rolling
// sum, the strong block sum and the item flags.
#pragma once

#include "rsync/digest.h"

#include <cstddef>
#include <cstdint>

namespace rsync {

constexpr int kStrongSumLength = 16;
constexpr int kItemTransfer = 0x8000;
constexpr int kItemBasisType = 0x0800;
constexpr int kItemAlternateName = 0x1000;
constexpr int kMaxBlockLength = 131072;

// Block length for a basis of `size` bytes: 700 below 490000 bytes, else the integer square root
// rounded down to a multiple of 8, at most 131072.
int blockLengthFor(uint64_t size);

struct BlockGeometry {
    int32_t count;
    int32_t blockLength;
    int32_t remainder;
};
// An empty basis gives one block with remainder 0.
BlockGeometry blockGeometryFor(uint64_t size);

// s1 = sum of the bytes taken as signed; s2 = sum of the running s1; (s1 & 0xFFFF) | (s2 << 16).
uint32_t rollingSum(const char* data, int length);
inline uint32_t rollingValue(uint32_t s1, uint32_t s2)
{
    return (s1 & 0xFFFF) | (s2 << 16);
}
inline uint32_t hashTag(uint32_t sum)
{
    return ((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
}

// The protocol digest of the block followed by the 4-byte little-endian seed.
void blockDigest(int protocol, const char* data, int length, int32_t seed, unsigned char result[16]);

// Whole-file digest: protocol 29 feeds the seed first, protocol 30 none.
class FileDigest {
public:
    FileDigest(int protocol, int32_t seed);
    void update(const char* data, size_t length) { digestUpdate(protocol, &context, data, length); }
    void final(unsigned char result[16]) { digestFinal(protocol, &context, result); }

private:
    int protocol;
    DigestContext context;
};

} // namespace rsync
