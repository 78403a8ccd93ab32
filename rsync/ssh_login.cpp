#include "rsync/ssh_login.h"

#include "rsync/log.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <libssh2.h>
#include <memory>
#include <sstream>

namespace rsync {

namespace {

std::string decodeBase64(const std::string& text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const int v = value(c);
        if (v < 0)
            continue; // line breaks and blanks
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

bool readWholeFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return static_cast<bool>(in) || in.eof();
}

std::string lastErrorOf(LIBSSH2_SESSION* session)
{
    char* message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    return message && length > 0 ? std::string(message, static_cast<size_t>(length)) : std::string("<no error>");
}

struct AgentDeleter {
    void operator()(LIBSSH2_AGENT* agent) const
    {
        libssh2_agent_disconnect(agent);
        libssh2_agent_free(agent);
    }
};

} // namespace

bool keyNeedsPassphrase(const std::string& keyText)
{
    if (keyText.find("ENCRYPTED") != std::string::npos)
        return true; // "Proc-Type: 4,ENCRYPTED" or "BEGIN ENCRYPTED PRIVATE KEY"
    static const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const size_t start = keyText.find(begin);
    if (start == std::string::npos)
        return false;
    const size_t end = keyText.find("-----END", start + begin.size());
    const std::string body = decodeBase64(keyText.substr(start + begin.size(), end - start - begin.size()));
    // "openssh-key-v1\0", then the cipher name as a 32-bit length and its text.
    static const char magic[] = "openssh-key-v1";
    if (body.size() < sizeof(magic) + 4 || body.compare(0, sizeof(magic), std::string(magic, sizeof(magic))) != 0)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data()) + sizeof(magic);
    const size_t length = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (sizeof(magic) + 4 + length > body.size())
        return false;
    return body.compare(sizeof(magic) + 4, length, "none") != 0;
}

std::vector<std::string> publicKeyBlobs(const std::vector<std::string>& files)
{
    std::vector<std::string> blobs;
    for (const std::string& file : files) {
        std::string text;
        if (!readWholeFile(file + ".pub", text))
            continue;
        std::istringstream fields(text);
        std::string type;
        std::string encoded;
        if (fields >> type >> encoded)
            blobs.push_back(decodeBase64(encoded));
    }
    return blobs;
}

LoginAttempt logInWithAgent(
    LIBSSH2_SESSION* session, const std::string& user, bool onlyListed, const std::vector<std::string>& onlyMatching)
{
    LoginAttempt attempt;
    const char* socketPath = std::getenv("SSH_AUTH_SOCK");
    if (socketPath == nullptr || *socketPath == '\0')
        return attempt;
    std::unique_ptr<LIBSSH2_AGENT, AgentDeleter> agent(libssh2_agent_init(session));
    if (!agent)
        return attempt;
    libssh2_agent_set_identity_path(agent.get(), socketPath);
    if (libssh2_agent_connect(agent.get()) != 0) {
        RSYNC_LOG(LOG_INFO, "SSH_AGENT") << "The SSH agent at '" << socketPath
                                         << "' cannot be reached: " << lastErrorOf(session);
        return attempt;
    }
    if (libssh2_agent_list_identities(agent.get()) != 0) {
        RSYNC_LOG(LOG_INFO, "SSH_AGENT") << "The SSH agent does not list its keys: " << lastErrorOf(session);
        return attempt;
    }
    int offered = 0;
    libssh2_agent_publickey* identity = nullptr;
    libssh2_agent_publickey* previous = nullptr;
    while (libssh2_agent_get_identity(agent.get(), &identity, previous) == 0) {
        previous = identity;
        if (onlyListed) {
            const std::string blob(reinterpret_cast<const char*>(identity->blob), identity->blob_len);
            bool listed = false;
            for (const std::string& wanted : onlyMatching)
                listed = listed || wanted == blob;
            if (!listed)
                continue;
        }
        ++offered;
        if (libssh2_agent_userauth(agent.get(), user.c_str(), identity) == 0) {
            attempt.loggedIn = true;
            break;
        }
    }
    attempt.tried = true;
    if (offered == 0) {
        RSYNC_LOG(LOG_INFO, "SSH_AGENT") << "The SSH agent offers no key for this server";
    }
    attempt.described.push_back("agent (" + std::to_string(offered) + (offered == 1 ? " key)" : " keys)"));
    return attempt;
}

LoginAttempt logInWithKeyFiles(LIBSSH2_SESSION* session, const std::string& user, const std::vector<std::string>& files)
{
    LoginAttempt attempt;
    for (const std::string& file : files) {
        std::string key;
        if (!readWholeFile(file, key)) {
            RSYNC_LOG(LOG_INFO, "SSH_KEY_FILE") << "Skipping the key file '" << file << "': it cannot be read";
            continue;
        }
        if (keyNeedsPassphrase(key)) {
            RSYNC_LOG(LOG_INFO, "SSH_KEY_FILE")
                << "Skipping the key file '" << file << "': it needs a passphrase (an agent can hold it unlocked)";
            std::fill(key.begin(), key.end(), '\0');
            continue;
        }
        attempt.tried = true;
        attempt.described.push_back("key file " + file);
        const int result = libssh2_userauth_publickey_frommemory(
            session, user.c_str(), user.size(), nullptr, 0, key.data(), key.size(), "");
        std::fill(key.begin(), key.end(), '\0');
        if (result == 0) {
            attempt.loggedIn = true;
            break;
        }
        RSYNC_LOG(LOG_INFO, "SSH_KEY_FILE")
            << "The key file '" << file << "' was not accepted: " << lastErrorOf(session);
    }
    return attempt;
}

} // namespace rsync
