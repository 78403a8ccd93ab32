#include "rsync/delta.h"

#include "rsync/log.h"
#include "rsync/xxhash_avx2.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The whole of xxHash is compiled in here, so that its hashes inline and the program needs no
// library for them at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace rsync {

namespace {

void littleEndian(int32_t value, unsigned char out[4])
{
    auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t integerSquareRoot(uint64_t value)
{
    // The root of a 64-bit value fits 32 bits; kept there, no square below overflows.
    constexpr uint64_t kLargestRoot = 0xFFFFFFFF;
    auto root = std::min(kLargestRoot, static_cast<uint64_t>(std::sqrt(static_cast<long double>(value))));
    while (root * root > value)
        --root;
    while (root < kLargestRoot && (root + 1) * (root + 1) <= value)
        ++root;
    return root;
}

} // namespace

int blockLengthFor(uint64_t size)
{
    if (size < 490000)
        return 700;
    uint64_t root = integerSquareRoot(size);
    if (root > kMaxBlockLength)
        return kMaxBlockLength;
    return static_cast<int>(root & ~uint64_t(7));
}

BlockGeometry blockGeometryFor(uint64_t size)
{
    int length = blockLengthFor(size);
    // (size - 1) / length + 1 with an empty basis counting as one empty block.
    int64_t count = size == 0 ? 1 : static_cast<int64_t>((size - 1) / length + 1);
    int64_t remainder = static_cast<int64_t>(size) - (count - 1) * length;
    return { static_cast<int32_t>(count), length, static_cast<int32_t>(remainder) };
}

int strongSumLength(Checksum checksum, uint64_t fileSize, int32_t blockCount)
{
    // The sender compares every window position with every block of the same rolling sum: about
    // fileSize * blockCount pairs (bit widths round both up). Taking the rolling sum as 32 bits,
    // a pair agrees by chance with probability 2^-(32 + 8 * length); the length is chosen so that
    // over all pairs that stays below 2^-kMargin. Where the rolling sum is weaker (repetitive data)
    // more pairs reach the strong sum: a false match then shows in the whole-file digest, and the
    // redo pass asks again with full-length sums, so it costs time, never a wrong file.
    constexpr int kRollingBits = 32;
    constexpr int kMargin = 10;
    const int pairBits = std::bit_width(fileSize) + std::bit_width(static_cast<uint32_t>(std::max(blockCount, 1)));
    const int bits = pairBits + kMargin - kRollingBits;
    const int length = bits <= 0 ? 0 : (bits + 7) / 8;
    return std::clamp(length, kMinStrongLength, checksumLength(checksum));
}

namespace {

// Whether the processor runs AVX2, for the rolling sum and the XXH3 family.
bool hasAvx2()
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return has;
#else
    return false;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTRUNE_ROLLING_AVX2 1

// The sum of the eight 32-bit lanes of `v`, modulo 2^32.
__attribute__((target("avx2"))) inline uint32_t laneTotal(__m256i v)
{
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(h));
}

// The same groups, 32 bytes wide, with AVX2's byte multiply-add: each lane keeps its share of
// s1, of the weighted sums, and of the s1 that stood before each group (which s2 takes 32 times).
// Every part is a sum modulo 2^32, so the lanes add up to the same s1 and s2 in any order. The
// weights (1..32) are the unsigned operand and the bytes the signed one; two products of at most
// 32 * 128 fit the 16-bit pair sums.
__attribute__((target("avx2"))) void rollingPartsAvx2(const char* data, int length, uint32_t& s1Out, uint32_t& s2Out)
{
    constexpr int kGroup = 32;
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
        13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256i sums = _mm256_setzero_si256();
    __m256i before = _mm256_setzero_si256();
    __m256i weighted = _mm256_setzero_si256();
    int i = 0;
    for (; i + kGroup <= length; i += kGroup) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        before = _mm256_add_epi32(before, sums);
        sums = _mm256_add_epi32(sums, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, x), ones16));
        weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(weights, x), ones16));
    }
    uint32_t s1 = laneTotal(sums);
    uint32_t s2 = kGroup * laneTotal(before) + laneTotal(weighted);
    for (; i < length; ++i) {
        s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
        s2 += s1;
    }
    s1Out = s1;
    s2Out = s2;
}
#endif

} // namespace

