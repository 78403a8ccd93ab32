/*
 * Redraws a one-line transfer status from a background thread while other threads print whole
 * lines to the same descriptor. Every 250 ms ProgressLine::run wakes, and draw reads the counters,
 * feeds a RateMeter, has formatProgressLine fit the text to the width and passes it to Console.
 * Two mutexes divide the work: Console's keeps output whole, ProgressLine's guards the file name,
 * the status text and the stop flag. The thread lives from start() to stop().
 */
#include "tools/progress.h"

#include "sync/transfer_text.h"
#include "tools/output_format.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

constexpr int kDefaultWidth = 80;
constexpr int kNarrowestLine = 20;

// Relaxed order is enough for display: each counter is read whole, but values read one after
// another may belong to slightly different moments.
int64_t readCounter(const std::atomic<int64_t>& counter)
{
    return counter.load(std::memory_order_relaxed);
}

// Characters rather than bytes: UTF-8 continuation bytes do not take a column.
size_t columns(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

// The last `keep` characters of text, starting at a character boundary.
std::string lastColumns(const std::string& text, size_t keep)
{
    size_t total = columns(text);
    if (total <= keep)
        return text;
    // Counts the characters to drop. For "aéb" with keep 2, skip is 1: "a" uses it up and the loop
    // stops at the first byte of "é", so the result is "éb".
    size_t skip = total - keep;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (skip == 0)
                break;
            --skip;
        }
    }
    return text.substr(i);
}

} // namespace

// ---- Console ----

Console::Console(int fd, bool terminal)
    : fd(fd)
    , terminal(terminal)
{
}

// Asks the terminal on each call, so a resized window takes effect at the next redraw.
int Console::width() const
{
    winsize size {};
    if (terminal && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return kDefaultWidth;
}

void Console::printLine(const std::string& line)
{
    std::lock_guard lock(mutex);
    takeStatusAway();
    writeAll(line + "\n");
}

void Console::drawStatus(const std::string& text)
{
    std::lock_guard lock(mutex);
    // The carriage return writes over the old line, and the erase sequence removes what a longer
    // old line leaves at its end.
    writeAll("\r" + text + (terminal ? "\033[K" : ""));
    statusShown = true;
}

void Console::endStatus()
{
    std::lock_guard lock(mutex);
    takeStatusAway();
}

// The caller must hold the mutex. It is not recursive, so neither this method nor writeAll may
// lock it again.
void Console::takeStatusAway()
{
    if (statusShown)
        writeAll(terminal ? "\r\033[K" : "\n");
    statusShown = false;
}

void Console::writeAll(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from the first byte not yet
        // written.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere left to report it
        done += static_cast<size_t>(n);
    }
}

// ---- RateMeter ----

void RateMeter::sample(double seconds, int64_t bytes)
{
    samples.emplace_back(seconds, bytes);
    // At least two samples stay, however old, because rate() needs a pair to measure between.
    while (samples.size() > 2 && seconds - samples.front().first > kWindowSeconds)
        samples.pop_front();
}

double RateMeter::rate() const
{
    if (samples.size() < 2)
        return 0;
    double span = samples.back().first - samples.front().first;
    // The minimum span also keeps the division below away from zero.
    if (span < kMinimumSpan)
        return 0;
    return static_cast<double>(samples.back().second - samples.front().second) / span;
}

// ---- The line ----

std::string formatProgressLine(
    int64_t done, int64_t total, double rate, const std::string& file, const std::string& status, int width)
{
    if (width < kNarrowestLine)
        width = kNarrowestLine;
    const size_t room = static_cast<size_t>(width - 1); // the last column would wrap on some terminals

    std::string line;
    if (total <= 0 && done <= 0) {
        line = escapeControls(status);
    } else {
        // Capped at 100 in case done passes total; with no total yet it shows 0%. 512 of 2048
        // gives 25, and fractions are cut off.
        int percent = total > 0 ? static_cast<int>(std::min<int64_t>(done * 100 / total, 100)) : 0;
        line = formatBytes(done) + " of " + formatBytes(total) + " " + std::to_string(percent) + "%";
        std::string rateText = formatRate(rate);
        if (!rateText.empty()) {
            line += " " + rateText;
            int64_t left = static_cast<int64_t>(static_cast<double>(std::max<int64_t>(total - done, 0)) / rate);
            line += " " + formatRemaining(left) + " left";
        }
        if (!file.empty()) {
            std::string name = escapeControls(file);
            size_t used = columns(line) + 2;
            // A name is added only if "..." and one character fit after the two blanks. With room
            // 79 and used 42, a 50-column name becomes "..." plus its last 34 columns, which fills
            // the line exactly.
            if (used + 4 <= room) {
                if (used + columns(name) > room)
                    name = "..." + lastColumns(name, room - used - 3);
                line += "  " + name;
            }
        }
    }
    // A long status text or a narrow width can still exceed the room; the end of the line is what
    // remains.
    if (columns(line) > room)
        line = lastColumns(line, room);
    return line;
}

// Only references are kept, so the console and the counters must outlive this object.
ProgressLine::ProgressLine(Console& console, TransferCounters& counters)
    : console(console)
    , counters(counters)
{
}

ProgressLine::~ProgressLine()
{
    stop();
}

void ProgressLine::start()
{
    if (thread.joinable())
        return;
    {
        std::lock_guard lock(mutex);
        // Reset before the thread exists; a flag left over from stop() would end run() at once.
        stopping = false;
    }
    thread = std::thread(&ProgressLine::run, this);
}

void ProgressLine::stop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        // Joining comes before endStatus, as a draw still under way could otherwise put the line
        // back after it was taken away.
        thread.join();
        console.endStatus();
    }
}

void ProgressLine::setCurrentFile(const std::string& name)
{
    std::lock_guard lock(mutex);
    currentFile = name;
}

void ProgressLine::setStatus(const std::string& text)
{
    std::lock_guard lock(mutex);
    status = text;
}

void ProgressLine::run()
{
    using Clock = std::chrono::steady_clock;
    const auto begin = Clock::now();
    RateMeter meter;
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (wake.wait_for(lock, std::chrono::milliseconds(kRedrawMillis), [this] { return stopping; }))
            break;
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // draw locks the same mutex, so holding it here would deadlock. Releasing it also lets
        // setCurrentFile and setStatus proceed while the console write blocks.
        lock.unlock();
        draw(meter, seconds);
        lock.lock();
    }
}

void ProgressLine::draw(RateMeter& meter, double seconds)
{
    const int64_t total = readCounter(counters.total);
    const int64_t logical = readCounter(counters.logical);
    const int64_t skipped = readCounter(counters.skipped);
    // Only logical bytes feed the rate. Skipped ones count as done below but would make the speed
    // look higher.
    meter.sample(seconds, logical);
    std::string file;
    std::string text;
    {
        std::lock_guard lock(mutex);
        file = currentFile;
        text = status;
    }
    console.drawStatus(formatProgressLine(logical + skipped, total, meter.rate(), file, text, console.width()));
}

} // namespace kestrune::cli
