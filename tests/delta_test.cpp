#include "rsync/delta.h"
#include "support/tree.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

TEST(Delta, BlockLengthFollowsTheBasisSize)
{
    const struct {
        uint64_t size;
        int length;
    } cases[] = {
        { 0, 700 },
        { 489999, 700 },
        { 490000, 696 },
        { 495615, 696 },
        { 495616, 704 },
        { 100000000, 10000 },
        { 17179869184ULL, 131072 },
        { 17180131329ULL, 131072 },
        { 20000000000ULL, 131072 },
        { UINT64_MAX, 131072 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(rsync::blockLengthFor(c.size), c.length) << c.size;
}

TEST(Delta, GeometryCountsTheLastPartialBlock)
{
    const struct {
        uint64_t size;
        int count;
        int remainder;
    } cases[] = {
        { 0, 1, 0 },
        { 1, 1, 1 },
        { 700, 1, 700 },
        { 701, 2, 1 },
        { 1400, 2, 700 },
        { 20000000000ULL, 152588, 116736 },
    };
    for (const auto& c : cases) {
        rsync::BlockGeometry g = rsync::blockGeometryFor(c.size);
        EXPECT_EQ(g.count, c.count) << c.size;
        EXPECT_EQ(g.remainder, c.remainder) << c.size;
    }
}

// Strong sums grow with the work of the sender's search (window positions times blocks): the
// shortest length for small files, a few bytes for large ones, never more than the checksum has.
TEST(Delta, StrongSumLengthGrowsWithTheSearchAndStaysWithinTheChecksum)
{
    const struct {
        rsync::Checksum checksum;
        uint64_t size;
        int length;
    } cases[] = {
        { rsync::Checksum::Xxh128, 0, 2 },
        { rsync::Checksum::Xxh128, 700, 2 },
        { rsync::Checksum::Md4Protocol29, 10000000, 2 },
        { rsync::Checksum::Xxh128, 536870912, 3 },
        { rsync::Checksum::Md5Protocol30, 17179869184ULL, 4 },
        { rsync::Checksum::Xxh128, 1ULL << 40, 6 },
        { rsync::Checksum::Xxh64, 1ULL << 40, 6 },
        { rsync::Checksum::Xxh128, 1ULL << 62, 9 },
        { rsync::Checksum::Xxh3, 1ULL << 62, 8 },
        { rsync::Checksum::Xxh128, UINT64_MAX, 10 },
    };
    for (const auto& c : cases) {
        const uint64_t blocks
            = c.size == 0 ? 1 : (c.size - 1) / static_cast<uint64_t>(rsync::blockLengthFor(c.size)) + 1;
        const auto count = static_cast<int32_t>(std::min<uint64_t>(blocks, INT32_MAX));
        EXPECT_EQ(rsync::strongSumLength(c.checksum, c.size, count), c.length) << c.size;
    }
}

TEST(Delta, RollingSumTakesBytesAsSigned)
{
    EXPECT_EQ(rsync::rollingSum("", 0), 0u);
    // s1 = 1 + 2 + 3 = 6; s2 = 1 + 3 + 6 = 10.
    EXPECT_EQ(rsync::rollingSum("\x01\x02\x03", 3), 6u | (10u << 16));
    // 0xFF is -1: s1 = -1 (low half 0xFFFF), s2 = -1 (0xFFFF in the high half after the shift).
    EXPECT_EQ(rsync::rollingSum("\xFF", 1), 0xFFFFFFFFu);
    // Rolling one byte forward matches a fresh sum of the moved window.
    std::string data = "The quick brown fox jumps over the lazy dog";
    const int b = 16;
    uint32_t sum = rsync::rollingSum(data.data(), b);
    uint32_t s1 = sum & 0xFFFF, s2 = sum >> 16;
    for (size_t u = b; u < data.size(); ++u) {
        auto out = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[u - b])));
        auto in = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[u])));
        s1 = s1 + in - out;
        s2 = s2 + s1 - b * out;
        EXPECT_EQ(rsync::rollingValue(s1, s2), rsync::rollingSum(data.data() + u - b + 1, b)) << u;
    }
}

