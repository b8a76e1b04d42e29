#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Thin, stateless wrappers over OpenSSL's EVP interface. Every function is safe from any thread. Failures
// never produce partial output: a result is either complete or absent.
namespace tarnel::crypto {

QByteArray md5(const QByteArray &bytes);
QByteArray hmacSha256(const QByteArray &key, const QByteArray &message);
// PBKDF2 with HMAC-SHA256; empty on failure.
QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int length);
// Cryptographically strong random bytes; empty when the generator fails.
QByteArray randomBytes(int count);
// Compares without leaking where the first difference is.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);

// Lower-case hexadecimal, two digits per byte.
QString hex(const QByteArray &bytes);

// Standard Base64 alphabet only: any character outside it (white space and line breaks included) makes the
// whole text invalid. Missing trailing "=" padding is tolerated.
std::optional<QByteArray> base64Decode(const QByteArray &text);
std::optional<QByteArray> base64Decode(const QString &text);
// Base64 without line breaks, with padding.
QByteArray base64Encode(const QByteArray &bytes);

// AES in CBC mode with PKCS#7 padding. The key selects the variant (16, 24 or 32 bytes); the IV must be 16
// bytes. Decryption of input that is not a whole number of blocks, or whose padding is wrong, is absent.
enum class Direction { Encrypt, Decrypt };
std::optional<QByteArray> aesCbc(Direction direction, const QByteArray &key, const QByteArray &iv,
                                 const QByteArray &input);

// UTF-8 that round-trips: absent when the bytes are not well-formed UTF-8.
std::optional<QString> strictUtf8(const QByteArray &bytes);

} // namespace tarnel::crypto

namespace tarnel {

// Digest text of the 16-byte MD5: 32 lower-case hexadecimal digits. The string form digests the UTF-8 bytes.
QString MD5(const QString &text);
QString MD5(const QByteArray &bytes);
inline QString MD5(const char *utf8) { return MD5(QString::fromUtf8(utf8)); }

} // namespace tarnel
