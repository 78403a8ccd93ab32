#include "rsync/delta.h"

#include <cmath>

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
    auto root = static_cast<uint64_t>(std::sqrt(static_cast<long double>(value)));
    while (root * root > value)
        --root;
    while ((root + 1) * (root + 1) <= value)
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

uint32_t rollingSum(const char* data, int length)
{
    // Byte by byte, s1 += x and s2 += s1. Over a group of kGroup bytes that is
    // s2 += kGroup * s1 + sum((kGroup - j) * x[j]) and s1 += sum(x[j]): the products do not depend
    // on each other, so the compiler can work on the whole group at once.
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
    return rollingValue(s1, s2);
}

void blockDigest(int protocol, const char* data, int length, int32_t seed, unsigned char result[16])
{
    DigestContext context;
    digestInit(protocol, &context);
    digestUpdate(protocol, &context, data, static_cast<size_t>(length));
    unsigned char seedBytes[4];
    littleEndian(seed, seedBytes);
    digestUpdate(protocol, &context, seedBytes, 4);
    digestFinal(protocol, &context, result);
}

FileDigest::FileDigest(int protocol, int32_t seed)
    : protocol(protocol)
{
    digestInit(protocol, &context);
    if (protocol < 30) {
        unsigned char seedBytes[4];
        littleEndian(seed, seedBytes);
        digestUpdate(protocol, &context, seedBytes, 4);
    }
}

} // namespace rsync
