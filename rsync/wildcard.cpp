#include "rsync/wildcard.h"

#include <cstring>

namespace rsync {

bool matchComponent(const char*& name, const char*& pattern, char stop)
{
    // The pattern position just after the most recent "*"; a mismatch restarts there.
    const char* star = nullptr;
    for (;;) {
        char c = *name;
        if (c != '\0' && c != stop) {
            if (*pattern == c) {
                ++name;
                ++pattern;
            } else if (*pattern == '*') {
                star = ++pattern;
            } else if (star == nullptr) {
                return false;
            } else {
                pattern = star;
                if (*star == '\0')
                    return true; // a trailing "*" takes the rest of the component
                if (*star == c)
                    pattern = star + 1;
                ++name;
            }
        } else {
            if (*pattern == '\0' || *pattern == stop)
                return true;
            if (*pattern != '*')
                return false;
            ++pattern;
        }
    }
}

bool matchAnchored(const std::string& path, const std::string& pattern, bool partialMatches)
{
    const char* p = pattern.c_str();
    while (*p == '/')
        ++p;
    const char* n = path.c_str();
    for (;;) {
        if (p[0] == '*' && p[1] == '\0')
            return true; // everything at and below this level
        if (!matchComponent(n, p, '/'))
            return false;
        if (*p == '\0')
            return true; // the rest of the path lies below the matched prefix
        ++p;
        if (*p == '\0')
            return true; // a pattern ending in "/"
        if (*n == '\0')
            return partialMatches;
        ++n;
        if (*n == '\0')
            return partialMatches; // a directory on the way to the pattern
    }
}

bool matchPatternList(const std::string& path, const std::vector<std::string>& patterns, bool partialMatches)
{
    if (patterns.empty())
        return true;

    // The last component; for a directory name ending in "/", the one before that "/".
    size_t end = path.size();
    if (end > 0 && path[end - 1] == '/')
        --end;
    size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
    size_t last = slash == std::string::npos ? 0 : slash + 1;

    for (const std::string& pattern : patterns) {
        if (!pattern.empty() && pattern[0] == '/') {
            if (matchAnchored(path, pattern, partialMatches))
                return true;
        } else {
            const char* n = path.c_str() + last;
            const char* p = pattern.c_str();
            if (matchComponent(n, p, '/'))
                return true;
        }
    }
    return false;
}

std::vector<std::string> splitWords(const std::string& text, const char* separators)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (std::strchr(separators, c) != nullptr && c != '\0') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

} // namespace rsync
