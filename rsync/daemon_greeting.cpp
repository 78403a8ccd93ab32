#include "rsync/daemon_greeting.h"

#include "rsync/digest.h"
#include "rsync/local_guard.h"
#include "rsync/log.h"

#include <algorithm>
#include <openssl/evp.h>
#include <string_view>

namespace rsync {

namespace {

constexpr int kHighestProtocol = 30;
constexpr int kLowestProtocol = 29;

// The daemon is not trusted: a line without an end, or a listing without an end, must not take
// all the memory there is. Real greeting lines are short and real listings a few kilobytes.
constexpr size_t kMaxLineLength = 64 * 1024;
constexpr size_t kMaxListingBytes = 4 * 1024 * 1024;

// How much of an unexpected line an error quotes.
constexpr size_t kQuotedLength = 200;

constexpr std::string_view kGreetingPrefix = "@RSYNCD: ";
constexpr std::string_view kAuthPrefix = "@RSYNCD: AUTHREQD ";
constexpr std::string_view kOkPrefix = "@RSYNCD: OK";
constexpr std::string_view kExitPrefix = "@RSYNCD: EXIT";
constexpr std::string_view kErrorPrefix = "@ERROR: ";

// One line as the stream's readLine reads it (up to "\n" or NUL, carriage returns dropped),
// refused once it grows past kMaxLineLength.
std::string readBoundedLine(Stream& stream)
{
    std::string line;
    for (;;) {
        char c = 0;
        stream.readAll(&c, 1);
        if (c == '\n' || c == '\0')
            return line;
        if (c == '\r')
            continue;
        if (line.size() >= kMaxLineLength)
            raise("RSYNCD_GREETING", LOG_FATAL,
                "The daemon sent a line longer than " + std::to_string(kMaxLineLength) + " bytes");
        line.push_back(c);
    }
}

// The decimal number at the start of `text`; no digits give 0. Saturates instead of
// overflowing: any version above ours means the same.
int leadingNumber(std::string_view text)
{
    constexpr int kCeiling = 1000000;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = std::min(kCeiling, value * 10 + (c - '0'));
    }
    return value;
}

// The terminator of one server argument: a line for protocol 29, a C string from 30 on.
char argumentTerminator(int protocol)
{
    return protocol < 30 ? '\n' : '\0';
}

void writeText(Stream& stream, const std::string& text)
{
    stream.writeAll(text.data(), static_cast<int>(text.size()));
}

} // namespace

std::vector<std::string> splitCommandLine(const std::string& command)
{
    std::vector<std::string> arguments;
    const size_t length = command.size();
    size_t i = 0;
    for (;;) {
        while (i < length && command[i] == ' ')
            ++i;
        if (i >= length)
            break;
        if (command[i] == '"') {
            const size_t closing = command.find('"', i + 1);
            if (closing != std::string::npos) {
                arguments.push_back(command.substr(i + 1, closing - i - 1));
                i = closing + 1;
                continue;
            }
        }
        size_t end = command.find(' ', i);
        if (end == std::string::npos)
            end = length;
        arguments.push_back(command.substr(i, end - i));
        i = end;
    }
    return arguments;
}

std::string daemonAuthResponse(int protocol, const std::string& password, const std::string& challenge)
{
    DigestContext context;
    unsigned char digest[16];
    digestInit(protocol, &context);
    // The daemon begins an MD4 log-in digest with its checksum seed, which is 0 for a log-in,
    // as four little-endian bytes; MD5 takes no seed. Without them an rsync 3.5 daemon refuses
    // every protocol-29 log-in as a password mismatch.
    if (protocol < 30) {
        static constexpr unsigned char kZeroSeed[4] = { 0, 0, 0, 0 };
        digestUpdate(protocol, &context, kZeroSeed, sizeof(kZeroSeed));
    }
    digestUpdate(protocol, &context, password.data(), password.size());
    digestUpdate(protocol, &context, challenge.data(), challenge.size());
    digestFinal(protocol, &context, digest);

    // 16 bytes encode to 22 characters and "==".
    unsigned char encoded[4 * ((sizeof(digest) + 2) / 3) + 1];
    const int encodedLength = EVP_EncodeBlock(encoded, digest, sizeof(digest));
    std::string response(reinterpret_cast<const char*>(encoded), static_cast<size_t>(encodedLength));
    while (!response.empty() && response.back() == '=')
        response.pop_back();
    return response;
}

