// The login cipher's decoding path: reply fields from the network go through strict Base64, AES-128-CBC and
// strict UTF-8. Any input must end in a value or in nothing, and a value must encrypt back to the same text.
#include "foundation/Crypto.h"
#include "foundation/QVAESCryptor.h"

#include <cstddef>
#include <cstdint>

using namespace tarnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QVAESCryptor cryptor(QStringLiteral("Tq7rWm2ZbLx4HnPe"));
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const QString text = QString::fromUtf8(bytes);
    if (const auto plain = cryptor.decryptString(text)) {
        const auto back = cryptor.encryptString(*plain);
        if (!back || cryptor.decryptString(*back) != plain)
            __builtin_trap();
    }
    // The raw layers on their own.
    if (const auto decoded = tarnel::crypto::base64Decode(bytes)) {
        if (tarnel::crypto::base64Decode(tarnel::crypto::base64Encode(*decoded)) != decoded)
            __builtin_trap();
    }
    (void)QVAESCryptor::doCipher(bytes, cryptor.symmetricKey(), QVAESCryptor::Decrypt);
    (void)tarnel::crypto::strictUtf8(bytes);
    return 0;
}
