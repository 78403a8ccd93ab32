// Small pieces shared by the fixtures that run real servers on 127.0.0.1.
#pragma once

#include <filesystem>
#include <string>

namespace kestrune::test {

// A port nobody listens on right now: the kernel's pick for a socket bound to port 0. Another
// process may take it before the server does; callers retry then.
int pickFreeLoopbackPort();

// Whether a server on the loopback port speaks first with `greeting` (e.g. "@RSYNCD: ").
bool loopbackServerGreets(int port, const std::string& greeting);

// Whole-file text helpers for configuration files and logs; writeTextFile sets `permissions`.
std::string readTextFile(const std::filesystem::path& path);
void writeTextFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms permissions);

} // namespace kestrune::test