// Byte by byte, s1 += x and s2 += s1. Over a group of kGroup bytes that is
// s2 += kGroup * s1 + sum((kGroup - j) * x[j]) and s1 += sum(x[j]): the products do not depend on
// each other, so the compiler can work on the whole group at once.
void rollingPartsPortable(const char* data, int length, uint32_t& s1Out, uint32_t& s2Out)
{
    constexpr int kGroup = 16;
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    int i = 0;
    for (; i + kGroup <= length; i += kGroup) {
        int32_t sum = 0;
        int32_t weighted = 0;
        for (int j = 0; j < kGroup; ++j) {
            const int32_t x = static_cast<signed char>(data[i + j]);
            sum += x;
            weighted += (kGroup - j) * x;
        }
        s2 += kGroup * s1 + static_cast<uint32_t>(weighted);
        s1 += static_cast<uint32_t>(sum);
    }
    for (; i < length; ++i) {
        s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
        s2 += s1;
    }
    s1Out = s1;
    s2Out = s2;
}

// Every byte of a delta passes through here: the processor's AVX2 is used where it has it.
void rollingParts(const char* data, int length, uint32_t& s1Out, uint32_t& s2Out)
{
#ifdef KESTRUNE_ROLLING_AVX2
    if (hasAvx2()) {
        rollingPartsAvx2(data, length, s1Out, s2Out);
        return;
    }
#endif
    rollingPartsPortable(data, length, s1Out, s2Out);
}

uint32_t rollingSum(const char* data, int length)
{
    uint32_t s1;
    uint32_t s2;
    rollingParts(data, length, s1, s2);
    return rollingValue(s1, s2);
}

namespace {

// Sums are computed this many bytes of basis at a time (at least one block).
constexpr int64_t kSumSegmentBytes = 512 * 1024;

} // namespace

BasisSums::BasisSums(
    int fd, std::string path, const BlockGeometry& geometry, Checksum checksum, int32_t seed, int strongLength)
    : fd(fd)
    , path(std::move(path))
    , geometry(geometry)
    , checksum(checksum)
    , seed(seed)
    , strongLength(strongLength)
{
    const int64_t count = std::max<int64_t>(geometry.count, 0);
    blocksPerSegment = std::max<int64_t>(1, kSumSegmentBytes / std::max(geometry.blockLength, 1));
    segments = (count + blocksPerSegment - 1) / blocksPerSegment;
    const int64_t blocks = std::min(blocksPerSegment, count);
    buffer.reset(new char[static_cast<size_t>(std::max<int64_t>(blocks * geometry.blockLength, 1))]);
    sums.reset(new char[static_cast<size_t>(std::max<int64_t>(blocks * (4 + strongLength), 1))]);
}

bool BasisSums::next(const char*& data, int& length)
{
    if (nextSegment >= segments)
        return false;
    compute(nextSegment++);
    data = sums.get();
    length = sumsLength;
    return true;
}

