// Avatar cache files are read back from disk, where anything may have happened to them: reading one must
// never crash, and an entry that reads must be exactly what storing it again writes.
#include "directory/AvatarCache.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace tarnel;

namespace {

const QString kKey =
    QStringLiteral("https://pbx.example.com/RESTful/index.php/get/im/user/201/avatar?maxWidth=160&maxHeight=160");

void check(bool ok)
{
    if (!ok)
        std::abort();
}

AvatarCache &cache()
{
    static QTemporaryDir dir;
    static AvatarCache c(dir.path());
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AvatarCache &c = cache();
    c.setMemoryLimitKiB(0); // every read goes to the file
    {
        QFile file(c.filePath(kKey));
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(data), qint64(size));
    }
    const auto entry = c.entry(kKey);
    const QString md5 = c.md5(kKey);
    c.image(kKey);
    check(entry.has_value() == !md5.isNull());
    if (entry) {
        check(entry->md5 == md5 && md5.size() == 32);
        const QByteArray before = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
        check(c.store(kKey, entry->data));
        const auto again = c.entry(kKey);
        check(again && again->data == entry->data);
        // A file that reads is one the cache could have written, apart from the MD5 it claims.
        QFile file(c.filePath(kKey));
        check(file.open(QIODevice::ReadOnly) && file.size() == qint64(before.size()));
    }
    return 0;
}
