// A keychain in memory for tests that are about the settings store, not the secret store.
#pragma once

#include "platform/keychain.h"

#include <map>
#include <utility>

class MemoryKeychain : public KRKeychain {
public:
    std::optional<QString> getPassword(const QString& account, const QString& service, QString* error) override
    {
        if (error)
            error->clear();
        const auto item = items.find({ service, account });
        if (item == items.end())
            return std::nullopt;
        return item->second;
    }

    bool storePassword(const QString& account, const QString& password, const QString& service, QString*) override
    {
        items[{ service, account }] = password;
        return true;
    }

    // (service, account) -> secret
    std::map<std::pair<QString, QString>, QString> items;
};
