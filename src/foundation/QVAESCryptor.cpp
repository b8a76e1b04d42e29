/*
 * Wraps the shared AES-CBC helper for the login cipher. Strings go in as UTF-8 and come out as
 * Base64; the reverse path requires valid Base64 and then UTF-8. doCipher checks the key length
 * and direction, then calls crypto::aesCbc with a fixed 16-byte IV of zero bytes. Each failure is
 * logged and gives nullopt.
 */
#include "foundation/QVAESCryptor.h"

#include "foundation/Crypto.h"
#include "foundation/Log.h"
#include "foundation/SecretSettings.h"

namespace tarnel {

namespace {
const tarnel::Logger kQVAESCryptorLog("QVAESCryptor");
}

// The key is the UTF-8 bytes of the text, so it must be 16 bytes once encoded, not 16 characters:
// "é" counts as two.
QVAESCryptor::QVAESCryptor(const QString &symmetricKey) : m_symmetricKey(symmetricKey.toUtf8()) {}

QVAESCryptor QVAESCryptor::loginCryptor() { return QVAESCryptor(tarnel::secrets::loginCipherKey()); }

std::optional<QString> QVAESCryptor::encryptString(const QString &plainText) const
{
    const auto out = doCipher(plainText.toUtf8(), m_symmetricKey, Encrypt);
    if (!out)
        return std::nullopt;
    // Base64 is plain ASCII, so reading it as Latin-1 keeps every character.
    return QString::fromLatin1(tarnel::crypto::base64Encode(*out));
}

std::optional<QString> QVAESCryptor::decryptString(const QString &base64Text) const
{
    const auto input = tarnel::crypto::base64Decode(base64Text);
    if (!input) {
        kQVAESCryptorLog.warn("Cipher text is not Base64.");
        return std::nullopt;
    }
    const auto out = doCipher(*input, m_symmetricKey, Decrypt);
    if (!out)
        return std::nullopt;
    // The UTF-8 check is returned as it is; a failure is only logged here.
    auto text = tarnel::crypto::strictUtf8(*out);
    if (!text)
        kQVAESCryptorLog.warn("Decrypted bytes are not UTF-8.");
    return text;
}

std::optional<QByteArray> QVAESCryptor::doCipher(const QByteArray &input, const QByteArray &key, int context)
{
    // A null or empty input is only logged and still goes to the cipher. A null key fails the size
    // check below, its size being 0.
    if (input.isNull())
        kQVAESCryptorLog.info("PlainText object cannot be nil.");
    if (key.isNull())
        kQVAESCryptorLog.warn("Symmetric key object cannot be nil.");
    if (key.size() != 16) {
        kQVAESCryptorLog.warn("Disjoint choices for key size.");
        return std::nullopt;
    }
    if (input.isEmpty())
        kQVAESCryptorLog.info("Empty plaintext passed in.");
    if (context != Encrypt && context != Decrypt) {
        kQVAESCryptorLog.warn("Problem creating the context, unknown operation {}.", context);
        return std::nullopt;
    }
    // Built once, on the first call.
    static const QByteArray zeroIv(16, '\0');
    auto out = tarnel::crypto::aesCbc(context == Encrypt ? tarnel::crypto::Direction::Encrypt
                                                         : tarnel::crypto::Direction::Decrypt,
                                      key, zeroIv, input);
    if (!out)
        kQVAESCryptorLog.warn(
            "Problem with encipherment: the input is not a whole number of blocks or its padding is wrong.");
    return out;
}

} // namespace tarnel
