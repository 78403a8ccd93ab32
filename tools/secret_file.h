// Secrets kestrune-sync reads from files (a password, a private key) and the wiping of them.
//
// The files must be private: a regular file that no other user may access. Error texts name the
// file's role and the reason, never a part of its content.
#pragma once

#include <string>

namespace kestrune::cli {

// Reads the first line of a password file, without its line end. Refuses a file that other
// users may access. Returns an empty string on success, otherwise the reason.
std::string readPasswordFile(const std::string& path, std::string& password);

// Reads a private key file (OpenSSH or PEM text) whole, with the same checks as a password file.
// Returns an empty string on success, otherwise the reason (never a part of the key).
std::string readKeyFile(const std::string& path, std::string& key);

// Overwrites a secret's bytes and empties it.
void wipe(std::string& secret);

} // namespace kestrune::cli
