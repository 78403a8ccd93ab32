#include "ui/log_bridge.h"

#include "rsync/log.h"
#include "ui/log_keeper.h"

#include <exception>
#include <mutex>

namespace {

// Outports connect member functions; this stateless receiver forwards to the plain function.
struct LogBridge {
    void receive(const char* category, int level, const char* text) { bridgeLogRecord(category, level, text); }
};

} // namespace

void installLogBridge()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        // Stateless and trivially destructible: usable for as long as the outport calls it.
        static LogBridge bridge;
        rsync::setLogLevel(rsync::LOG_INFO);
        rsync::logOutport.connect(&bridge, &LogBridge::receive);
    });
}

void bridgeLogRecord(const char* category, int level, const char* text)
{
    // Posted first, so that the record is shown even though the throw below ends the operation.
    KRLogKeeper::addLog(category, level, text);
    // A record emitted while an earlier failure is already unwinding (from a destructor) can only
    // be shown: a second exception would end the process.
    if (level >= rsync::LOG_ERROR && std::uncaught_exceptions() == 0)
        throw rsync::Exception(category, level, text ? text : "");
}