// The sum is taken a group of bytes at a time; every length, aligned or not, must give what the
// byte-by-byte definition gives, extreme byte values included.
TEST(Delta, RollingSumOfLongBlocksFollowsTheDefinition)
{
    std::string data(70000, '\0');
    uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    data.replace(100, 64, std::string(64, '\x80'));
    data.replace(300, 64, std::string(64, '\x7F'));
    for (int length : { 15, 16, 17, 31, 32, 33, 700, 701, 4099, 23000, 70000 }) {
        uint32_t s1 = 0, s2 = 0;
        for (int i = 0; i < length; ++i) {
            s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
            s2 += s1;
        }
        EXPECT_EQ(rsync::rollingSum(data.data(), length), rsync::rollingValue(s1, s2)) << length;
        // The version for processors without AVX2, which this one may have.
        uint32_t p1 = 0, p2 = 0;
        rsync::rollingPartsPortable(data.data(), length, p1, p2);
        EXPECT_EQ(p1, s1) << length;
        EXPECT_EQ(p2, s2) << length;
    }
}

// The whole-file digest, fed in uneven pieces, must equal the one-call hash of the same bytes (the
// block digest with seed 0): over the sizes where XXH3 changes its method and across its
// internal buffer.
TEST(Delta, StreamedXxh3DigestsEqualOneCallHashes)
{
    std::string data(300000, '\0');
    uint32_t state = 777;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    for (rsync::Checksum checksum : { rsync::Checksum::Xxh3, rsync::Checksum::Xxh128 }) {
        for (size_t length : { size_t(0), size_t(16), size_t(128), size_t(240), size_t(241), size_t(1024),
                 size_t(70001), size_t(300000) }) {
            rsync::FileDigest digest(checksum, 0);
            for (size_t at = 0, piece = 1; at < length; at += piece, piece = piece * 3 + 7)
                digest.update(data.data() + at, std::min(piece, length - at));
            unsigned char streamed[rsync::kMaxDigestLength] = {};
            unsigned char oneCall[rsync::kMaxDigestLength] = {};
            digest.final(streamed);
            rsync::blockDigest(checksum, data.data(), static_cast<int>(length), 0, oneCall);
            EXPECT_EQ(std::memcmp(streamed, oneCall, static_cast<size_t>(rsync::checksumLength(checksum))), 0)
                << rsync::checksumName(checksum) << " " << length;
        }
    }
}

// The sums of a basis, however they are cut into segments, are the blocks' sums in order: the
// basis is summed block by block beside them. The cases cover an empty basis, one short block, an
// odd and an even number of segments, and a basis that lost its tail after its geometry was taken.
TEST(Delta, BasisSumsAreEveryBlocksSumsInOrder)
{
    const struct {
        const char* name;
        size_t size;
        size_t geometrySize;
        rsync::Checksum checksum;
        int strongLength;
    } cases[] = {
        { "empty", 0, 0, rsync::Checksum::Xxh128, 2 },
        { "one block", 500, 500, rsync::Checksum::Md5Protocol30, 16 },
        { "a few segments", 3000000, 3000000, rsync::Checksum::Md4Protocol29, 2 },
        { "many segments, odd", 11500000, 11500000, rsync::Checksum::Xxh128, 3 },
        { "many segments, even", 14500000, 14500000, rsync::Checksum::Xxh3, 8 },
        { "shrunk", 9000000, 12500000, rsync::Checksum::Xxh128, 16 },
    };
    kestrune::test::TempDir dir("kestrune-delta");
    std::string data(14500000, '\0');
    uint32_t state = 99;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    constexpr int32_t kSeed = 0x5eed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = data.substr(0, c.size);
        const std::string path = dir.path() + "/basis";
        kestrune::test::writeFile(path, content);
        const rsync::BlockGeometry g = rsync::blockGeometryFor(c.geometrySize);

        std::string expected;
        for (int32_t i = 0; i < g.count; ++i) {
            const size_t start = std::min(content.size(), static_cast<size_t>(i) * g.blockLength);
            const size_t wanted = i == g.count - 1 ? g.remainder : g.blockLength;
            const std::string block = content.substr(start, std::min(wanted, content.size() - start));
            const uint32_t rolling = rsync::rollingSum(block.data(), static_cast<int>(block.size()));
            for (int b = 0; b < 4; ++b)
                expected += static_cast<char>(rolling >> (8 * b));
            unsigned char strong[rsync::kMaxDigestLength];
            rsync::blockDigest(c.checksum, block.data(), static_cast<int>(block.size()), kSeed, strong);
            expected.append(reinterpret_cast<const char*>(strong), static_cast<size_t>(c.strongLength));
        }

        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string sent;
        {
            rsync::BasisSums sums(fd, path, g, c.checksum, kSeed, c.strongLength);
            const char* piece = nullptr;
            int length = 0;
            while (sums.next(piece, length))
                sent.append(piece, static_cast<size_t>(length));
        }
        ::close(fd);
        EXPECT_TRUE(sent == expected) << sent.size() << " bytes of sums, " << expected.size() << " expected";
    }
}

} // namespace
