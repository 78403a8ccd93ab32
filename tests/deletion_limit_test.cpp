// The rule that decides how many entries a mirror may delete.
#include "rsync/deletion_limit.h"

#include <gtest/gtest.h>

namespace {

using rsync::DeletionLimit;

TEST(DeletionLimitTest, DefaultRuleAllowsHalfAndAtMostAThousandAndAGivenLimitReplacesIt)
{
    // Rows read limit, entries, deletions, verdict, and most sit around an edge. Half passes and
    // one more fails: 500 and 501 of 1000. Of an odd count no whole number is half, so 2 of 3 is
    // refused and 1 of 3 passes. 1001 of 2002 is exactly half but still over 1000.
    const struct {
        int64_t maxDeletions;
        int64_t entries;
        int64_t deletions;
        bool refused;
    } cases[] = {
        // The default rule: more than half is refused...
        { DeletionLimit::kDefaultRule, 1000, 500, false },
        { DeletionLimit::kDefaultRule, 1000, 501, true },
        { DeletionLimit::kDefaultRule, 1000, 900, true },
        { DeletionLimit::kDefaultRule, 4, 2, false },
        { DeletionLimit::kDefaultRule, 3, 2, true },
        { DeletionLimit::kDefaultRule, 3, 1, false },
        { DeletionLimit::kDefaultRule, 1, 1, true },
        { DeletionLimit::kDefaultRule, 0, 0, false },
        // ...and so is more than 1000, however many entries there are.
        { DeletionLimit::kDefaultRule, 100000, 1000, false },
        { DeletionLimit::kDefaultRule, 100000, 1001, true },
        { DeletionLimit::kDefaultRule, 2002, 1001, true },
        // A number replaces the rule, in either direction.
        { 1000, 1000, 1000, false },
        { 899, 1000, 900, true },
        { 2000, 100000, 1500, false },
        { 0, 1000, 1, true },
        { 0, 1000, 0, false },
        { DeletionLimit::kUnlimited, 10, 10, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.maxDeletions << ", " << c.deletions << " of " << c.entries);
        // A fresh limit for each row, so that no setting carries over from the row before.
        DeletionLimit limit;
        limit.maxDeletions = c.maxDeletions;
        // The table puts entries before deletions, while refuses() takes the deletions first.
        EXPECT_EQ(limit.refuses(c.deletions, c.entries), c.refused);
    }
}

TEST(DeletionLimitTest, TheErrorGivesTheNumbersAndTheCallersAdvice)
{
    DeletionLimit limit;
    limit.advice = "allow them with --max-delete {n}";
    // maxDeletions stays as constructed, and the 500 in the text shows that the default rule
    // applied: half of 1000. The {n} in the advice is filled with the deletions wanted, 900.
    EXPECT_EQ(rsync::describeRefusedDeletion(900, 1000, limit, "on the server"),
        "The mirror would delete 900 of 1000 entries on the server, more than the 500 allowed; nothing was deleted "
        "(what was new was copied). Check that the source folder is complete and in place; allow them with "
        "--max-delete 900");
}

} // namespace
