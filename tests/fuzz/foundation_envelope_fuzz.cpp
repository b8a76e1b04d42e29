// The stored-password envelope decoder: stored files can be damaged or edited by hand, so opening any bytes
// must end in a value or in nothing, without crashing or reading out of bounds.
#include "foundation/Crypto.h"
#include "foundation/PasswordEnvelope.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    static const QString password = QStringLiteral("kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44");
    const auto opened = tarnel::PasswordEnvelope::openString(bytes, password);
    // Whatever opens must seal and open again to the same text.
    if (opened) {
        const auto again = tarnel::PasswordEnvelope::sealString(*opened, password);
        if (!again || tarnel::PasswordEnvelope::openString(*again, password) != opened)
            __builtin_trap();
    }
    // Profiles keep the envelope as Base64 text.
    if (const auto decoded = tarnel::crypto::base64Decode(bytes))
        (void)tarnel::PasswordEnvelope::open(*decoded, password);
    return 0;
}
