// kestrune-sync's progress line: its rate and time-left texts, how it fits the terminal, and the
// rate it shows.
#include "sync/transfer_text.h"
#include "tools/progress.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using kestrune::formatRate;
using kestrune::formatRemaining;
using kestrune::cli::formatProgressLine;
using kestrune::cli::RateMeter;

// Units step by 1024: 1536000 / 1048576 is 1.4648, shown as 1.46MB/s, and a rate of zero gives no
// text. Times keep the clock form up to 86400 seconds; one second more switches to whole hours, so
// 90000 / 3600 gives 25H.
TEST(ProgressTest, RateAndTimeLeftAreShortTexts)
{
    const struct {
        double rate;
        const char* text;
    } rates[] = { { 2621440, "2.50MB/s" }, { 1536000, "1.46MB/s" }, { 10240, "10KB/s" }, { 512, "512B/s" }, { 0, "" } };
    for (const auto& r : rates)
        EXPECT_EQ(formatRate(r.rate), r.text) << r.rate;
    const struct {
        int64_t seconds;
        const char* text;
    } times[] = { { 59, "00:59" }, { 3599, "59:59" }, { 3600, "1:00:00" }, { 86400, "24:00:00" }, { 86401, "24H" },
        { 90000, "25H" } };
    for (const auto& t : times)
        EXPECT_EQ(formatRemaining(t.seconds), t.text) << t.seconds;
}

TEST(ProgressTest, LineShowsStatusUntilBytesCountThenFitsTheTerminal)
{
    EXPECT_EQ(formatProgressLine(0, 0, 0, "", "Indexing remote directory ./", 80), "Indexing remote directory ./");
    // 1.5 MB are left at 2.5 MB/s, which is 0.6 seconds and shows as 00:00.
    EXPECT_EQ(formatProgressLine(512 * 1024, 2 * 1024 * 1024, 1048576 * 2.5, "docs/a.txt", "", 80),
        "512.0 KB of 2.0 MB 25% 2.50MB/s 00:00 left  docs/a.txt");
    // A long name keeps its end and the line never reaches the last column.
    std::string line = formatProgressLine(10, 100, 0, std::string(200, 'n') + "/the-end.bin", "", 60);
    // With 60 columns the line may fill 59. A rate of zero leaves out both the rate and the time
    // left.
    EXPECT_EQ(line.size(), 59u) << line;
    EXPECT_TRUE(line.starts_with("10 B of 100 B 10%  ...")) << line;
    EXPECT_TRUE(line.ends_with("/the-end.bin")) << line;
}

TEST(ProgressTest, RateCountsOnlyTheLastSecondsAndWaitsForOne)
{
    RateMeter meter;
    meter.sample(0.0, 0);
    meter.sample(0.5, 1000);
    EXPECT_EQ(meter.rate(), 0) << "no rate before a second has passed";
    meter.sample(2.0, 4000);
    // 4000 bytes over the 2 seconds since the first sample.
    EXPECT_DOUBLE_EQ(meter.rate(), 2000);
    meter.sample(30.0, 4000);
    // No bytes came in the 28 seconds since the sample before. An average over the whole run would
    // still give about 133.
    EXPECT_DOUBLE_EQ(meter.rate(), 0) << "only the last seconds count";
}

} // namespace
