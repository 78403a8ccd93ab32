// How many entries a mirror may delete on the receiving side before it stops and asks.
//
// A mirror whose source went missing in part (a renamed folder, a half-mounted drive, a server
// folder emptied by someone else) would delete the receiving side's copy. Above the limit the
// transfer still copies what is new, deletes nothing and ends with an error that gives the numbers.
#pragma once

#include <cstdint>
#include <string>

namespace rsync {

// The limit in force: the default rule, a number of deletions, or none.
struct DeletionLimit {
    static constexpr int64_t kDefaultRule = -1;
    static constexpr int64_t kUnlimited = INT64_MAX;
    // The default rule while negative; otherwise at most this many deletions.
    int64_t maxDeletions = kDefaultRule;

    // The default rule allows deletions up to half of the entries, and never more than this.
    static constexpr int64_t kDefaultCeiling = 1000;

    // What the error tells the user to do about it; "{n}" stands for the number of deletions.
    std::string advice = "if these deletions are meant, run again allowing at least {n} deletions";

    // How many of `entries` may go: the default rule's min(entries / 2, 1000), or maxDeletions.
    int64_t allowedOf(int64_t entries) const;
    // Whether deleting `deletions` of `entries` entries goes beyond the limit.
    bool refuses(int64_t deletions, int64_t entries) const { return deletions > allowedOf(entries); }
};

// The text of the error a refused mirror ends with. `side` names where the entries are ("on the
// server", "in the local folder '/home/me/docs/'").
std::string describeRefusedDeletion(
    int64_t deletions, int64_t entries, const DeletionLimit& limit, const std::string& side);

// The category of that error.
inline constexpr const char* kDeleteLimitCategory = "DELETE_LIMIT";

} // namespace rsync
