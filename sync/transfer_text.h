// The pieces of a progress text that the status line and kestrune-sync's progress line share.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// "2.50MB/s" above 1 MiB/s, "10KB/s" above 1 KiB/s, "512B/s"; empty for a rate of 0 or less.
std::string formatRate(double bytesPerSecond);

// "00:59" and "59:59" below an hour, "1:00:00" up to "24:00:00", then whole hours: "24H".
// A negative time reads as "00:00".
std::string formatRemaining(int64_t seconds);

} // namespace kestrune
