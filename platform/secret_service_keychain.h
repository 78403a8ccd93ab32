// The keychain on the freedesktop Secret Service (gnome-keyring, KWallet), through libsecret.
//
// Items carry the attributes "service" and "account" and live in the default collection. An
// unreachable or locked store is an ordinary failure: none and an error text, never a crash.
#pragma once

#include "platform/keychain.h"

class KRSecretServiceKeychain : public KRKeychain {
public:
    std::optional<QString> getPassword(const QString& account, const QString& service, QString* error) override;
    bool storePassword(
        const QString& account, const QString& password, const QString& service, QString* error) override;
};
