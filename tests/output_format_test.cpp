// The lines kestrune-sync prints: listing entries, log records and statistics, with no text able
// to forge or garble a line.
#include "support/scoped_environment.h"
#include "tools/output_format.h"

#include <gtest/gtest.h>

namespace {

using namespace kestrune::cli;
using kestrune::test::ScopedTimeZone;

TEST(OutputFormatTest, ListingLinesShowTypeSizeLocalTimeAndEscapedNames)
{
    {
        const ScopedTimeZone utc("UTC");
        EXPECT_EQ(
            formatListEntry("a b.txt", false, 1234, 1500000000, nullptr), "f         1234 2017-07-14 02:40:00 a b.txt");
        EXPECT_EQ(formatListEntry("sub", true, 0, 0, nullptr), "d            0 1970-01-01 00:00:00 sub");
        EXPECT_EQ(formatListEntry("li\nk", false, 5, 0, "../t\x1b[2J"),
            "l            5 1970-01-01 00:00:00 li\\nk -> ../t\\x1B[2J");
    }
    // Off UTC by a fraction of an hour, so that a time shown in UTC cannot pass.
    const ScopedTimeZone east("KRT-05:45");
    EXPECT_EQ(
        formatListEntry("a b.txt", false, 1234, 1500000000, nullptr), "f         1234 2017-07-14 08:25:00 a b.txt");
}

// Record texts carry names the engine has escaped already: nothing is escaped twice.
TEST(OutputFormatTest, ControlCharactersAreEscapedAndEngineEscapesKept)
{
    EXPECT_EQ(escapeControls("Downloaded a\\nb"), "Downloaded a\\nb");
    EXPECT_EQ(escapeControls("line\nforged\r\x1b[31m"), "line\\nforged\\r\\x1B[31m");
}

TEST(OutputFormatTest, LogRecordsAndStatisticsHaveFixedLayouts)
{
    EXPECT_EQ(formatLogRecord("RSYNC_DOWNLOAD", 2, "Downloaded x"), "INFO RSYNC_DOWNLOAD Downloaded x");
    EXPECT_EQ(formatStatsLine(1, 2, 3, 4, 5, 6), "files=1 deleted=2 total=3 physical=4 logical=5 skipped=6");
}

} // namespace
