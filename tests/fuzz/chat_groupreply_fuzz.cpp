// A group's details as the server answers them, asked for on this site and on a linked one: any reply makes a
// group or none without crashing and leaves the store saved. A group made is filed under the site it was asked
// on (a bare id from a linked site is never taken for a group of this one), its members are contacts listed
// once and its admins are members. Half the inputs are asked on the linked site "site-b".
#include "chat/QVXGetGroupRequest.h"
#include "chatstore/QVGroupConversation.h"
#include "fuzz/ChatReplyFuzz.h"

#include <QJsonObject>
#include <QSet>

#include <cstdint>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatReplyFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int inputs = 0;
    const bool linked = ++inputs % 2 == 0;
    ChatReplyStore &s = chatReplyStore();
    const QString serverName = linked ? QStringLiteral("site-b") : QString();
    auto request = QVXNetworkTokenRequest::create<QVXGetGroupRequest>(
        QStringLiteral("tok"), QStringLiteral("g1"), serverName, s.local->objectID(), QStringLiteral("xmpp.local"),
        s.controller);
    if (!request->takeReplyForTesting(200, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size))))
        return 0;
    const QVGroupConversationPtr group = request->resultGroupConversation();
    replyFuzzCheck(!s.controller->mainContext()->hasChanges(), "the group was not saved");
    if (!group)
        return 0;
    const QJsonValue uniqueId = request->responseJSON().toObject().value(QLatin1String("unique_id"));
    if (linked && uniqueId.isString() && !uniqueId.toString().contains(QLatin1Char('@')))
        replyFuzzCheck(group->inServerName() == serverName, "a linked site's bare group id filed under another site");
    QSet<ObjectId> members;
    for (const auto &c : group->participants()) {
        replyFuzzCheck(c != nullptr, "a member that is no contact");
        replyFuzzCheck(!members.contains(c->objectID()), "a member listed twice");
        members.insert(c->objectID());
    }
    for (const auto &a : group->admins())
        replyFuzzCheck(a && members.contains(a->objectID()), "an admin who is no member");
    return 0;
}
