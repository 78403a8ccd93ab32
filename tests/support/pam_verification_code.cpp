// A PAM module for the test SSH server's second log-in question: it asks "Verification code: "
// (shown while typed, as one-time codes are) and succeeds when the answer is its argument
// "code=VALUE". sshd loads it in a PAM stack of the test's own (see SshServerOptions).
//
// The few PAM declarations it needs are written out here; the functions come from the libpam
// that sshd has loaded.
#include <cstdlib>
#include <cstring>

extern "C" {

struct pam_handle;
int pam_prompt(pam_handle* handle, int style, char** response, const char* format, ...);

int pam_sm_authenticate(pam_handle* handle, int flags, int argc, const char** argv);
int pam_sm_setcred(pam_handle* handle, int flags, int argc, const char** argv);
}

namespace {

constexpr int kSuccess = 0;
constexpr int kAuthError = 7;
constexpr int kPromptEchoOn = 2;

} // namespace

int pam_sm_authenticate(pam_handle* handle, int, int argc, const char** argv)
{
    const char* code = nullptr;
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "code=", 5) == 0)
            code = argv[i] + 5;
    char* answer = nullptr;
    if (code == nullptr || pam_prompt(handle, kPromptEchoOn, &answer, "Verification code: ") != kSuccess
        || answer == nullptr)
        return kAuthError;
    const bool right = std::strcmp(answer, code) == 0;
    std::free(answer);
    return right ? kSuccess : kAuthError;
}

int pam_sm_setcred(pam_handle*, int, int, const char**)
{
    return kSuccess;
}
