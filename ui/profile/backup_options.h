// The backup options of a profile as the options sheet edits them and the profile page sums them
// up. The schedule itself is encoded in two integers (profiles/backup_schedule.h): a flag whose
// bit 0 means hourly and whose bits 1..7 are Monday..Sunday, and a second count.
#pragma once

#include <QString>
#include <cstdint>

class KRBackupOptions {
public:
    KRBackupOptions() = delete;

    // "hourly" when bit 0 is set; otherwise from the day bits: all seven "daily", Monday to Friday
    // "weekdays", Saturday and Sunday "weekend", anything else "weekly".
    static QString frequencyWord(int flag);
    // The summary the page shows in parentheses: the frequency word, behind "full sync" when new
    // files are uploaded as they appear, followed by "snapshot" when snapshots are made.
    static QString summary(int flag, bool monitoring, bool snapshot);

    // The minute the sheet shows for a stored second count: the minute past the hour rounded down
    // to a multiple of 5, within 0..55.
    static int sheetMinute(int second);

    // What the sheet stores. `days`: bit i (0 Monday .. 6 Sunday) for each day box that is on.
    // `pickerSeconds`: the time picker's date as seconds since 1970, read only for a daily schedule;
    // values outside one day are folded into 0..86400.
    struct Stored {
        int flag;
        int second;
    };
    static Stored encode(bool hourly, int minute, int64_t pickerSeconds, int days);
};
