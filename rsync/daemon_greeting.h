// The plain-text exchange that opens a session with an rsync daemon over TCP: versions, module,
// challenge-response log-in, and the server arguments.
#pragma once

#include "rsync/stream.h"

#include <string>
#include <vector>

namespace rsync {

// Runs the greeting on a stream in plain mode. `command` is the server command line (program
// name first; an argument with blanks is enclosed in double quotes). `protocol` holds the
// client's version on entry and the agreed version on return. With `lines` non-null (a module
// listing) every line the daemon sends besides the protocol lines is collected there.
// User, password and module come from the stream's transport.
void daemonGreeting(Stream& stream, const char* command, int* protocol, std::vector<std::string>* lines);

// Splits a command line at runs of blanks; "a b" in double quotes is one argument "a b", and ""
// is one empty argument. A quote without a closing partner is an ordinary character.
std::vector<std::string> splitCommandLine(const std::string& command);

// The log-in answer: base64 of the digest of password then challenge, without "=" padding. MD5
// from protocol 30; below it MD4, over four zero bytes (the daemon's seed) before the password.
std::string daemonAuthResponse(int protocol, const std::string& password, const std::string& challenge);

} // namespace rsync
