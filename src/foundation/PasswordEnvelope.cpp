/*
 * Seals bytes under a password as a version byte, the iteration count in 4 big-endian bytes, a
 * 16-byte salt, a 16-byte IV, the AES-CBC ciphertext, and a 32-byte HMAC-SHA256 tag over
 * everything before it. Both keys come from one 64-byte PBKDF2-SHA256 output. open checks the
 * shape, version and count, derives the keys, verifies the tag and only then decrypts.
 */
#include "foundation/PasswordEnvelope.h"

#include "foundation/Crypto.h"

#include <QtEndian>

#include <openssl/crypto.h>

namespace tarnel {
namespace {

// Version, count, salt and IV take 1 + 4 + 16 + 16 = 37 bytes, so the salt starts at 5 and the IV
// at 21.
constexpr int kHeaderSize = 1 + 4 + 16 + 16;
constexpr int kTagSize = 32;
constexpr int kSaltOffset = 5;
constexpr int kIvOffset = 21;

struct Keys {
    QByteArray cipher;
    QByteArray mac;
    // Wipes both keys when the enclosing call returns, on every path.
    ~Keys()
    {
        OPENSSL_cleanse(cipher.data(), size_t(cipher.size()));
        OPENSSL_cleanse(mac.data(), size_t(mac.size()));
    }
};

bool deriveKeys(const QString &password, const QByteArray &salt, int iterations, Keys *keys)
{
    QByteArray material = crypto::pbkdf2Sha256(password.toUtf8(), salt, iterations, 64);
    if (material.size() != 64)
        return false;
    // The first 32 bytes are the AES key and the last 32 the HMAC key.
    keys->cipher = material.left(32);
    keys->mac = material.mid(32);
    OPENSSL_cleanse(material.data(), size_t(material.size()));
    return true;
}

} // namespace

std::optional<QByteArray> PasswordEnvelope::seal(const QByteArray &plain, const QString &password, int iterations)
{
    if (iterations < kMinIterations || iterations > kMaxIterations)
        return std::nullopt;
    const QByteArray salt = crypto::randomBytes(16);
    const QByteArray iv = crypto::randomBytes(16);
    if (salt.size() != 16 || iv.size() != 16)
        return std::nullopt;
    Keys keys;
    if (!deriveKeys(password, salt, iterations, &keys))
        return std::nullopt;
    const auto body = crypto::aesCbc(crypto::Direction::Encrypt, keys.cipher, iv, plain);
    if (!body)
        return std::nullopt;

    QByteArray out;
    out.reserve(kHeaderSize + body->size() + kTagSize);
    out.append(char(kVersion));
    char count[4];
    qToBigEndian<quint32>(quint32(iterations), count);
    out.append(count, 4);
    out.append(salt);
    out.append(iv);
    out.append(*body);
    // The tag covers the header and the ciphertext, so a changed iteration count, salt or IV fails
    // open's check.
    const QByteArray tag = crypto::hmacSha256(keys.mac, out);
    if (tag.size() != kTagSize)
        return std::nullopt;
    out.append(tag);
    return out;
}

std::optional<QByteArray> PasswordEnvelope::open(const QByteArray &envelope, const QString &password)
{
    // Everything about the shape is checked before any key is derived, so junk costs nothing.
    const qsizetype bodySize = envelope.size() - kHeaderSize - kTagSize;
    // For example, an 85-byte envelope leaves 85 - 37 - 32 = 16 body bytes, one AES block;
    // anything shorter or not a multiple of 16 is refused.
    if (bodySize < 16 || bodySize % 16 != 0)
        return std::nullopt;
    if (quint8(envelope.at(0)) != kVersion)
        return std::nullopt;
    const quint32 iterations = qFromBigEndian<quint32>(envelope.constData() + 1);
    if (iterations < quint32(kMinIterations) || iterations > quint32(kMaxIterations))
        return std::nullopt;

    Keys keys;
    if (!deriveKeys(password, envelope.mid(kSaltOffset, 16), int(iterations), &keys))
        return std::nullopt;
    const QByteArray signedPart = envelope.left(envelope.size() - kTagSize);
    const QByteArray tag = crypto::hmacSha256(keys.mac, signedPart);
    // The tags are compared in constant time, and decryption runs only when they match.
    if (!crypto::constantTimeEquals(tag, envelope.right(kTagSize)))
        return std::nullopt;
    return crypto::aesCbc(crypto::Direction::Decrypt, keys.cipher, envelope.mid(kIvOffset, 16),
                          envelope.mid(kHeaderSize, bodySize));
}

std::optional<QByteArray> PasswordEnvelope::sealString(const QString &plain, const QString &password)
{
    // Seals with seal's default iteration count.
    return seal(plain.toUtf8(), password);
}

std::optional<QString> PasswordEnvelope::openString(const QByteArray &envelope, const QString &password)
{
    const auto bytes = open(envelope, password);
    if (!bytes)
        return std::nullopt;
    // The answer is whatever crypto::strictUtf8 makes of the decrypted bytes.
    return crypto::strictUtf8(*bytes);
}

} // namespace tarnel
