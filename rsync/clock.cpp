/*
 * Implements the real clock on gettimeofday and nanosleep, as one shared object without state.
 */
#include "rsync/clock.h"

#include <sys/time.h>
#include <time.h>

namespace rsync {

namespace {

class SystemClock : public Clock {
public:
    int64_t nowMicros() override
    {
        struct timeval now;
        gettimeofday(&now, nullptr);
        return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
    }

    void sleepMillis(int ms) override
    {
        struct timespec wait {
            ms / 1000, long(ms % 1000) * 1000000
        };
        // A signal ends nanosleep early with the unslept rest in `wait`, so the loop sleeps that
        // too.
        while (nanosleep(&wait, &wait) != 0) { }
    }
};

} // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace rsync
