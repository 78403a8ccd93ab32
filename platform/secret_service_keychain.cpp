/*
 * Looks up and stores passwords through libsecret's blocking calls. Both methods keep their UTF-8
 * buffers alive until the call returns, and pass the same schema and attribute pair, so that a
 * lookup finds what a store wrote. Each then takes ownership of the GError that libsecret may hand
 * back.
 */
#include "platform/secret_service_keychain.h"

#include <libsecret/secret.h>
#include <memory>

namespace {

const SecretSchema* schema()
{
    static const SecretSchema instance = [] {
        // Zero-initialised, so the attribute entry after "account" has a null name, which ends the
        // list.
        SecretSchema s {};
        s.name = "org.kestrune.Password";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPointer = std::unique_ptr<GError, ErrorDeleter>;

struct SecretDeleter {
    // Overwrites the secret before freeing it.
    void operator()(gchar* secret) const { secret_password_free(secret); }
};

// `error` must not be null; `out` may be.
void describe(const GError* error, QString* out)
{
    if (out)
        *out = QString::fromUtf8(error->message);
}

} // namespace

std::optional<QString> KRSecretServiceKeychain::getPassword(
    const QString& account, const QString& service, QString* error)
{
    if (error)
        error->clear();
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    GError* raw = nullptr;
    std::unique_ptr<gchar, SecretDeleter> secret(secret_password_lookup_sync(
        schema(), nullptr, &raw, "service", serviceText.constData(), "account", accountText.constData(), nullptr));
    // Takes ownership only after the call has filled `raw`; built earlier, it would hold null.
    const ErrorPointer failure(raw);
    if (failure) {
        describe(failure.get(), error);
        return std::nullopt;
    }
    // Neither an error nor a secret means that no item matched: `*error` stays as cleared above.
    if (!secret)
        return std::nullopt;
    return QString::fromUtf8(secret.get());
}

bool KRSecretServiceKeychain::storePassword(
    const QString& account, const QString& password, const QString& service, QString* error)
{
    if (error)
        error->clear();
    const QByteArray serviceText = service.toUtf8();
    const QByteArray accountText = account.toUtf8();
    const QByteArray label = serviceText + ' ' + accountText;
    QByteArray secret = password.toUtf8();
    GError* raw = nullptr;
    // libsecret replaces the secret of an item whose attributes match.
    const bool stored
        = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(),
            nullptr, &raw, "service", serviceText.constData(), "account", accountText.constData(), nullptr);
    // Done before the result is looked at, so the UTF-8 copy is overwritten on failure too.
    secret.fill('\0');
    const ErrorPointer failure(raw);
    // A false result may come without a GError, so `failure` is tested before its message is read.
    if (failure || !stored) {
        if (failure)
            describe(failure.get(), error);
        else if (error)
            *error = QStringLiteral("The secret store did not keep the item");
        return false;
    }
    return true;
}
