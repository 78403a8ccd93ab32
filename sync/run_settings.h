// The profile's settings as a run needs them, copied on the main thread when the run starts, so
// that the worker never reads a profile the user may be editing.
#pragma once

#include <optional>
#include <string>

class KRProfile;

struct KRRunSettings {
    std::string server;
    int port = 0;
    std::string username;
    std::string password;
    std::string module;
    // The remote folder as the server reads it: over SSH the profile's, against a daemon the path
    // inside the module.
    std::string remoteDir;
    std::string localDir;
    std::string privateKey;
    bool usingSSH = false;
    // A Backup profile that writes dated snapshot folders.
    bool makesSnapshots = false;
    bool propagateDeletion = false;
    // -1: the default deletion limit; otherwise at most this many deletions.
    int maxDelete = -1;
    // This run deletes whatever the mirror needs.
    bool deletionLimitLifted = false;
    bool localWasMountPoint = false;
    int downloadLimit = 0;
    int uploadLimit = 0;
    std::string excludePatterns;
    std::string includePatterns;
    std::optional<std::string> lastSnapshot;

    // Main thread: the profile's values now (the private key read from the keychain).
    static KRRunSettings of(const KRProfile& profile);
};
