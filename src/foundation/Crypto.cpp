/*
 * Wraps OpenSSL for digests, HMAC, PBKDF2, random bytes, constant-time comparison, strict Base64
 * decoding, AES-CBC and strict UTF-8 decoding. Each function builds its result in a local buffer
 * and returns empty or absent when an OpenSSL call reports failure. The MD5 text helpers at the
 * end chain md5() into hex().
 */
#include "foundation/Crypto.h"

#include <QStringDecoder>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace tarnel::crypto {
namespace {

QByteArray digest(const EVP_MD *md, const QByteArray &bytes)
{
    // EVP_MAX_MD_SIZE fits any digest; len then tells how many bytes this one wrote, 16 for MD5.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.constData(), size_t(bytes.size()), out, &len, md, nullptr) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

// Maps the key length in bytes to the AES variant; any other length yields null, which aesCbc()
// turns into an absent result.
const EVP_CIPHER *aesCbcCipher(qsizetype keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// Lets unique_ptr free the cipher context on every return path of aesCbc().
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

} // namespace

QByteArray md5(const QByteArray &bytes) { return digest(EVP_md5(), bytes); }

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() needs a non-null key pointer even for an empty key.
    static const char empty = 0;
    const void *k = key.isEmpty() ? static_cast<const void *>(&empty) : key.constData();
    if (!HMAC(EVP_sha256(), k, int(key.size()), reinterpret_cast<const unsigned char *>(message.constData()),
              size_t(message.size()), out, &len))
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int length)
{
    // Zero or negative counts are refused before OpenSSL sees them.
    if (iterations < 1 || length < 1)
        return {};
    QByteArray out(length, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char *>(salt.constData()), int(salt.size()), iterations,
                          EVP_sha256(), length, reinterpret_cast<unsigned char *>(out.data()))
        != 1)
        return {};
    return out;
}

QByteArray randomBytes(int count)
{
    if (count < 0)
        return {};
    QByteArray out(count, Qt::Uninitialized);
    // A count of 0 gives an empty array without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1)
        return {};
    return out;
}

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    // Only the lengths are compared openly; equal-length contents go through CRYPTO_memcmp, and
    // two empty arrays are equal.
    if (a.size() != b.size())
        return false;
    return a.isEmpty() || CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QString hex(const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex()); }

std::optional<QByteArray> base64Decode(const QByteArray &text)
{
    // Qt's decoder skips characters it does not know unless told to abort, and even then accepts "=" in odd
    // places; checking the alphabet and the padding first keeps the rule simple and strict.
    qsizetype body = text.size();
    // Trailing = signs count as padding: "QQ==" has body 2 and padding 2 and decodes to one byte,
    // while "QQ=" fails the length check below because 3 is not a multiple of 4.
    while (body > 0 && text.at(body - 1) == '=')
        --body;
    const qsizetype padding = text.size() - body;
    if (padding > 2)
        return std::nullopt;
    for (qsizetype i = 0; i < body; ++i)
        if (!isBase64Char(text.at(i)))
            return std::nullopt;
    if (body % 4 == 1)
        return std::nullopt; // a lone trailing character carries no whole byte
    // Padding, when present, must complete the last group of four; unpadded text of any other
    // allowed length passes.
    if (padding > 0 && text.size() % 4 != 0)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return std::move(result.decoded);
}

std::optional<QByteArray> base64Decode(const QString &text)
{
    // Anything outside ASCII is refused before the text becomes Latin-1 bytes.
    for (const QChar c : text)
        if (c.unicode() > 0x7f)
            return std::nullopt;
    return base64Decode(text.toLatin1());
}

QByteArray base64Encode(const QByteArray &bytes) { return bytes.toBase64(); }

std::optional<QByteArray> aesCbc(Direction direction, const QByteArray &key, const QByteArray &iv,
                                 const QByteArray &input)
{
    const EVP_CIPHER *cipher = aesCbcCipher(key.size());
    if (!cipher || iv.size() != 16)
        return std::nullopt;
    const bool encrypt = direction == Direction::Encrypt;
    // Ciphertext must be at least one whole 16-byte block; encryption accepts any length, even
    // empty.
    if (!encrypt && (input.isEmpty() || input.size() % 16 != 0))
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *v = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 1) != 1)
        return std::nullopt;

    // Room for the input plus one block, since PKCS#7 adds 1 to 16 bytes when encrypting: 20 bytes
    // in give 16 from the update step and 16 from the final step, 32 in all.
    QByteArray out(input.size() + 16, Qt::Uninitialized);
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    int produced = 0;
    int finalLen = 0;
    // Empty input skips the update step; encrypting it still yields one full padding block of 16
    // bytes.
    if (!input.isEmpty()
        && EVP_CipherUpdate(ctx.get(), o, &produced, reinterpret_cast<const unsigned char *>(input.constData()),
                            int(input.size()))
            != 1) {
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return std::nullopt;
    }
    if (EVP_CipherFinal_ex(ctx.get(), o + produced, &finalLen) != 1) {
        // A failed final step (bad padding: a wrong key or damaged text) leaves bytes that must not be used.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return std::nullopt;
    }
    // Cuts the buffer to the bytes actually produced.
    out.truncate(produced + finalLen);
    return out;
}

std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    // A leading byte-order mark is part of the text, not an instruction to the decoder.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // Any malformed sequence sets hasError(), and then the whole decoded text is dropped.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace tarnel::crypto

namespace tarnel {

// Digests the UTF-8 bytes of the text.
QString MD5(const QString &text) { return MD5(text.toUtf8()); }

QString MD5(const QByteArray &bytes) { return tarnel::crypto::hex(tarnel::crypto::md5(bytes)); }

} // namespace tarnel
