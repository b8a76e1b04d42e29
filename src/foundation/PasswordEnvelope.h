#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnel {

// The envelope in which stored passwords are kept (the account record's passwords, saved login profiles).
// Password-based and authenticated, so a wrong password or a damaged envelope opens to nothing, never to
// garbage. Layout, version 1:
//
//   offset  size  field
//   0       1     format version (1)
//   1       4     PBKDF2 iteration count, big-endian
//   5       16    salt
//   21      16    AES IV
//   37      16n   AES-256-CBC cipher text, PKCS#7 padded (n >= 1)
//   end-32  32    HMAC-SHA256 over every byte before it
//
// PBKDF2-HMAC-SHA256(password, salt, iterations) yields 64 bytes: the first 32 are the AES key, the last 32
// the HMAC key. The count travels with the envelope so it can be raised later without losing old data.
class PasswordEnvelope
{
public:
    static constexpr quint8 kVersion = 1;
    static constexpr int kDefaultIterations = 100000;
    // Envelopes asking for more work than this are refused rather than tying up the caller.
    static constexpr int kMaxIterations = 1000000;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Fuzzing builds only: an envelope of any work factor opens, so an input costs microseconds rather than a
    // key derivation and the fuzzer spends its time on the format.
    static constexpr int kMinIterations = 1;
#else
    static constexpr int kMinIterations = 10000;
#endif

    // Absent only when the random generator or the cipher fails.
    static std::optional<QByteArray> seal(const QByteArray &plain, const QString &password,
                                          int iterations = kDefaultIterations);
    static std::optional<QByteArray> open(const QByteArray &envelope, const QString &password);

    // The same, for text: UTF-8 inside; open refuses bytes that are not UTF-8.
    static std::optional<QByteArray> sealString(const QString &plain, const QString &password);
    static std::optional<QString> openString(const QByteArray &envelope, const QString &password);
};

} // namespace tarnel
