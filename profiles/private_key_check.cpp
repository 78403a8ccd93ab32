#define OPENSSL_SUPPRESS_DEPRECATED
#include "profiles/private_key_check.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/blowfish.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <optional>
#include <vector>

namespace {

// ---- Blowfish with the "expensive" key schedule of bcrypt, on OpenSSL's cipher rounds ----

// The initial Blowfish state is the fractional part of pi in hexadecimal: 18 words of P, then
// the four S-boxes. It is computed once with big-number arithmetic (Machin's formula) and checked
// against OpenSSL's own key schedule before use.
std::optional<BF_KEY> computePiState()
{
    constexpr int words = 18 + 4 * 256;
    constexpr int guardWords = 4;
    constexpr int bits = 32 * (words + guardWords);
    auto arctanInverse = [](BN_ULONG x) -> BIGNUM* {
        BIGNUM* sum = BN_new();
        BIGNUM* term = BN_new();
        BIGNUM* part = BN_new();
        BN_one(term);
        BN_lshift(term, term, bits);
        BN_div_word(term, x);
        BN_copy(sum, term);
        const BN_ULONG x2 = x * x;
        for (BN_ULONG k = 1;; ++k) {
            BN_div_word(term, x2);
            if (BN_is_zero(term))
                break;
            BN_copy(part, term);
            BN_div_word(part, 2 * k + 1);
            if (k % 2)
                BN_sub(sum, sum, part);
            else
                BN_add(sum, sum, part);
        }
        BN_free(term);
        BN_free(part);
        return sum;
    };
    BIGNUM* a = arctanInverse(5);
    BIGNUM* b = arctanInverse(239);
    BN_mul_word(a, 16);
    BN_mul_word(b, 4);
    BN_sub(a, a, b);
    BN_rshift(a, a, 32 * guardWords);
    BN_mask_bits(a, 32 * words);
    std::vector<unsigned char> bytes(4 * words);
    const bool ok = BN_bn2binpad(a, bytes.data(), int(bytes.size())) == int(bytes.size());
    BN_free(a);
    BN_free(b);
    if (!ok)
        return std::nullopt;
    auto wordAt = [&bytes](int i) {
        return static_cast<BF_LONG>(bytes[4 * i]) << 24 | static_cast<BF_LONG>(bytes[4 * i + 1]) << 16
            | static_cast<BF_LONG>(bytes[4 * i + 2]) << 8 | static_cast<BF_LONG>(bytes[4 * i + 3]);
    };
    BF_KEY state;
    for (int i = 0; i < 18; ++i)
        state.P[i] = wordAt(i);
    for (int i = 0; i < 4 * 256; ++i)
        state.S[i] = wordAt(18 + i);
    return state;
}

BF_LONG streamWord(const unsigned char* data, size_t length, size_t& position)
{
    BF_LONG word = 0;
    for (int i = 0; i < 4; ++i) {
        if (position >= length)
            position = 0;
        word = word << 8 | data[position++];
    }
    return word;
}

// The Blowfish key schedule from the current state: the key is mixed into P, then P and the
// S-boxes are replaced by a chain of encryptions, each block first mixed with the next words of
// `salt` when one is given.
void expandState(
    BF_KEY& state, const unsigned char* salt, size_t saltLength, const unsigned char* key, size_t keyLength)
{
    size_t position = 0;
    for (BF_LONG& word : state.P)
        word ^= streamWord(key, keyLength, position);
    position = 0;
    BF_LONG block[2] = { 0, 0 };
    auto next = [&](BF_LONG* out) {
        if (salt) {
            block[0] ^= streamWord(salt, saltLength, position);
            block[1] ^= streamWord(salt, saltLength, position);
        }
        BF_encrypt(block, &state);
        out[0] = block[0];
        out[1] = block[1];
    };
    for (int i = 0; i < 18; i += 2)
        next(&state.P[i]);
    for (int i = 0; i < 4 * 256; i += 2)
        next(&state.S[i]);
}

const BF_KEY* piState()
{
    static std::optional<BF_KEY> state;
    static std::once_flag once;
    std::call_once(once, [] {
        std::optional<BF_KEY> computed = computePiState();
        if (!computed)
            return;
        // The plain key schedule from the computed state must agree with OpenSSL's.
        const unsigned char probe[] = "pi check";
        BF_KEY ours = *computed;
        expandState(ours, nullptr, 0, probe, sizeof probe - 1);
        BF_KEY theirs;
        BF_set_key(&theirs, sizeof probe - 1, probe);
        if (std::memcmp(&ours, &theirs, sizeof ours) == 0)
            state = computed;
    });
    return state ? &*state : nullptr;
}

void bcryptHash(const BF_KEY& initial, const unsigned char* sha2pass, const unsigned char* sha2salt, unsigned char* out)
{
    BF_KEY state = initial;
    expandState(state, sha2salt, 64, sha2pass, 64);
    for (int i = 0; i < 64; ++i) {
        expandState(state, nullptr, 0, sha2salt, 64);
        expandState(state, nullptr, 0, sha2pass, 64);
    }
    static const unsigned char magic[] = "OxychromaticBlowfishSwatDynamite";
    BF_LONG data[8];
    size_t position = 0;
    for (BF_LONG& word : data)
        word = streamWord(magic, 32, position);
    for (int i = 0; i < 64; ++i) {
        for (int j = 0; j < 8; j += 2)
            BF_encrypt(&data[j], &state);
    }
    for (int i = 0; i < 8; ++i) {
        out[4 * i + 3] = (data[i] >> 24) & 0xff;
        out[4 * i + 2] = (data[i] >> 16) & 0xff;
        out[4 * i + 1] = (data[i] >> 8) & 0xff;
        out[4 * i + 0] = data[i] & 0xff;
    }
    OPENSSL_cleanse(&state, sizeof state);
}

// ---- the OpenSSH private key container ----

class Reader {
public:
    explicit Reader(const QByteArray& data)
        : data(data)
    {
    }
    std::optional<uint32_t> u32()
    {
        if (data.size() - position < 4)
            return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + position);
        position += 4;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }
    std::optional<QByteArray> string()
    {
        const std::optional<uint32_t> length = u32();
        if (!length || *length > uint32_t(data.size() - position))
            return std::nullopt;
        QByteArray value = data.mid(position, qsizetype(*length));
        position += qsizetype(*length);
        return value;
    }
    bool atEnd() const { return position == data.size(); }

private:
    const QByteArray& data;
    qsizetype position = 0;
};

