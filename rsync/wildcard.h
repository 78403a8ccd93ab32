// The local matcher for include and exclude patterns.
//
// Only "*" is special; every other byte matches itself, case-sensitively. A pattern that starts
// with "/" is anchored: it is matched against the whole relative path, component by component
// (extra leading "/" are ignored). Any other pattern is matched against the path's last
// component only. Paths are entry names: components joined by "/", directories ending in "/".
#pragma once

#include <string>
#include <vector>

namespace rsync {

// Matches one component of `name` against `pattern`, both NUL-terminated; the component ends at
// `stop` or at the end of the name. Both cursors are advanced in place. On success `name` rests
// at the stop byte or the end (or inside the component after a trailing "*"), and `pattern` at
// the stop byte or its end.
bool matchComponent(const char*& name, const char*& pattern, char stop);

// Matches `path` against an anchored pattern. `partialMatches` is the answer when the path ends
// while the pattern still has components left (true for include lists, false for exclude lists).
bool matchAnchored(const std::string& path, const std::string& pattern, bool partialMatches);

// The non-empty pieces of `text` between the characters of `separators`: a pattern list is split
// at ";", ",", blanks and tabs (kPatternSeparators).
inline constexpr const char* kPatternSeparators = ";, \t";
std::vector<std::string> splitWords(const std::string& text, const char* separators);

// True when `patterns` is empty or any of them matches `path`.
bool matchPatternList(const std::string& path, const std::vector<std::string>& patterns, bool partialMatches);

} // namespace rsync
