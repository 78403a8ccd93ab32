// The keychain: secrets kept by the desktop's secret store, each named by an account and a
// service, with the secret as UTF-8 text.
//
// instance() is the Secret Service (secret_service_keychain.h) unless a test has put another
// keychain in place. The calls may block on D-Bus for as long as the secret store takes to answer;
// they may be made from any thread. No error text ever contains a secret.
#pragma once

#include <QString>
#include <optional>

class KRKeychain {
public:
    virtual ~KRKeychain() = default;

    // The secret of the item. A missing item gives none and leaves `*error` empty; any other
    // failure gives none and a description in `*error`.
    virtual std::optional<QString> getPassword(const QString& account, const QString& service, QString* error) = 0;
    // Stores `password` as the item's secret, replacing the secret of an existing item.
    virtual bool storePassword(const QString& account, const QString& password, const QString& service, QString* error)
        = 0;

    static KRKeychain& instance();
    // Puts `keychain` in place of the Secret Service; nullptr puts the Secret Service back. Not
    // owned: it must outlive every use. Call before other threads use the keychain.
    static void setInstance(KRKeychain* keychain);
};