std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> bignum(const std::optional<QByteArray>& bytes)
{
    if (!bytes)
        return { nullptr, BN_clear_free };
    return { BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->constData()), int(bytes->size()), nullptr),
        BN_clear_free };
}

// Whether the secret key that follows the type in `secret` belongs to the public key: a key
// damaged in its secret part decrypts with the right check numbers but would not log in.
bool keyPartsAgree(const QByteArray& type, Reader& secret, const QByteArray& publicBlob)
{
    if (type == "ssh-ed25519") {
        const auto publicKey = secret.string();
        const auto privateKey = secret.string();
        if (!publicKey || !privateKey || publicKey->size() != 32 || privateKey->size() != 64
            || !publicBlob.endsWith(*publicKey) || !privateKey->endsWith(*publicKey))
            return false;
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            EVP_PKEY_new_raw_private_key(
                EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey->constData()), 32),
            EVP_PKEY_free);
        unsigned char derived[32];
        size_t length = sizeof derived;
        return key && EVP_PKEY_get_raw_public_key(key.get(), derived, &length) == 1 && length == 32
            && std::memcmp(derived, publicKey->constData(), 32) == 0;
    }
    if (type == "ssh-rsa") {
        const auto n = bignum(secret.string());
        const auto e = bignum(secret.string());
        const auto d = bignum(secret.string());
        const auto iqmp = bignum(secret.string());
        const auto p = bignum(secret.string());
        const auto q = bignum(secret.string());
        if (!n || !e || !d || !iqmp || !p || !q)
            return false;
        std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
        std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> product(BN_new(), BN_clear_free);
        return context && product && BN_mul(product.get(), p.get(), q.get(), context.get()) == 1
            && BN_cmp(product.get(), n.get()) == 0;
    }
    // ECDSA: the secret scalar times the generator is the public point.
    const auto curve = secret.string();
    const auto point = secret.string();
    const auto scalar = bignum(secret.string());
    if (!curve || !point || !scalar || !publicBlob.endsWith(*point))
        return false;
    int nid = NID_undef;
    if (*curve == "nistp256")
        nid = NID_X9_62_prime256v1;
    else if (*curve == "nistp384")
        nid = NID_secp384r1;
    else if (*curve == "nistp521")
        nid = NID_secp521r1;
    if (nid == NID_undef || !type.endsWith(*curve))
        return false;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    if (!group)
        return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> expected(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> derived(EC_POINT_new(group.get()), EC_POINT_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
    return expected && derived && context
        && EC_POINT_oct2point(group.get(), expected.get(), reinterpret_cast<const unsigned char*>(point->constData()),
               size_t(point->size()), context.get())
        == 1
        && EC_POINT_mul(group.get(), derived.get(), scalar.get(), nullptr, nullptr, context.get()) == 1
        && EC_POINT_cmp(group.get(), derived.get(), expected.get(), context.get()) == 0;
}

struct Cipher {
    const char* name;
    const EVP_CIPHER* (*make)();
    int keyLength;
    int ivLength;
};

const Cipher ciphers[] = {
    { "aes128-ctr", EVP_aes_128_ctr, 16, 16 },
    { "aes192-ctr", EVP_aes_192_ctr, 24, 16 },
    { "aes256-ctr", EVP_aes_256_ctr, 32, 16 },
    { "aes128-cbc", EVP_aes_128_cbc, 16, 16 },
    { "aes192-cbc", EVP_aes_192_cbc, 24, 16 },
    { "aes256-cbc", EVP_aes_256_cbc, 32, 16 },
};

bool isAcceptedOpenSSHType(const QByteArray& type)
{
    return type == "ssh-ed25519" || type == "ssh-rsa" || type == "ecdsa-sha2-nistp256" || type == "ecdsa-sha2-nistp384"
        || type == "ecdsa-sha2-nistp521";
}

const QString acceptedKinds
    = QStringLiteral("Accepted are PEM RSA, DSA and EC keys and OpenSSH ed25519, ECDSA and RSA keys.");

KRPrivateKeyCheck::Result malformedOpenSSH()
{
    return { KRPrivateKeyCheck::Outcome::OpenSSHMalformed,
        QStringLiteral("That does not look like a valid OpenSSH private key file.  ") + acceptedKinds };
}

KRPrivateKeyCheck::Result checkOpenSSH(const QByteArray& text, const QByteArray& passphrase)
{
    static const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    static const QByteArray end = "-----END OPENSSH PRIVATE KEY-----";
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(end, from);
    if (from < 0 || to < 0)
        return malformedOpenSSH();
    QByteArray encoded = text.mid(from + begin.size(), to - from - begin.size());
    encoded = encoded.simplified().replace(' ', QByteArray());
    const QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    static const QByteArray magic("openssh-key-v1\0", 15);
    if (!decoded || !decoded.decoded.startsWith(magic))
        return malformedOpenSSH();
    const QByteArray body = decoded.decoded.mid(magic.size());
    Reader reader(body);
    const auto cipherName = reader.string();
    const auto kdfName = reader.string();
    const auto kdfOptions = reader.string();
    const auto count = reader.u32();
    if (!cipherName || !kdfName || !kdfOptions || !count || *count != 1)
        return malformedOpenSSH();
    const auto publicKey = reader.string();
    const auto sealed = reader.string();
    if (!publicKey || !sealed || !reader.atEnd())
        return malformedOpenSSH();

    QByteArray plain;
    if (*cipherName == "none") {
        if (*kdfName != "none")
            return malformedOpenSSH();
        plain = *sealed;
    } else {
        const Cipher* cipher = nullptr;
        for (const Cipher& candidate : ciphers) {
            if (*cipherName == candidate.name)
                cipher = &candidate;
        }
        if (!cipher || *kdfName != "bcrypt")
            return malformedOpenSSH();
        const QByteArray& options = *kdfOptions;
        Reader optionReader(options);
        const auto salt = optionReader.string();
        const auto rounds = optionReader.u32();
        if (!salt || !rounds || *rounds == 0 || *rounds > 1000 || sealed->size() % 16 != 0)
            return malformedOpenSSH();
        QByteArray keyAndIV
            = KRPrivateKeyCheck::bcryptPbkdf(passphrase, *salt, cipher->keyLength + cipher->ivLength, *rounds);
        if (keyAndIV.isEmpty())
            return malformedOpenSSH();
        plain.resize(sealed->size() + 32);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
            EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int written = 0;
        int finalWritten = 0;
        const auto* keyBytes = reinterpret_cast<const unsigned char*>(keyAndIV.constData());
        const bool decrypted = context
            && EVP_DecryptInit_ex(context.get(), cipher->make(), nullptr, keyBytes, keyBytes + cipher->keyLength) == 1
            && EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1
            && EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &written,
                   reinterpret_cast<const unsigned char*>(sealed->constData()), int(sealed->size()))
                == 1
            && EVP_DecryptFinal_ex(
                   context.get(), reinterpret_cast<unsigned char*>(plain.data()) + written, &finalWritten)
                == 1;
        OPENSSL_cleanse(keyAndIV.data(), size_t(keyAndIV.size()));
        if (!decrypted)
            return malformedOpenSSH();
        plain.resize(written + finalWritten);
    }

    Reader secret(plain);
    const auto check1 = secret.u32();
    const auto check2 = secret.u32();
    const auto type = secret.string();
    struct Wipe {
        QByteArray& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
    } wipe { plain };
    if (!check1 || !check2)
        return malformedOpenSSH();
    if (*check1 != *check2) {
        if (*cipherName == "none")
            return malformedOpenSSH();
        return { KRPrivateKeyCheck::Outcome::WrongPassphrase,
            QStringLiteral("The passphrase does not unlock this OpenSSH private key.  Enter the key's passphrase in "
                           "the password input for the key to be loaded correctly.") };
    }
    Reader publicReader(*publicKey);
    const auto publicType = publicReader.string();
    if (!type || !publicType || *type != *publicType || !isAcceptedOpenSSHType(*type)
        || !keyPartsAgree(*type, secret, *publicKey))
        return malformedOpenSSH();
    return { KRPrivateKeyCheck::Outcome::Accepted, QString() };
}

