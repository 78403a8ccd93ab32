// Starting and stopping a server program (the rsync daemon, sshd) for a test: on a free loopback
// port, with its output in a file, ready once it greets on that port.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrune::test {

struct ServerLaunch {
    // How failure messages name the server, e.g. "sshd".
    std::string name;
    // The command line for a port, program path first. Called once per attempt, before the fork,
    // so it may also write a configuration file that names the port.
    std::function<std::vector<std::string>(int port)> command;
    // Receives the server's standard output and error (appended).
    std::string outputPath;
    // What the server sends first on a new connection, e.g. "SSH-2.0-".
    std::string greeting;
    // Appended to failure messages: the server's output and logs.
    std::function<std::string()> diagnostics;
    // A process group of its own, so that stopping the server also reaches the processes it
    // forked for connections.
    bool ownProcessGroup = false;
    // How long stop() waits after SIGTERM before it sends SIGKILL.
    std::chrono::milliseconds stopGrace { 100 };
};

// One running server process. The destructor stops it.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { stop(); }

    // Returns once the server greets on its port. A server that exits before it listens (most
    // likely someone took the port between our pick and its bind) is tried again on a fresh port,
    // a few times. Throws std::runtime_error with the diagnostics when it never comes up, or does
    // not answer within 10 seconds.
    void start(ServerLaunch launch);
    // SIGTERM, SIGKILL after the grace, and the process reaped; nothing when not running.
    void stop();

    bool running() const { return processId > 0; }
    pid_t pid() const { return processId; }
    int port() const { return listeningPort; }

private:
    // One attempt on a fresh port; false when the server exited before it listened.
    bool startOnce();
    void spawn(std::vector<std::string> arguments);

    ServerLaunch launch;
    pid_t processId = -1;
    int listeningPort = 0;
};

} // namespace kestrune::test
