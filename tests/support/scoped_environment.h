// Environment settings for the life of a scope, put back however the scope is left (a failed
// ASSERT returns early). The environment is process-wide: nest guards of one variable only in
// scopes, and have no other thread read it meanwhile.
//
//     TEST(ListingTest, ShowsUtcTimes)
//     {
//         const ScopedTimeZone utc("UTC");
//         ...
//     }
//
// Header-only, so that suites which do not link the test support library can use it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kestrune::test {

// Sets an environment variable, or unsets it for nullptr; the destructor restores the earlier
// value, or unsets the variable when it had none.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char* name, const char* value)
        : name(name)
    {
        if (const char* old = std::getenv(name))
            saved = old;
        assign(value);
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;
    ~ScopedEnvironmentVariable() { assign(saved ? saved->c_str() : nullptr); }

private:
    void assign(const char* value) const
    {
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

    std::string name;
    std::optional<std::string> saved;
};

// TZ for the life of the object (a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3" needs no zone
// database), with tzset() on both ends so that localtime_r() and strftime() follow at once.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
        : variable("TZ", zone)
    {
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    struct Reread {
        ~Reread() { ::tzset(); }
    };

    // Members go in reverse order: the earlier TZ is back before tzset() reads it.
    Reread reread;
    ScopedEnvironmentVariable variable;
};

} // namespace kestrune::test
