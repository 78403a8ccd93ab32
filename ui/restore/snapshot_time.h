// When a snapshot was made, and that time in the words the restore window shows it with.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// The local time a snapshot folder's name stands for: "2024-1209-18" is 9 December 2024 at 18:00
// local time. None for a name that is not a snapshot's, or a date that does not exist.
std::optional<int64_t> krSnapshotTime(const QString& name);

// `when` in words, as seen at `now` (both seconds since 1970, shown in local time): "Today 14:00",
// "Yesterday 09:00", "Mon 9 Dec 18:00" this year, "Mon 9 Dec 2023 18:00" in another year (and for a
// time after today, which a server's wrong clock can give).
QString krSnapshotTimeText(int64_t when, int64_t now);
