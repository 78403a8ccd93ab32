// In-memory transport and clock for engine unit tests.
//
// ScriptedIO replays a script of input steps and records everything written. Each input step is
// what one or more reads return: a chunk of bytes (a read takes at most the chunk; what it leaves
// stays for the next read), a "nothing now" step (the next read returns 0, or the next wait times
// out), or a failure (one read returns -1, as a transport does after it has reported). Once the
// script is used up, reads return 0, which the stream sees as a silent peer. Writes are governed by a list of
// allowances, one per write call, then by `writeLimit`.
//
// Waits never sleep: a wait that finds nothing ready advances the FakeClock by its full time, so
// two minutes of stall run in a few milliseconds. `onWait` runs at the start of every wait and may
// change the script (input arriving later, a peer that starts accepting, a cancel request).
//
//     FakeClock clock;
//     ScriptedIO io(&clock);
//     io.feedInChunks(frame(7, "data"), 1).feedPause();
//     rsync::Stream stream(&io, nullptr);
//     stream.setClock(&clock);
#pragma once

#include "rsync/clock.h"
#include "rsync/io.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::test {

class FakeClock : public rsync::Clock {
public:
    // Any fixed, non-zero time: the stream takes 0 to mean "no time recorded yet".
    static constexpr int64_t kStartMicros = 1700000000LL * 1000000;

    int64_t nowMicros() override { return now; }
    void sleepMillis(int ms) override
    {
        sleeps.push_back(ms);
        advanceMillis(ms);
    }

    void advanceMillis(int64_t ms) { now += ms * 1000; }
    double elapsedSeconds() const { return static_cast<double>(now - kStartMicros) / 1e6; }

    int64_t now = kStartMicros;
    // Every sleepMillis argument, in order.
    std::vector<int> sleeps;
};

class ScriptedIO : public rsync::IO {
public:
    static constexpr int kUnlimited = INT_MAX;
    static constexpr int kFail = -1;

    // Without a clock, waits that find nothing ready still return false at once.
    explicit ScriptedIO(FakeClock* clock = nullptr)
        : clock(clock)
    {
    }

    // ---- Input script ----

    ScriptedIO& feed(std::string_view bytes)
    {
        if (!bytes.empty())
            input.push_back({ Step::Data, std::string(bytes) });
        return *this;
    }

    // `bytes` cut into steps of at most `chunk` bytes, with `pausesBetween` "nothing now" steps
    // after each but the last.
    ScriptedIO& feedInChunks(std::string_view bytes, int chunk, int pausesBetween = 0)
    {
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            if (at > 0)
                feedPause(pausesBetween);
            feed(bytes.substr(at, chunk));
        }
        return *this;
    }

    ScriptedIO& feedPause(int steps = 1)
    {
        for (int i = 0; i < steps; ++i)
            input.push_back({ Step::Pause, {} });
        return *this;
    }

    ScriptedIO& feedFailure()
    {
        input.push_back({ Step::Failure, {} });
        return *this;
    }

    // The peer's end of the connection: read() answers IO::kEnded from here on.
    ScriptedIO& feedEnd()
    {
        input.push_back({ Step::End, {} });
        return *this;
    }

    bool inputExhausted() const { return input.empty(); }

    // ---- Output ----

    // One allowance per coming write call: that many bytes at most, 0 for "nothing now", kFail
    // for -1. After the list, writeLimit applies to every call.
    ScriptedIO& allowWrites(const std::vector<int>& allowances)
    {
        writeAllowances.insert(writeAllowances.end(), allowances.begin(), allowances.end());
        return *this;
    }

    // ---- rsync::IO ----

    void start(const char*) override { ++startCalls; }
    void close() override { ++closeCalls; }
    void getConnectInfo(std::string& user, std::string& password, std::string& module) override
    {
        user = connectUser;
        password = connectPassword;
        module = connectModule;
    }

    int read(char* buffer, int size) override
    {
        ++readCalls;
        if (input.empty())
            return 0;
        Step& step = input.front();
        if (step.kind == Step::End)
            return kEnded;
        if (step.kind != Step::Data) {
            Step::Kind kind = step.kind;
            input.pop_front();
            return kind == Step::Failure ? -1 : 0;
        }
        int count = std::min<int>(size, static_cast<int>(step.bytes.size() - step.offset));
        std::memcpy(buffer, step.bytes.data() + step.offset, count);
        step.offset += count;
        if (step.offset == step.bytes.size())
            input.pop_front();
        return count;
    }

    int write(const char* data, int size) override
    {
        ++writeCalls;
        int allowance = nextAllowance();
        if (!writeAllowances.empty())
            writeAllowances.pop_front();
        if (allowance < 0)
            return -1;
        int count = std::min(size, allowance);
        written.append(data, count);
        return count;
    }

    void flushInput() override
    {
        if (flushInputCalls++ == 0 && clock != nullptr)
            firstFlushInputMicros = clock->nowMicros();
    }

    bool checkClosed() override
    {
        ++checkClosedCalls;
        return onCheckClosed ? onCheckClosed() : false;
    }

    // Ready when the next read (write) would not return 0.
    bool waitForRead(int ms) override
    {
        ++waitCalls;
        if (onWait)
            onWait();
        if (!input.empty() && input.front().kind != Step::Pause)
            return true;
        // A pause step that a read has not taken stands for one idle wait.
        if (!input.empty())
            input.pop_front();
        passTime(ms);
        return false;
    }

    bool waitForWrite(int ms) override
    {
        ++waitCalls;
        if (onWait)
            onWait();
        if (nextAllowance() != 0)
            return true;
        passTime(ms);
        return false;
    }

    // ---- Results and hooks ----

    std::string written;
    int writeLimit = kUnlimited;

    std::function<void()> onWait;
    // What checkClosed answers; may report (and throw) the way a real transport explains a close.
    std::function<bool()> onCheckClosed;

    std::string connectUser, connectPassword, connectModule;

    int readCalls = 0;
    int writeCalls = 0;
    int waitCalls = 0;
    int flushInputCalls = 0;
    int64_t firstFlushInputMicros = -1;
    int checkClosedCalls = 0;
    int startCalls = 0;
    int closeCalls = 0;

private:
    struct Step {
        enum Kind { Data, Pause, Failure, End } kind;
        std::string bytes;
        size_t offset = 0;
    };

    int nextAllowance() const { return writeAllowances.empty() ? writeLimit : writeAllowances.front(); }

    void passTime(int ms)
    {
        if (clock != nullptr)
            clock->advanceMillis(ms);
    }

    FakeClock* clock;
    std::deque<Step> input;
    std::deque<int> writeAllowances;
};

// ---- Wire helpers ----

// One multiplexed frame: 24-bit little-endian length, tag in the top byte, then the payload.
inline std::string frame(int tag, std::string_view payload)
{
    uint32_t header = static_cast<uint32_t>(payload.size()) | static_cast<uint32_t>(tag) << 24;
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes += static_cast<char>(header >> (8 * i));
    bytes += payload;
    return bytes;
}

// "0A 00 00 07" -> the four bytes; blanks are optional.
inline std::string fromHex(std::string_view text)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    std::string bytes;
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        if (high < 0) {
            high = digit(c);
        } else {
            bytes += static_cast<char>(high << 4 | digit(c));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

// The bytes as "0A 00 00 07", for readable comparisons.
inline std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

} // namespace kestrune::test