int passphraseCallback(char* buffer, int size, int, void* userData)
{
    const auto* passphrase = static_cast<const QByteArray*>(userData);
    if (size <= 0)
        return 0;
    const int count = std::min<int>(size - 1, int(passphrase->size()));
    std::memcpy(buffer, passphrase->constData(), size_t(count));
    buffer[count] = '\0';
    return count;
}

bool readsAsPem(const QByteArray& text, const QByteArray& passphrase, int expectedType)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.constData(), int(text.size())), BIO_free);
    if (!bio)
        return false;
    EVP_PKEY* key
        = PEM_read_bio_PrivateKey(bio.get(), nullptr, passphraseCallback, const_cast<QByteArray*>(&passphrase));
    const bool ok = key != nullptr && EVP_PKEY_get_base_id(key) == expectedType;
    EVP_PKEY_free(key);
    return ok;
}

QString pemRefusal(const char* kind)
{
    return QStringLiteral("That does not look like a valid %1 private key file.  If the private key was generated "
                          "with a passphrase, the passphrase must be entered in the password input for the key to "
                          "be loaded correctly.")
        .arg(QLatin1String(kind));
}

} // namespace

QByteArray KRPrivateKeyCheck::bcryptPbkdf(
    const QByteArray& passphrase, const QByteArray& salt, int length, unsigned rounds)
{
    const BF_KEY* initial = piState();
    if (!initial || length <= 0 || length > 1024 || rounds == 0)
        return {};
    unsigned char sha2pass[64];
    SHA512(reinterpret_cast<const unsigned char*>(passphrase.constData()), size_t(passphrase.size()), sha2pass);
    const int stride = (length + 31) / 32;
    const int amount = (length + stride - 1) / stride;
    QByteArray key(length, '\0');
    int remaining = length;
    for (uint32_t count = 1; remaining > 0; ++count) {
        QByteArray countSalt = salt;
        countSalt.append(char(count >> 24)).append(char(count >> 16)).append(char(count >> 8)).append(char(count));
        unsigned char sha2salt[64];
        SHA512(reinterpret_cast<const unsigned char*>(countSalt.constData()), size_t(countSalt.size()), sha2salt);
        unsigned char round[32];
        unsigned char out[32];
        bcryptHash(*initial, sha2pass, sha2salt, round);
        std::memcpy(out, round, sizeof out);
        for (unsigned r = 1; r < rounds; ++r) {
            SHA512(round, sizeof round, sha2salt);
            bcryptHash(*initial, sha2pass, sha2salt, round);
            for (int i = 0; i < 32; ++i)
                out[i] ^= round[i];
        }
        const int take = std::min(amount, remaining);
        int i = 0;
        for (; i < take; ++i) {
            const int destination = i * stride + int(count - 1);
            if (destination >= length)
                break;
            key[destination] = char(out[i]);
        }
        remaining -= i;
        OPENSSL_cleanse(out, sizeof out);
        OPENSSL_cleanse(round, sizeof round);
    }
    OPENSSL_cleanse(sha2pass, sizeof sha2pass);
    return key;
}