void BasisSums::compute(int64_t segment)
{
    const int64_t first = segment * blocksPerSegment;
    const int64_t blocks = std::min(blocksPerSegment, static_cast<int64_t>(geometry.count) - first);
    const int64_t length = geometry.blockLength;
    const int64_t total = (static_cast<int64_t>(geometry.count) - 1) * length + geometry.remainder;
    const int64_t offset = first * length;
    const int64_t wanted = std::min(blocks * length, total - offset);
    char* into = buffer.get();
    int64_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(fd, into + got, static_cast<size_t>(wanted - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raise("RSYNC_FILE", LOG_ERROR, "Error reading from '" + path + "': " + std::strerror(errno));
        if (n == 0)
            break;
        got += n;
    }
    char* out = sums.get();
    unsigned char strong[kMaxDigestLength];
    for (int64_t i = 0; i < blocks; ++i) {
        const int64_t start = i * length;
        const auto n = static_cast<int>(std::clamp<int64_t>(std::min(got, wanted) - start, 0, length));
        const uint32_t rolling = rollingSum(into + start, n);
        for (int b = 0; b < 4; ++b)
            out[b] = static_cast<char>(rolling >> (8 * b));
        blockDigest(checksum, into + start, n, seed, strong);
        std::memcpy(out + 4, strong, static_cast<size_t>(strongLength));
        out += 4 + strongLength;
    }
    sumsLength = static_cast<int>(out - sums.get());
}

namespace {

static_assert(sizeof(XXH3_state_t) <= 640 && alignof(XXH3_state_t) <= 64, "FileDigest's state is too small");
static_assert(sizeof(XXH64_state_t) <= 640 && alignof(XXH64_state_t) <= 64, "FileDigest's state is too small");
static_assert(sizeof(DigestContext) <= 640, "FileDigest's state is too small");

void store64(uint64_t value, unsigned char* out)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void store128(XXH128_hash_t value, unsigned char* out)
{
    store64(value.low64, out);
    store64(value.high64, out + 8);
}

// The MD4/MD5 family goes through the protocol-keyed calls: 29 selects MD4, 30 MD5.
int mdProtocol(Checksum checksum)
{
    return checksum == Checksum::Md5Protocol30 || checksum == Checksum::Md5 ? 30 : 29;
}

} // namespace

void blockDigest(Checksum checksum, const char* data, int length, int32_t seed, unsigned char result[kMaxDigestLength])
{
    const auto size = static_cast<size_t>(length);
    const auto wideSeed = static_cast<uint64_t>(static_cast<int64_t>(seed));
    switch (checksum) {
    case Checksum::Xxh64:
        store64(XXH64(data, size, wideSeed), result);
        return;
    case Checksum::Xxh3:
        store64(hasAvx2() ? avx2::xxh3(data, size, wideSeed) : XXH3_64bits_withSeed(data, size, wideSeed), result);
        return;
    case Checksum::Xxh128:
        if (hasAvx2()) {
            XXH128_hash_t hash;
            avx2::xxh128(data, size, wideSeed, hash.low64, hash.high64);
            store128(hash, result);
        } else {
            store128(XXH3_128bits_withSeed(data, size, wideSeed), result);
        }
        return;
    case Checksum::Md4Protocol29:
    case Checksum::Md4:
    case Checksum::Md5Protocol30:
    case Checksum::Md5:
        break;
    }
    const int protocol = mdProtocol(checksum);
    DigestContext context;
    digestInit(protocol, &context);
    unsigned char seedBytes[4];
    littleEndian(seed, seedBytes);
    if (checksum == Checksum::Md5)
        digestUpdate(protocol, &context, seedBytes, 4);
    digestUpdate(protocol, &context, data, size);
    if (checksum != Checksum::Md5)
        digestUpdate(protocol, &context, seedBytes, 4);
    digestFinal(protocol, &context, result);
}

FileDigest::FileDigest(Checksum checksum, int32_t seed)
    : checksum(checksum)
{
    switch (checksum) {
    case Checksum::Xxh64:
        XXH64_reset(reinterpret_cast<XXH64_state_t*>(state), 0);
        return;
    case Checksum::Xxh3:
        XXH3_64bits_reset(reinterpret_cast<XXH3_state_t*>(state));
        return;
    case Checksum::Xxh128:
        XXH3_128bits_reset(reinterpret_cast<XXH3_state_t*>(state));
        return;
    case Checksum::Md4Protocol29:
    case Checksum::Md4:
    case Checksum::Md5Protocol30:
    case Checksum::Md5:
        break;
    }
    auto* context = reinterpret_cast<DigestContext*>(state);
    digestInit(mdProtocol(checksum), context);
    if (checksum == Checksum::Md4Protocol29) {
        unsigned char seedBytes[4];
        littleEndian(seed, seedBytes);
        digestUpdate(29, context, seedBytes, 4);
    }
}

void FileDigest::update(const char* data, size_t length)
{
    switch (checksum) {
    case Checksum::Xxh64:
        XXH64_update(reinterpret_cast<XXH64_state_t*>(state), data, length);
        return;
    case Checksum::Xxh3:
        if (hasAvx2())
            avx2::xxh3Update(state, data, length);
        else
            XXH3_64bits_update(reinterpret_cast<XXH3_state_t*>(state), data, length);
        return;
    case Checksum::Xxh128:
        if (hasAvx2())
            avx2::xxh128Update(state, data, length);
        else
            XXH3_128bits_update(reinterpret_cast<XXH3_state_t*>(state), data, length);
        return;
    case Checksum::Md4Protocol29:
    case Checksum::Md4:
    case Checksum::Md5Protocol30:
    case Checksum::Md5:
        digestUpdate(mdProtocol(checksum), reinterpret_cast<DigestContext*>(state), data, length);
        return;
    }
}

void FileDigest::final(unsigned char result[kMaxDigestLength])
{
    switch (checksum) {
    case Checksum::Xxh64:
        store64(XXH64_digest(reinterpret_cast<XXH64_state_t*>(state)), result);
        return;
    case Checksum::Xxh3:
        store64(XXH3_64bits_digest(reinterpret_cast<XXH3_state_t*>(state)), result);
        return;
    case Checksum::Xxh128:
        store128(XXH3_128bits_digest(reinterpret_cast<XXH3_state_t*>(state)), result);
        return;
    case Checksum::Md4Protocol29:
    case Checksum::Md4:
    case Checksum::Md5Protocol30:
    case Checksum::Md5:
        digestFinal(mdProtocol(checksum), reinterpret_cast<DigestContext*>(state), result);
        return;
    }
}

} // namespace rsync
