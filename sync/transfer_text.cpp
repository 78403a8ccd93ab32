/*
 * Turns a transfer rate and a remaining time into short texts, testing the largest unit first and
 * keeping no state.
 */
#include "sync/transfer_text.h"

#include <cstdio>

namespace kestrune {

std::string formatRate(double bytesPerSecond)
{
    char text[32];
    // The limits are exclusive: exactly 1048576 reads "1024KB/s".
    if (bytesPerSecond > 1048576)
        std::snprintf(text, sizeof text, "%.2fMB/s", bytesPerSecond / 1048576);
    else if (bytesPerSecond > 1024)
        std::snprintf(text, sizeof text, "%.0fKB/s", bytesPerSecond / 1024);
    else if (bytesPerSecond > 0)
        std::snprintf(text, sizeof text, "%.0fB/s", bytesPerSecond);
    else
        return {};
    return text;
}

std::string formatRemaining(int64_t seconds)
{
    const long long s = seconds < 0 ? 0 : seconds;
    char text[32];
    // Starts one second past a day so that 86400 still reads "24:00:00". Hours are rounded down:
    // 93599 s gives "25H".
    if (s >= 86401)
        std::snprintf(text, sizeof text, "%lldH", s / 3600);
    else if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld", s / 60, s % 60);
    return text;
}

} // namespace kestrune
