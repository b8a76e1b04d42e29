// The "readstatus" of an unread reply (which messages the user read on another device) comes from outside:
// applying any of it never crashes and leaves the store saved, and a message becomes read only when the reply
// names it, or a later message of its conversation, with a "toJid". The list is taken the way the unread
// fetcher takes it: only when every entry is an object.
#include "fuzz/ChatReplyFuzz.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>

using namespace tarnel::chatstore;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatReplyFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    const QJsonArray status = doc.object().value(QLatin1String("readstatus")).toArray();
    if (!std::all_of(status.begin(), status.end(), [](const QJsonValue &v) { return v.isObject(); }))
        return 0;
    ChatReplyStore &s = chatReplyStore();
    s.reset();
    s.database->updateReadStatus(status.toVariantList());
    replyFuzzCheck(!s.controller->mainContext()->hasChanges(), "the read marks were not saved");

    // Where each named message stands in its conversation (the lists are in time order).
    QSet<QString> named;
    for (const QJsonValue &v : status) {
        const QJsonObject entry = v.toObject();
        if (entry.contains(QLatin1String("toJid")) && !entry.value(QLatin1String("toJid")).isNull())
            named.insert(entry.value(QLatin1String("msgId")).toVariant().toString());
    }
    for (const QStringList *uids : {&ChatReplyStore::kChatUids, &ChatReplyStore::kGroupUids}) {
        for (qsizetype i = 0; i < uids->size(); ++i) {
            if (!s.message(uids->at(i))->isRead().boolValue())
                continue;
            bool laterNamed = false;
            for (qsizetype j = i; j < uids->size(); ++j)
                laterNamed = laterNamed || named.contains(uids->at(j));
            replyFuzzCheck(laterNamed, "a message marked read that neither it nor a later one was named");
        }
    }
    return 0;
}
