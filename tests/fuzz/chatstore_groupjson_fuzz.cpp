// Server group objects (the group list and a group's details): any JSON makes a group or none without
// crashing. A group made is filed under the id before the "@" and the server of the domain after it; its
// members are contacts listed once, and its admins are members.
#include "fuzz/ChatStoreFuzz.h"

#include "chatstore/QVGroupConversation.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cstddef>
#include <cstdint>

using namespace tarnel::chatstore;

namespace {

void checkGroup(const QVGroupConversationPtr &group)
{
    if (!group)
        return;
    QSet<ObjectId> members;
    for (const auto &c : group->participants()) {
        storeFuzzCheck(c != nullptr, "a member that is no contact");
        storeFuzzCheck(!members.contains(c->objectID()), "a member listed twice");
        members.insert(c->objectID());
        (void)c->displayName();
    }
    for (const auto &a : group->admins())
        storeFuzzCheck(a && members.contains(a->objectID()), "an admin who is no member");
    (void)group->displayGroupName(), (void)group->mainText(), (void)group->detailText();
    (void)group->groupIdAtServerNameIfNonNil(), (void)group->isPublicGroup(), (void)group->hasExternalUser();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatStoreFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!doc.isObject())
        return 0;
    const QVariantMap json = doc.object().toVariantMap();
    ChatStoreFuzz &s = chatStore();

    const QVGroupConversationPtr group = QVGroupConversation::groupConversationFromJSON(json, s.local.get(), s.main);
    if (group) {
        const QString uniqueId = json.value(QStringLiteral("unique_id")).toString();
        const qsizetype at = uniqueId.indexOf(QLatin1Char('@'));
        storeFuzzCheck(group->groupId() == (at < 0 ? uniqueId : uniqueId.left(at)), "filed under another id");
        const QString server = at < 0 ? QString() : s.domains.serverNameOfXmppDomain(uniqueId.mid(at + 1));
        storeFuzzCheck(group->inServerName().isEmpty() == server.isEmpty()
                           && (server.isEmpty() || group->inServerName() == server),
                       "filed under another server");
    }
    checkGroup(group);
    checkGroup(QVGroupConversation::groupConversationWithJSONObject(json, s.local.get(), QStringLiteral("xmpp.local"),
                                                                    s.main));
    // Each input on its own: nothing of it stays for the next.
    s.main->reset();
    return 0;
}
