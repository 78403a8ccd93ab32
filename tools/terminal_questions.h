// kestrune-sync's answers to the further questions of a keyboard-interactive SSH log-in (a
// one-time code after the password): read from the controlling terminal, /dev/tty, with the
// answer hidden while typed where the server asks for that. Without a terminal the log-in ends
// with an error naming the question.
#pragma once

#include "rsync/ssh_io.h"

#include <string>
#include <vector>

namespace kestrune::cli {

class ProgressLine;

class TerminalQuestions {
public:
    // `progress`, when given, is taken away while a question is on the terminal.
    explicit TerminalQuestions(ProgressLine* progress = nullptr, std::string terminal = "/dev/tty");

    // The receiver of rsync::SSHIO::keyboardQuestionOutport. End of input gives up (false); no
    // terminal reports "SSH_AUTH".
    bool answer(const rsync::KeyboardQuestion& question, std::vector<std::string>& answers);

private:
    ProgressLine* progress;
    std::string terminal;
};

} // namespace kestrune::cli
