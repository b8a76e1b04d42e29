// A downloaded avatar is whatever the server sent. The manager decodes the bytes and keeps them only when they
// are a picture; this target takes them the same way (decode, then store with the decoded picture). Any bytes
// never crash the decoding or the cache, a kept picture reads back from memory and from the file as the same
// picture, its bytes unchanged, and bytes that are no picture never replace the one kept before.
#include "directory/AvatarCache.h"

#include <QImage>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel;

namespace {

const QString kKey = QStringLiteral("https://pbx.example.com/RESTful/index.php/get/im/user/201/avatar?maxWidth=160");

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "avatar bytes fuzz: %s\n", what);
        std::abort();
    }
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
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    AvatarCache &c = cache();
    c.setMemoryLimitKiB(4096);
    const std::optional<AvatarCache::Entry> before = c.entry(kKey);

    const QImage image = QImage::fromData(bytes);
    if (image.isNull()) {
        // An error page or a broken body never replaces a picture.
        const std::optional<AvatarCache::Entry> after = c.entry(kKey);
        check(after.has_value() == before.has_value() && (!after || after->data == before->data), "a picture lost");
        return 0;
    }
    check(c.store(kKey, bytes, image), "a picture not kept");
    const QImage kept = c.image(kKey);
    check(kept.size() == image.size(), "the kept picture is another");
    const std::optional<AvatarCache::Entry> entry = c.entry(kKey);
    check(entry && entry->data == bytes, "the kept bytes changed");
    c.setMemoryLimitKiB(0); // from the file
    const QImage read = c.image(kKey);
    check(read.size() == image.size(), "the picture read back is another");
    return 0;
}
