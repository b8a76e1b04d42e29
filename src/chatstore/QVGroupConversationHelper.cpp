// What the conversation list and the chat screens show of a group.
#include "chatstore/QVGroupConversation.h"

#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVMessage.h"
#include "foundation/Localization.h"
#include "foundation/PeerText.h"

#include <algorithm>

namespace tarnel::chatstore {

QString QVGroupConversation::displayGroupName() const
{
    const QString name = roomName();
    if (!name.isEmpty())
        return name;
    auto members = participants();
    std::stable_sort(members.begin(), members.end(),
                     [](const QVContactPtr &a, const QVContactPtr &b) { return a->userId() < b->userId(); });
    QStringList names;
    names.reserve(qsizetype(members.size()));
    // Each name isolated: a right-to-left name, or a U+202E in one, would otherwise reorder the names after it.
    for (const auto &m : members)
        names << PeerText::isolated(m->displayName());
    return names.join(QStringLiteral(", "));
}

QString QVGroupConversation::mainText() const { return displayGroupName(); }

QString QVGroupConversation::detailText() const
{
    const QVMessagePtr last = lastMessage();
    if (!last)
        return QString();
    const QVContactPtr sender = last->senderContact();
    if (sender && sender->isSystemContact())
        return last->text();
    const QString body = previewText(*last);
    // Always "name: body"; a message without a sender has no name to show.
    QString name;
    if (sender) {
        const bool fromLocalUser = sender->objectID() == EntityEnvironment::current()->localContactId();
        name = fromLocalUser ? QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("You"))
                             : PeerText::isolated(sender->displayName());
    }
    return name + QStringLiteral(": ") + body;
}

QString QVGroupConversation::serverInfoText() const { return inServerName(); }

bool QVGroupConversation::hasExternalUser() const
{
    const auto members = participants();
    return std::any_of(members.begin(), members.end(), [](const QVContactPtr &c) {
        return c->isExternal() || c->userIdToSendMessages().startsWith(QLatin1String(kSmsUserIdPrefix));
    });
}

} // namespace tarnel::chatstore
