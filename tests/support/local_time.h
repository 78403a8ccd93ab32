// Local times for the schedule and health tests: Central European time with its daylight-saving
// rules written out, so no zone database is needed (summer time from the last Sunday of March
// 02:00 to the last Sunday of October 03:00), and times written with their offset.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>

namespace kestrune::test {

inline constexpr const char* centralEuropeanZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// Seconds since 1970 of a local time written with its offset, "2024-03-11T02:30:00+01:00".
inline int64_t at(const char* text)
{
    std::tm fields {};
    int offsetHours = 0;
    int offsetMinutes = 0;
    char sign = '+';
    const int read = std::sscanf(text, "%d-%d-%dT%d:%d:%d%c%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
        &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &sign, &offsetHours, &offsetMinutes);
    EXPECT_EQ(read, 9) << text;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    const int64_t offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    return timegm(&fields) - offset;
}

} // namespace kestrune::test
