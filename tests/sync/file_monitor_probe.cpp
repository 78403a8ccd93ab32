// The folder monitor on one folder, for bench/watch_scale: prints "ready SECONDS" once the
// monitor has started (SECONDS: how long the start took), then "upload TIME\tPATH\tPATH..." for
// every upload the monitor asks for ("*" for the whole folder), TIME being CLOCK_MONOTONIC in
// seconds, the clock Python's time.monotonic() reads. The monitor's log goes to standard output
// as well. Runs until it is terminated.
#include "profiles/profile.h"
#include "rsync/log.h"
#include "sync/file_monitor.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <ctime>

namespace {

double monotonicSeconds()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class PrintingRequester : public KRTaskRequester {
public:
    void perform(KRTaskRequest request) override
    {
        std::printf("upload %.6f", monotonicSeconds());
        if (!request.files)
            std::printf("\t*");
        else
            for (const std::string& path : *request.files)
                std::printf("\t%s", path.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    rsync::setLogLevel(rsync::LOG_INFO);
    KRProfile profile;
    profile.setD_localDir(QFile::decodeName(argv[1]));
    PrintingRequester requester;
    KRFileMonitor monitor(profile);
    const double started = monotonicSeconds();
    monitor.start(&requester);
    std::printf("ready %.3f\n", monotonicSeconds() - started);
    std::fflush(stdout);
    return application.exec();
}
