// Whether a pasted private key can be used to log in, checked before it is stored. The text and
// the pass phrase are never logged or kept.
//
// PEM keys ("BEGIN RSA/DSA/EC PRIVATE KEY") are read with OpenSSL's PEM reader, the pass phrase
// decrypting an encrypted one. OpenSSH keys ("BEGIN OPENSSH PRIVATE KEY", what ssh-keygen writes
// by default) are parsed here: an encrypted one is decrypted (bcrypt key derivation, AES in CTR or
// CBC mode) and its two check numbers compared, which tells a wrong pass phrase from a damaged
// key. OpenSSH keys of type ed25519, ECDSA and RSA are accepted.
#pragma once

#include <QByteArray>
#include <QString>

class KRPrivateKeyCheck {
public:
    KRPrivateKeyCheck() = delete;

    enum class Outcome {
        Accepted,
        // No marker of a key kind that is accepted.
        NotAKey,
        // A PEM RSA, DSA or EC key that OpenSSL could not read with the pass phrase.
        PemUnreadable,
        // An OpenSSH key whose structure is broken, or of a kind or cipher that is not accepted.
        OpenSSHMalformed,
        // An OpenSSH key that is intact but does not decrypt with the pass phrase.
        WrongPassphrase,
    };
    struct Result {
        Outcome outcome;
        // The text for the user when the key is refused; empty when accepted.
        QString refusal;
    };

    static Result check(const QByteArray& keyText, const QByteArray& passphrase);

    // Whether the key is kept encrypted, so that reading it needs a pass phrase: a PEM key with
    // an "ENCRYPTED" Proc-Type header, or an OpenSSH key with a cipher other than "none". False
    // for text that is no key of these kinds.
    static bool isEncrypted(const QByteArray& keyText);

    // The OpenSSH key derivation: `length` bytes from the pass phrase and salt in `rounds` rounds.
    // Empty when the cipher underneath fails its own check.
    static QByteArray bcryptPbkdf(const QByteArray& passphrase, const QByteArray& salt, int length, unsigned rounds);
};
