// Settings files are read back from disk where anything may have happened to them: decoding must never
// crash, and whatever it accepts must encode and decode to the same values.
#include "foundation/UserDefaults.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QVariantMap values;
    QString error;
    if (!tarnel::UserDefaults::decode(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), &values,
                                      &error))
        return 0;
    QVariantMap again;
    if (!tarnel::UserDefaults::decode(tarnel::UserDefaults::encode(values), &again, &error) || again != values)
        std::abort();
    return 0;
}
