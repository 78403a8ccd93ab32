/*
 * Collects a record's text piece by piece in a LogMessage and hands it over from the destructor,
 * so the record goes out when the full expression ends. emitLogRecord then passes it to the
 * connected receiver or, without one, prints it to standard output. That path does not check the
 * threshold: RSYNC_LOG and raise compare it before they emit.
 */
#include "rsync/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace rsync {

Outport<LogSignature> logOutport;

namespace {
// Written from the main thread, read by every record an engine thread builds. Relaxed is enough:
// a record only needs some recent value, and nothing else is published through it.
std::atomic<int> threshold { LOG_INFO };
}

void setLogLevel(int level)
{
    threshold.store(level, std::memory_order_relaxed);
}

int getLogLevel()
{
    return threshold.load(std::memory_order_relaxed);
}

const char* logLevelName(int level)
{
    static const char* const names[] = { "DEBUG", "TRACE", "INFO", "WARNING", "ERROR", "FATAL", "ASSERT" };
    // The level indexes the table directly, so the names must stay in the order of the LOG_
    // constants: 3 gives "WARNING", while -1 or 7 gives "UNDEFINED".
    if (level < 0 || level > LOG_ASSERT)
        return "UNDEFINED";
    return names[level];
}

LogMessage::LogMessage(const char* category, int level)
    : category(category)
    , level(level)
{
}

// Destructors are noexcept by default; without noexcept(false) an exception from emitLogRecord
// would end the process.
LogMessage::~LogMessage() noexcept(false)
{
    emitLogRecord(category, level, text);
}

LogMessage& LogMessage::operator<<(const char* value)
{
    // Appending a null pointer to a std::string is undefined, so null is written out as "(null)".
    text += value ? value : "(null)";
    return *this;
}

LogMessage& LogMessage::operator<<(const std::string& value)
{
    text += value;
    return *this;
}

LogMessage& LogMessage::operator<<(int value)
{
    return *this << static_cast<long long>(value);
}
LogMessage& LogMessage::operator<<(long value)
{
    return *this << static_cast<long long>(value);
}
LogMessage& LogMessage::operator<<(unsigned value)
{
    return *this << static_cast<unsigned long long>(value);
}
LogMessage& LogMessage::operator<<(unsigned long value)
{
    return *this << static_cast<unsigned long long>(value);
}

LogMessage& LogMessage::operator<<(long long value)
{
    text += std::to_string(value);
    return *this;
}

LogMessage& LogMessage::operator<<(unsigned long long value)
{
    text += std::to_string(value);
    return *this;
}

LogMessage& LogMessage::operator<<(bool value)
{
    text += value ? '1' : '0';
    return *this;
}

LogMessage& LogMessage::operator<<(char c)
{
    text += c;
    return *this;
}

void emitLogRecord(const char* category, int level, const std::string& text)
{
    if (logOutport.target != nullptr) {
        logOutport(category, level, text.c_str());
        return;
    }

    char when[100];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%m/%d/%y %H:%M:%S", &local);

    std::string line = std::string(logLevelName(level)) + " " + when + " " + category + " " + text;
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // The exception carries the whole printed line, with level name and time, not just the text.
    if (level >= LOG_FATAL)
        throw Exception(category, level, line);
}

void raise(const char* category, int level, const std::string& text)
{
    // At FATAL with no receiver this call itself throws, so the throw below runs only when
    // emitting returned or was skipped.
    if (getLogLevel() <= level)
        emitLogRecord(category, level, text);
    throw Exception(category, level, text);
}

} // namespace rsync
