/*
 * Checks the wildcard rules at three levels: a whole pattern list, one anchored pattern and one
 * path component. The list cases are rows of data run through a single parameterised body and
 * grouped into suites by pattern style, so covering another rule takes just another row. The
 * remaining tests call the lower-level functions directly, since a list result cannot show where
 * the component cursors stop.
 */
#include "rsync/wildcard.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using Patterns = std::vector<std::string>;

// The rows below fill these fields by position. Swapping the two bools would still compile but
// would change what every row means.
struct ListCase {
    Patterns patterns;
    std::string path;
    // Lets a path pass when it is only a leading part of what an anchored pattern asks for:
    // "photos/" passes "/photos/2014" with true and fails with false.
    bool partialMatches;
    bool expected;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter, so it has to
// stay in the namespace of ListCase. Without it a failure would show raw bytes.
void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << "{";
    for (const auto& p : c.patterns)
        *os << "'" << p << "' ";
    *os << "} vs '" << c.path << "' partial=" << c.partialMatches;
}

class WildcardListTest : public ::testing::TestWithParam<ListCase> { };

TEST_P(WildcardListTest, Matches)
{
    const ListCase& c = GetParam();
    EXPECT_EQ(rsync::matchPatternList(c.path, c.patterns, c.partialMatches), c.expected);
}

// Unanchored patterns look at the last component only.
INSTANTIATE_TEST_SUITE_P(Unanchored, WildcardListTest,
    ::testing::Values(ListCase { { "*.txt" }, "notes.txt", false, true },
        ListCase { { "*.txt" }, "notes.txt.bak", false, false }, ListCase { { "*.txt" }, "dir/notes.txt", false, true },
        ListCase { { "*ab" }, "aab", false, true }, ListCase { { "a*b*c" }, "axbyc", false, true },
        ListCase { { "a*b*c" }, "axbycd", false, false }, ListCase { { "a**" }, "abc", false, true },
        ListCase { { "*" }, "anything", false, true },
        // No "?", no classes: every byte but "*" is literal, and case matters.
        ListCase { { "?.txt" }, "?.txt", false, true }, ListCase { { "?.txt" }, "a.txt", false, false },
        ListCase { { "[a].txt" }, "a.txt", false, false }, ListCase { { "Notes" }, "notes", false, false },
        ListCase { { "Thumbs.db" }, "a/b/Thumbs.db", false, true },
        ListCase { { "Thumbs.db" }, "Thumbs.db/x", false, false }, ListCase { { "cache" }, "cache/", false, true },
        ListCase { { "cache" }, "a/cache/", false, true }, ListCase { { "cache" }, "cache/x", false, false },
        // A "/" inside an unanchored pattern ends the comparison once the component is used up.
        ListCase { { "photos/whatever" }, "a/photos", false, true },
        // First success in list order; one miss does not spoil the rest.
        ListCase { { "*.log", "*.tmp", "/cache" }, "x/y.tmp", false, true },
        ListCase { { "*.log", "*.tmp", "/cache" }, "cache/z", false, true },
        ListCase { { "*.log", "*.tmp", "/cache" }, "x/cache/z", false, false }));

INSTANTIATE_TEST_SUITE_P(Anchored, WildcardListTest,
    ::testing::Values(ListCase { { "/photos" }, "photos/", false, true },
        ListCase { { "/photos" }, "photos", false, true }, ListCase { { "/photos" }, "photos/2014/a.jpg", false, true },
        ListCase { { "/photos" }, "photos2/x", true, false }, ListCase { { "/photos" }, "a/photos", true, false },
        ListCase { { "/photos/*.jpg" }, "photos/a.jpg", false, true },
        ListCase { { "/photos/*.jpg" }, "photos/sub/a.jpg", false, false },
        ListCase { { "/photos/*" }, "photos/sub/a.jpg", false, true },
        ListCase { { "/photos/*" }, "photos/", true, true }, ListCase { { "/photos/*" }, "photos/", false, false },
        ListCase { { "/photos/2014" }, "photos/", true, true },
        ListCase { { "/photos/2014" }, "photos/", false, false }, ListCase { { "/photos/2014" }, "photos", true, true },
        ListCase { { "/photos/2014" }, "music/", true, false }, ListCase { { "/photos/2014" }, "music/", false, false },
        ListCase { { "/photos/2014" }, "photos/2015/", true, false },
        ListCase { { "/photos/2014" }, "photos/2014/x.jpg", false, true },
        ListCase { { "/*/2014" }, "music/2014/x", false, true }, ListCase { { "/build/" }, "build", false, true },
        ListCase { { "/build/" }, "build/", false, true }, ListCase { { "/build/" }, "build/obj/a.o", false, true },
        ListCase { { "//photos" }, "photos/a.jpg", false, true },
        ListCase { { "//photos" }, "photos2/a.jpg", true, false }));

// No patterns means no restriction, so every path passes whichever way the partial flag is set.
INSTANTIATE_TEST_SUITE_P(EmptyList, WildcardListTest,
    ::testing::Values(ListCase { {}, "anything/at/all", true, true }, ListCase { {}, "x", false, true }));

TEST(WildcardTest, MatchAnchoredDirectlyIgnoresLeadingSlashes)
{
    EXPECT_TRUE(rsync::matchAnchored("photos/a.jpg", "photos", false));
    EXPECT_TRUE(rsync::matchAnchored("photos/a.jpg", "///photos/*.jpg", false));
    // The partial flag cannot rescue this one: the path does not run out early, its last component
    // "a.jpg" contradicts "*.png".
    EXPECT_FALSE(rsync::matchAnchored("photos/a.jpg", "/photos/*.png", true));
}

// Callers continue from where the cursors stop, so their final positions are part of the contract.
TEST(WildcardTest, MatchComponentLeavesCursorsAtTheStop)
{
    const struct {
        const char* name;
        const char* pattern;
        bool matches;
        int nameRest; // offset of the name cursor after a match
        int patternRest;
    } cases[] = {
        { "photos/2014", "photos/2014", true, 6, 6 },
        { "photos/2014", "p*s/x", true, 6, 3 },
        { "photos", "ph*", true, 2, 3 }, // a trailing "*" takes the rest without walking it
        { "photos", "photos", true, 6, 6 },
        { "ab/c", "a*", true, 1, 2 },
        { "/x", "/x", true, 0, 0 }, // an empty component matches an empty pattern component
        { "photos", "photo", false, 0, 0 },
        { "photo", "photos", false, 0, 0 },
    };
    for (const auto& c : cases) {
        // matchComponent advances these cursors itself, so each row needs fresh copies, and c.name
        // and c.pattern stay put as the bases for the offsets.
        const char* n = c.name;
        const char* p = c.pattern;
        bool matched = rsync::matchComponent(n, p, '/');
        EXPECT_EQ(matched, c.matches) << c.name << " vs " << c.pattern;
        // The offsets in rows that expect a mismatch are mere fillers, so positions are compared
        // only when a match was both expected and found.
        if (matched && c.matches) {
            EXPECT_EQ(n - c.name, c.nameRest) << c.name << " vs " << c.pattern;
            EXPECT_EQ(p - c.pattern, c.patternRest) << c.name << " vs " << c.pattern;
        }
    }
}

} // namespace
