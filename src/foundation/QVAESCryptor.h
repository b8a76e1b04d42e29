#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnel {

// The cipher of the device login: AES-128-CBC, PKCS#7 padding, an all-zero IV, Base64 text on the wire. The
// platform decrypts the "res" field and encrypts the reply's credentials with it, so the parameters are fixed
// by the peer. Any failure (text that is not Base64, a wrong key, bad padding, bytes that are not UTF-8) gives
// no value at all, never partial bytes and never an empty text. Stateless beyond its key; any thread.
class QVAESCryptor
{
public:
    enum Context { Encrypt = 0, Decrypt = 1 };

    explicit QVAESCryptor(const QString &symmetricKey);
    // The login cipher, keyed by the login cipher key setting.
    static QVAESCryptor loginCryptor();

    const QByteArray &symmetricKey() const { return m_symmetricKey; }

    // Base64 of the encrypted UTF-8 bytes; an empty text encrypts to one block of padding.
    std::optional<QString> encryptString(const QString &plainText) const;
    std::optional<QString> decryptString(const QString &base64Text) const;

    // The raw operation: context 0 encrypts, 1 decrypts. The key must be 16 bytes.
    static std::optional<QByteArray> doCipher(const QByteArray &input, const QByteArray &key, int context);

private:
    QByteArray m_symmetricKey;
};

} // namespace tarnel
