// The server's delivery and read states of the user's messages come from outside: applying any reply never
// crashes and leaves the store saved; a message changes only when the reply names it, the ids answered are
// those of one-to-one entries that carry a state, and "groupchat" entries count only on servers with group
// states (without them a "chat" entry's state applies to the message it names, in whatever room).
// Half the inputs are applied as a 5.0 server (no group states), half as 5.2.
#include "account/QVXUserProfile.h"
#include "chat/QVXGetMessageStateRequest.h"
#include "fuzz/ChatReplyFuzz.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

#include <cstdint>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

// The ids a list of the reply names, as texts (the store's uids are texts).
QSet<QString> named(const QJsonObject &reply, const char *list)
{
    QSet<QString> ids;
    for (const QJsonValue &v : reply.value(QLatin1String(list)).toArray()) {
        const QJsonValue id = v.toObject().value(QLatin1String("msgId"));
        if (id.isString())
            ids.insert(id.toString());
        else if (id.isDouble())
            ids.insert(QString::number(id.toDouble(), 'g', 17)); // any number form: a wide net
    }
    return ids;
}

bool touched(const QVMessagePtr &m) { return m->isDelivered().boolValue() || m->isReadByRemote().boolValue(); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatReplyFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int inputs = 0;
    const bool groupStates = ++inputs % 2 == 0;
    ChatReplyStore &s = chatReplyStore();
    s.reset();
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServerVersion(groupStates ? QStringLiteral("5.2") : QStringLiteral("5.0"));
    auto request = QVXNetworkTokenRequest::create<QVXGetMessageStateRequest>(QStringLiteral("tok"),
                                                                             QStringLiteral("1001"), 1.0, profile);
    if (!request->takeReplyForTesting(200, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size))))
        return 0;
    const QJsonObject reply = request->responseJSON().toObject();
    const QSet<QString> answered = request->updateMessageStateWithLocalContact(s.local.get(), s.controller.get());
    replyFuzzCheck(!s.controller->mainContext()->hasChanges(), "the states were not saved");

    const QSet<QString> chatIds = named(reply, "chat");
    const QSet<QString> groupIds = named(reply, "groupchat");
    replyFuzzCheck(answered.size() <= reply.value(QLatin1String("chat")).toArray().size(), "more ids than entries");
    for (const QString &uid : ChatReplyStore::kChatUids) {
        const QVMessagePtr m = s.message(uid);
        if (touched(m))
            replyFuzzCheck(chatIds.contains(uid), "a message the reply does not name changed");
    }
    for (const QString &uid : ChatReplyStore::kGroupUids) {
        const QVMessagePtr m = s.message(uid);
        if (touched(m)) {
            // Without group states only a "chat" entry with a state changes a message, whatever its room.
            replyFuzzCheck(groupStates || chatIds.contains(uid), "a group message changed without group states");
            replyFuzzCheck(groupIds.contains(uid) || chatIds.contains(uid), "a group message changed unnamed");
        }
    }
    return 0;
}
