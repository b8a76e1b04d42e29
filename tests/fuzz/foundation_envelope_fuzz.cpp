// The stored-password envelope decoder: stored files can be damaged or edited by hand, so opening any bytes
// must end in a value or in nothing, without crashing or reading out of bounds.
//
// Every envelope of a plausible shape costs a key derivation, so in the fuzzing build (make fuzz) envelopes of
// any work factor open and the target brings every work factor down to at most 64; an input is also tried
// with its tag made right, so the fuzzer reaches decryption, padding and the text check instead of stopping
// at the tag. (The corpus replay of the normal build opens the inputs as they are.)
#include "foundation/Crypto.h"
#include "foundation/PasswordEnvelope.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>

using tarnel::PasswordEnvelope;

namespace {

const QString &password()
{
    static const QString p = QStringLiteral("kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44");
    return p;
}

// What opens must seal and open again to the same bytes (with the cheapest work factor allowed).
void checkRoundTrip(const QByteArray &plain)
{
    const auto again = PasswordEnvelope::seal(plain, password(), PasswordEnvelope::kMinIterations);
    if (!again || PasswordEnvelope::open(*again, password()) != plain)
        __builtin_trap();
}

constexpr quint32 kMaxCheapIterations = 64;

// The envelope with its work factor brought down to a cheap one (fuzzing build only).
QByteArray cheap(QByteArray envelope)
{
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    if (envelope.size() >= 5) {
        const quint32 iterations = qFromBigEndian<quint32>(envelope.constData() + 1);
        if (iterations > kMaxCheapIterations)
            qToBigEndian<quint32>(1 + iterations % kMaxCheapIterations, envelope.data() + 1);
    }
#endif
    return envelope;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = cheap(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (const auto opened = PasswordEnvelope::open(bytes, password())) {
        checkRoundTrip(*opened);
        if (PasswordEnvelope::openString(bytes, password()) != tarnel::crypto::strictUtf8(*opened))
            __builtin_trap();
    }
    // Profiles keep the envelope as Base64 text.
    if (const auto decoded = tarnel::crypto::base64Decode(bytes))
        (void)PasswordEnvelope::open(cheap(*decoded), password());

    // Header: version, work factor, salt, IV; then the cipher text and the tag.
    constexpr int kHeader = 37, kTag = 32;
    if (bytes.size() < kHeader + 16 + kTag || (bytes.size() - kHeader - kTag) % 16 != 0)
        return 0;
    const quint32 iterations = qFromBigEndian<quint32>(bytes.constData() + 1);
    if (iterations < quint32(PasswordEnvelope::kMinIterations) || iterations > kMaxCheapIterations)
        return 0;
    const QByteArray keys = tarnel::crypto::pbkdf2Sha256(password().toUtf8(), bytes.mid(5, 16), int(iterations), 64);
    const QByteArray signedPart = bytes.left(bytes.size() - kTag);
    const QByteArray tagged = signedPart + tarnel::crypto::hmacSha256(keys.mid(32), signedPart);
    const auto opened = PasswordEnvelope::open(tagged, password());
    if (opened)
        checkRoundTrip(*opened);
    else if (quint8(bytes.at(0)) == PasswordEnvelope::kVersion
             && PasswordEnvelope::open(tagged, QStringLiteral("other")))
        __builtin_trap(); // a tag made with one password must not open with another
    return 0;
}