bool KRPrivateKeyCheck::isEncrypted(const QByteArray& keyText)
{
    if (keyText.contains("BEGIN RSA PRIVATE KEY") || keyText.contains("BEGIN DSA PRIVATE KEY")
        || keyText.contains("BEGIN EC PRIVATE KEY"))
        return keyText.contains("Proc-Type: 4,ENCRYPTED");
    static const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    static const QByteArray end = "-----END OPENSSH PRIVATE KEY-----";
    const qsizetype from = keyText.indexOf(begin);
    const qsizetype to = keyText.indexOf(end, from);
    if (from < 0 || to < 0)
        return false;
    const QByteArray encoded
        = keyText.mid(from + begin.size(), to - from - begin.size()).simplified().replace(' ', QByteArray());
    const QByteArray::FromBase64Result decoded
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    static const QByteArray magic("openssh-key-v1\0", 15);
    if (!decoded || !decoded.decoded.startsWith(magic))
        return false;
    const QByteArray body = decoded.decoded.mid(magic.size());
    Reader reader(body);
    const auto cipherName = reader.string();
    return cipherName && *cipherName != "none";
}

KRPrivateKeyCheck::Result KRPrivateKeyCheck::check(const QByteArray& keyText, const QByteArray& passphrase)
{
    if (keyText.contains("BEGIN RSA PRIVATE KEY")) {
        if (readsAsPem(keyText, passphrase, EVP_PKEY_RSA))
            return { Outcome::Accepted, QString() };
        return { Outcome::PemUnreadable, pemRefusal("RSA") };
    }
    if (keyText.contains("BEGIN DSA PRIVATE KEY")) {
        if (readsAsPem(keyText, passphrase, EVP_PKEY_DSA))
            return { Outcome::Accepted, QString() };
        return { Outcome::PemUnreadable, pemRefusal("DSA") };
    }
    if (keyText.contains("BEGIN EC PRIVATE KEY")) {
        if (readsAsPem(keyText, passphrase, EVP_PKEY_EC))
            return { Outcome::Accepted, QString() };
        return { Outcome::PemUnreadable, pemRefusal("EC") };
    }
    if (keyText.contains("BEGIN OPENSSH PRIVATE KEY"))
        return checkOpenSSH(keyText, passphrase);
    return { Outcome::NotAKey, QStringLiteral("That is definitely not a valid private key file.  ") + acceptedKinds };
}
