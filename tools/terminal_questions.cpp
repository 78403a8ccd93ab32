#include "tools/terminal_questions.h"

#include "rsync/file_system.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"
#include "rsync/unique_fd.h"
#include "tools/progress.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

// One line from the terminal, without its newline; false at the end of input.
bool readLine(int fd, std::string& line)
{
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
}

// Turns the terminal's echo off for its lifetime.
class HiddenInput {
public:
    explicit HiddenInput(int fd)
        : fd(fd)
    {
        if (::tcgetattr(fd, &saved) != 0)
            return;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;
    ~HiddenInput()
    {
        if (active) {
            ::tcsetattr(fd, TCSANOW, &saved);
            rsync::writeFully(fd, "\n");
        }
    }

private:
    int fd;
    termios saved {};
    bool active = false;
};

} // namespace

TerminalQuestions::TerminalQuestions(ProgressLine* progress, std::string terminal)
    : progress(progress)
    , terminal(std::move(terminal))
{
}

bool TerminalQuestions::answer(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers)
{
    const std::string first = question.prompts.empty() ? std::string() : rsync::escapeName(question.prompts[0].text);
    rsync::UniqueFd tty(::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty.valid()) {
        rsync::raise("SSH_AUTH", rsync::LOG_FATAL,
            "The server " + question.server + " asks '" + first
                + "' to log in (keyboard-interactive), and there is no terminal to answer it on");
    }
    if (progress != nullptr)
        progress->stop();
    // The server's texts are shown escaped: a terminal must not act on them.
    std::string header;
    for (const std::string& text : { question.name, question.instruction }) {
        if (!text.empty())
            header += rsync::escapeName(text) + "\n";
    }
    bool complete = rsync::writeFully(tty.get(), header);
    for (const rsync::KeyboardQuestion::Prompt& prompt : question.prompts) {
        if (!complete)
            break;
        std::string line;
        // Echo goes off before the prompt appears: an answer typed as soon as it shows is neither
        // echoed nor discarded by the switch.
        std::unique_ptr<HiddenInput> hidden = prompt.echo ? nullptr : std::make_unique<HiddenInput>(tty.get());
        complete = rsync::writeFully(tty.get(), rsync::escapeName(prompt.text));
        if (complete)
            complete = readLine(tty.get(), line);
        hidden.reset();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        answers.push_back(std::move(line));
    }
    if (progress != nullptr)
        progress->start();
    return complete;
}

} // namespace kestrune::cli
