#include "ui/log_bridge.h"

#include "rsync/log.h"
#include "ui/log_keeper.h"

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
    // Only recorded: where an operation must end, the engine ends it itself (rsync::raise).
    KRLogKeeper::addLog(category, level, text);
}
