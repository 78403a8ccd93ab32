// The engine's log core: one process-wide outport for records, a threshold, and the engine's only
// exception type.
//
// A record is built with RSYNC_LOG(level, category) << ... ; and emitted when the statement ends.
// With a receiver connected to rsync::logOutport the receiver alone decides what happens (the
// application's bridge throws rsync::Exception for ERROR and above). Without one the record is
// printed to standard output and FATAL and ASSERT throw.
#pragma once

#include "block/outport.h"

#include <string>

namespace rsync {

constexpr int LOG_DEBUG = 0;
constexpr int LOG_TRACE = 1;
constexpr int LOG_INFO = 2;
constexpr int LOG_WARNING = 3;
constexpr int LOG_ERROR = 4;
constexpr int LOG_FATAL = 5;
constexpr int LOG_ASSERT = 6;

struct Exception {
    Exception(const char* category, int level, std::string message)
        : category(category)
        , level(level)
        , message(std::move(message))
    {
    }

    const char* category;
    int level;
    std::string message;
};

using LogSignature = void(const char* category, int level, const char* text);

// Process-wide; whatever is connected to it is destroyed at process exit.
extern Outport<LogSignature> logOutport;

void setLogLevel(int level);
int getLogLevel();
const char* logLevelName(int level);

class LogMessage {
public:
    // `category` must have static lifetime: it is kept as a pointer, never copied.
    LogMessage(const char* category, int level);
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    // Emits the record; may throw rsync::Exception (from the receiver or the default path).
    ~LogMessage() noexcept(false);

    LogMessage& operator<<(const char* text);
    LogMessage& operator<<(const std::string& text);
    LogMessage& operator<<(int value);
    LogMessage& operator<<(unsigned value);
    LogMessage& operator<<(long value);
    LogMessage& operator<<(unsigned long value);
    LogMessage& operator<<(long long value);
    LogMessage& operator<<(unsigned long long value);
    LogMessage& operator<<(bool value);
    LogMessage& operator<<(char c);

    const char* category;
    int level;
    std::string text;
};

// Emits one finished record the way a LogMessage does at the end of its life.
void emitLogRecord(const char* category, int level, const std::string& text);

// For failures the operation cannot go on from (hostile input, broken invariants): emits the
// record when the threshold allows and, if nothing threw, throws rsync::Exception itself, so the
// operation ends whatever receiver is connected and whatever the threshold is.
[[noreturn]] void raise(const char* category, int level, const std::string& text);

} // namespace rsync

// Builds a record only when the threshold is not above its level.
#define RSYNC_LOG(level, category)                                                                                     \
    if (::rsync::getLogLevel() > (level)) {                                                                            \
    } else                                                                                                             \
        ::rsync::LogMessage((category), (level))