void daemonGreeting(Stream& stream, const char* command, int* protocol, std::vector<std::string>* lines)
{
    std::string user;
    std::string password;
    std::string module;
    stream.transport()->getConnectInfo(user, password, module);

    // We never speak a version we do not implement, and never answer with one we did not offer.
    const int offered = std::min(*protocol, kHighestProtocol);
    if (offered < kLowestProtocol)
        raise("RSYNCD_PROTOCOL", LOG_FATAL, "Incompatible protocol " + std::to_string(offered));

    writeText(stream, std::string(kGreetingPrefix) + std::to_string(offered) + ".0\n");
    writeText(stream, module + "\n");

    const std::string greeting = readBoundedLine(stream);
    const int daemonVersion = greeting.starts_with(kGreetingPrefix)
        ? leadingNumber(std::string_view(greeting).substr(kGreetingPrefix.size()))
        : 0;
    if (daemonVersion <= 0)
        raise("RSYNCD_GREETING", LOG_FATAL,
            "Greeting not received from the daemon: it sent '" + escapeName(greeting.substr(0, kQuotedLength))
                + "'; check that the server and port are those of an rsync daemon");
    if (daemonVersion < kLowestProtocol)
        raise("RSYNCD_PROTOCOL", LOG_FATAL,
            "Incompatible protocol " + std::to_string(daemonVersion)
                + ": the daemon needs rsync 2.6.4 or later (protocol 29) on the server");
    const int agreed = std::min(offered, daemonVersion);
    *protocol = agreed;

    size_t listingBytes = 0;
    for (;;) {
        std::string line = readBoundedLine(stream);
        if (line.starts_with(kAuthPrefix)) {
            const std::string challenge = line.substr(kAuthPrefix.size());
            writeText(stream, user + " " + daemonAuthResponse(agreed, password, challenge) + "\n");
        } else if (line.starts_with(kOkPrefix)) {
            stream.forgetServerWords();
            const std::vector<std::string> arguments = splitCommandLine(command != nullptr ? command : "");
            const char terminator = argumentTerminator(agreed);
            std::string payload;
            bool pathsFollow = false;
            for (size_t i = 1; i < arguments.size(); ++i) {
                if (pathsFollow) {
                    // The daemon takes each path as "<module>/<path>" and cuts the module's name
                    // off its front: a bare "backup" in module "b" would become "ackup". The
                    // module's top folder is "<module>/".
                    payload += module + "/" + arguments[i];
                } else {
                    payload += arguments[i];
                    // The options end at the first lone ".", the paths follow it.
                    pathsFollow = arguments[i] == ".";
                }
                payload += terminator;
            }
            payload += terminator;
            writeText(stream, payload);
            return;
        } else if (line.starts_with(kErrorPrefix)) {
            // The daemon's words; a refused log-in gets what to check.
            const std::string reason = line.substr(kErrorPrefix.size());
            raise("RSYNCD_ERROR", LOG_FATAL,
                "Failed to establish the connection: " + escapeName(reason)
                    + (reason.starts_with("auth failed") ? "; check the user name and the password" : ""));
        } else if (line.starts_with(kExitPrefix)) {
            return;
        } else if (lines == nullptr) {
            // A message of the day, or the daemon's own words before it ends the session.
            stream.rememberServerWords(line.substr(0, kQuotedLength));
        } else {
            listingBytes += line.size() + 1;
            if (listingBytes > kMaxListingBytes)
                raise("RSYNCD_GREETING", LOG_FATAL,
                    "The daemon's listing is longer than " + std::to_string(kMaxListingBytes) + " bytes");
            lines->push_back(std::move(line));
        }
    }
}

} // namespace rsync
