/*
 * Hands out one process-wide keychain; the Secret Service object is built on first use, even under
 * a replacement.
 */
#include "platform/keychain.h"

#include "platform/secret_service_keychain.h"

namespace {
KRKeychain* replacement = nullptr;
}

KRKeychain& KRKeychain::instance()
{
    static KRSecretServiceKeychain secretService;
    return replacement ? *replacement : secretService;
}

void KRKeychain::setInstance(KRKeychain* keychain)
{
    replacement = keychain;
}
