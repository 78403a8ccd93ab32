// Time source of the stream: the stall clock and the upload rate limit read it, and the rate
// limit sleeps through it. Tests replace it to cover minutes of stall in no time.
#pragma once

#include <cstdint>

namespace rsync {

class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds since 1970.
    virtual int64_t nowMicros() = 0;
    virtual void sleepMillis(int ms) = 0;

    int64_t nowSeconds() { return nowMicros() / 1000000; }

    // The real clock; process-wide and stateless.
    static Clock& system();
};

} // namespace rsync
