// The pieces of rsync's delta format shared by download and upload: block geometry, the rolling
// sum, the strong block sum and the item flags.
#pragma once

#include "rsync/digest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rsync {

constexpr int kItemTransfer = 0x8000;
// The receiver has no entry of that name yet.
constexpr int kItemIsNew = 0x2000;
// A link's target (or a special file's kind) differs.
constexpr int kItemChanged = 0x0002;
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

// The shortest strong-sum length a request may use and still make a false match improbable.
constexpr int kMinStrongLength = 2;

// How many bytes of each block's strong sum a request sends, when the sender slides a window over
// `fileSize` bytes and looks for `blockCount` blocks in each position: enough that a block whose
// rolling sum and shortened strong sum both agree by chance is improbable, at least
// kMinStrongLength and at most the full length of `checksum`.
int strongSumLength(Checksum checksum, uint64_t fileSize, int32_t blockCount);

// s1 = sum of the bytes taken as signed; s2 = sum of the running s1 (both modulo 2^32), computed
// a group of bytes at a time. rollingSum combines them: (s1 & 0xFFFF) | (s2 << 16).
void rollingParts(const char* data, int length, uint32_t& s1, uint32_t& s2);
// The same without the processor's vector instructions: what rollingParts does where it lacks
// AVX2.
void rollingPartsPortable(const char* data, int length, uint32_t& s1, uint32_t& s2);
uint32_t rollingSum(const char* data, int length);
inline uint32_t rollingValue(uint32_t s1, uint32_t s2)
{
    return (s1 & 0xFFFF) | (s2 << 16);
}
inline uint32_t hashTag(uint32_t sum)
{
    return ((sum & 0xFFFF) + (sum >> 16)) & 0xFFFF;
}

// The strong sum of one block, checksumLength(checksum) bytes into `result`. MD4 and protocol 30's
// MD5 hash the block followed by the 4-byte little-endian seed, negotiated MD5 the seed and then
// the block; the xxHash family takes the seed (sign-extended to 64 bits) as its own seed and stores
// its result little-endian (xxh128: low half first).
void blockDigest(Checksum checksum, const char* data, int length, int32_t seed, unsigned char result[kMaxDigestLength]);

// The block sums of a basis in the order and form a request carries them: per block the rolling
// sum (4 bytes, little-endian) and the first `strongLength` bytes of its strong sum. The basis is
// read a segment of blocks at a time with pread (the descriptor's offset is left alone), so that a
// large basis is summed in a buffer of a fixed size.
class BasisSums {
public:
    // `path` names the basis in a read error. The descriptor must stay open while this lives.
    BasisSums(
        int fd, std::string path, const BlockGeometry& geometry, Checksum checksum, int32_t seed, int strongLength);
    BasisSums(const BasisSums&) = delete;
    BasisSums& operator=(const BasisSums&) = delete;

    // The sums of the next segment, valid until the next call; false after the last. A read error
    // ends the operation (RSYNC_FILE). A basis that has shrunk since its geometry was taken gives
    // the sums of the bytes that are left (blocks past its end are empty).
    bool next(const char*& data, int& length);

private:
    void compute(int64_t segment);

    int fd;
    std::string path;
    BlockGeometry geometry;
    Checksum checksum;
    int32_t seed;
    int strongLength;
    int64_t blocksPerSegment;
    int64_t segments;
    int64_t nextSegment = 0;
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<char[]> sums;
    int sumsLength = 0;
};

// Whole-file digest: protocol 29's MD4 feeds the seed first, every other checksum takes none.
class FileDigest {
public:
    FileDigest(Checksum checksum, int32_t seed);
    void update(const char* data, size_t length);
    // checksumLength(checksum) bytes.
    void final(unsigned char result[kMaxDigestLength]);

private:
    Checksum checksum;
    // The MD4/MD5 context or the xxHash state, whichever `checksum` needs.
    alignas(64) unsigned char state[640];
};

} // namespace rsync
