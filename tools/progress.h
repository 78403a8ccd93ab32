// The live progress line of kestrune-sync and the standard-error console it shares with the log
// records.
//
// The engine writes the four transfer counters (relaxed atomics); the progress thread only reads
// them and never writes. The current file name and status text are the tool's own and are guarded
// by a mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace kestrune::cli {

// Standard error, shared by the log printer (engine thread) and the progress line (its own
// thread): a record first takes the progress line away, the next redraw puts it back.
class Console {
public:
    Console(int fd, bool terminal);
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool isTerminal() const { return terminal; }
    // Columns available for the progress line.
    int width() const;

    void printLine(const std::string& line);
    void drawStatus(const std::string& text);
    // Clears the progress line on a terminal; elsewhere ends it with a newline.
    void endStatus();

private:
    void takeStatusAway();
    void writeAll(const std::string& text);

    std::mutex mutex;
    int fd;
    bool terminal;
    bool statusShown = false;
};

// The engine's statistics counters, attached to a client with setStatistics.
struct TransferCounters {
    std::atomic<int64_t> total { 0 };
    std::atomic<int64_t> physical { 0 };
    std::atomic<int64_t> logical { 0 };
    std::atomic<int64_t> skipped { 0 };
};

// The transfer rate over the last seconds, from samples of the logical byte counter.
class RateMeter {
public:
    static constexpr double kWindowSeconds = 10.0;
    static constexpr double kMinimumSpan = 1.0;

    void sample(double seconds, int64_t bytes);
    // Bytes per second over the samples kept; 0 until they span kMinimumSpan.
    double rate() const;

private:
    std::deque<std::pair<double, int64_t>> samples;
};

// One progress line fitted into `width` columns: "DONE of TOTAL PCT% RATE TIME left FILE", or the
// status text while the transfer has nothing counted yet.
std::string formatProgressLine(
    int64_t done, int64_t total, double rate, const std::string& file, const std::string& status, int width);

class ProgressLine {
public:
    static constexpr int kRedrawMillis = 250;

    ProgressLine(Console& console, TransferCounters& counters);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    // Starts the thread that draws the line; after stop() it starts it again.
    void start();
    // Stops and joins the thread and takes the line away; safe to call twice.
    void stop();

    // From the engine thread.
    void setCurrentFile(const std::string& name);
    void setStatus(const std::string& text);

private:
    void run();
    void draw(RateMeter& meter, double seconds);

    Console& console;
    TransferCounters& counters;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::string currentFile;
    std::string status;
};

} // namespace kestrune::cli
