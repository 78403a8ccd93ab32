// Records the engine's log records for the life of a test, standing in for the application's
// bridge: it throws rsync::Exception (with the bare text) from `throwFrom` up, ERROR by default.
//
// rsync::logOutport is process-wide, so the destructor resets it to the unconnected state and
// puts the previous threshold back. One capture at a time.
#pragma once

#include "rsync/log.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrune::test {

struct LogRecord {
    std::string category;
    int level;
    std::string text;

    bool operator==(const LogRecord&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const LogRecord& record)
    {
        return out << record.category << "/" << record.level << " \"" << record.text << "\"";
    }
};

class LogCapture {
public:
    explicit LogCapture(int threshold = rsync::LOG_DEBUG, int throwFrom = rsync::LOG_ERROR)
        : throwFrom(throwFrom)
        , savedThreshold(rsync::getLogLevel())
    {
        rsync::setLogLevel(threshold);
        rsync::logOutport.connect(this, &LogCapture::receive);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    ~LogCapture()
    {
        rsync::logOutport.reset();
        rsync::setLogLevel(savedThreshold);
    }

    void receive(const char* category, int level, const char* text)
    {
        records.push_back({ category, level, text });
        if (level >= throwFrom)
            throw rsync::Exception(category, level, text);
    }

    std::vector<LogRecord> records;
    int throwFrom;

private:
    int savedThreshold;
};

// What `action` ended with: "CATEGORY: message" of the rsync::Exception it threw, or "" when it
// threw none.
// How often `what` occurs in `text`, overlapping occurrences counted.
inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

inline std::string failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const rsync::Exception& e) {
        return std::string(e.category) + ": " + e.message;
    }
    return "";
}

} // namespace kestrune::test
