#include "ui/chat/common/ConversationRowText.h"

#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "ui/chat/common/ChatText.h"
#include "ui/search/MainSearch.h"

#include <QTextBoundaryFinder>

namespace tarnel::chatlist {

using namespace chatstore;

HighlightedText highlighted(const QString &text, const QString &search, int lead)
{
    HighlightedText out;
    out.text = text;
    const int start = search.isEmpty() ? -1 : indexOfIgnoringCaseAndWidth(text, search);
    if (start < 0)
        return out;
    out.matchStart = start;
    out.matchLength = int(search.size());
    if (start <= lead)
        return out;
    int cut = start - lead;
    // Never cut a character in two (a surrogate pair, a letter and its combining marks).
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(cut);
    if (!graphemes.isAtBoundary())
        cut = int(graphemes.toPreviousBoundary());
    if (cut <= 0)
        return out;
    // The match keeps its computed place: searching again could find it inside the "...".
    out.text = QStringLiteral("...") + text.mid(cut);
    out.matchStart = start - cut + 3;
    return out;
}

QString unreadBubbleText(qint64 count) { return count == 0 ? QString() : QString::number(count); }

QString deliveryMark(const QVMessage &message)
{
    if (!message.isIncoming().hasValue() || message.isIncoming().boolValue())
        return {};
    if (message.isReadByRemote().boolValue())
        return chatText(QStringLiteral("com.corvanta.chat.message.state.read"));
    if (message.isDelivered().boolValue())
        return chatText(QStringLiteral("com.corvanta.chat.message.state.delivered"));
    if (message.state().hasValue() && message.state().integerValue() == 1)
        return chatText(QStringLiteral("com.corvanta.chat.message.state.sent"));
    return {};
}

QString rowTimeText(const QVMessage *lastMessage, bool withDeliveryMark)
{
    if (!lastMessage)
        return {};
    const QDateTime time = lastMessage->time();
    if (!time.isValid())
        return {};
    QString text = time.toLocalTime().toString(QStringLiteral("dd/MM/yy HH:mm"));
    if (withDeliveryMark)
        text += deliveryMark(*lastMessage);
    return text;
}

QString rowPreviewText(const QVConversation &conversation)
{
    const QString draft = conversation.draftText();
    if (!draft.isNull())
        return QStringLiteral("\u270F\uFE0F") + chatText(QStringLiteral("com.corvanta.message.draft"))
            + QStringLiteral(": ") + draft;
    const QString detail = conversation.detailText();
    return detail.isNull() ? QStringLiteral(" ") : detail;
}

QString rowName(const QVConversation &conversation, const std::function<QString(const QString &userId)> &phonebookName)
{
    if (const auto *group = dynamic_cast<const QVGroupConversation *>(&conversation)) {
        const QString room = group->roomName();
        return room.isEmpty() ? group->groupId() : room;
    }
    const QVContactPtr remote = conversation.remoteContact();
    if (!remote)
        return {};
    if (phonebookName) {
        const QString name = phonebookName(remote->userId());
        if (!name.isEmpty())
            return name;
    }
    if (!remote->nickname().isNull())
        return remote->nickname();
    if (!remote->userId().isEmpty())
        return remote->userId();
    return chatText(QStringLiteral("com.corvanta.chat.list.noName"));
}

QString searchName(const QVConversation &conversation)
{
    if (const auto *group = dynamic_cast<const QVGroupConversation *>(&conversation))
        return group->roomName();
    const QVContactPtr remote = conversation.remoteContact();
    return remote ? remote->displayName() : QString();
}

} // namespace tarnel::chatlist
