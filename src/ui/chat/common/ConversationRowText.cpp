#include "ui/chat/common/ConversationRowText.h"

#include "chatstore/Context.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/Localization.h"
#include "foundation/PeerText.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/SearchText.h"

#include <QTextBoundaryFinder>

#include <algorithm>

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

namespace {

QString inMessage(const char *key) { return QVXLocalizationDefs::LocalizedStringInMessage(QLatin1String(key)); }

// The start of the message's text as held (a bounded fetch's start, or the whole), at most kPreviewChars.
QString previewStart(const QVMessage &message)
{
    bool whole = true;
    const QString held = message.loadedText(&whole);
    if (held.size() <= kPreviewChars)
        return whole ? held : held + QChar(0x2026); // held only in part, though within the bound
    // Cut where a reader sees a character end (a short look past the bound is enough to tell).
    qsizetype at = kPreviewChars;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, held.constData(), std::min(held.size(), at + 8));
    finder.setPosition(at);
    if (!finder.isAtBoundary()) {
        const qsizetype before = finder.toPreviousBoundary();
        if (before > 0 && at - before <= 64)
            at = before;
        else if (held.at(at).isLowSurrogate() && held.at(at - 1).isHighSurrogate())
            --at;
    }
    return held.left(at) + QChar(0x2026);
}

// What QVConversation::previewText says of a message, from the start of its text only.
QString messagePreview(const QVMessage &message)
{
    return QVConversation::previewText(message, previewStart(message));
}

// What the conversation's detailText says, from the start of the last message's text only.
QString lastMessagePreview(const QVConversation &conversation, const QVMessage &last)
{
    if (!dynamic_cast<const QVGroupConversation *>(&conversation))
        return messagePreview(last);
    const QVContactPtr sender = last.senderContact();
    if (sender && sender->isSystemContact())
        return previewStart(last);
    // Always "name: body"; a message without a sender has no name to show.
    QString name;
    if (sender) {
        const bool fromLocalUser = sender->objectID() == EntityEnvironment::current()->localContactId();
        name = fromLocalUser ? inMessage("You") : PeerText::isolated(sender->displayName());
    }
    return name + QStringLiteral(": ") + messagePreview(last);
}

} // namespace

QVMessagePtr lastMessageForList(const QVConversation &conversation)
{
    const ObjectId id = conversation.lastMessageId();
    Context *context = conversation.managedObjectContext();
    if (id.isNull() || !context || conversation.isGone())
        return conversation.lastMessage();
    FetchRequest request(Entity::Message);
    request.where(QStringLiteral("t.\"id\" = ?"), {id.row}, [id](const ManagedObject &o) { return o.objectID() == id; });
    request.fetchLimit = 1;
    request.boundedTextColumns = {MessageCol::text};
    const std::vector<QVMessagePtr> found = context->fetchAs<QVMessage>(request);
    return found.empty() ? nullptr : found.front();
}

QString oneLine(const QString &text)
{
    // No more than a row could ever show: the eliding that fits it to the row lays out all it is given, and a
    // draft is listed whole (a pasted quarter-megabyte was laid out at every paint of its row).
    QString line = text;
    if (line.size() > kPreviewChars) {
        const qsizetype at = line.at(kPreviewChars).isLowSurrogate() ? kPreviewChars - 1 : kPreviewChars;
        line = line.left(at) + QChar(0x2026);
    }
    for (QChar &c : line)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t') || c == QChar(0x2028)
            || c == QChar(0x2029) || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85))
            c = QLatin1Char(' ');
    return line;
}

QString lastMessageDetailText(const QVMessage *lastMessage)
{
    return lastMessage ? messagePreview(*lastMessage) : QString();
}

QString rowPreviewText(const QVConversation &conversation)
{
    const QVMessagePtr last = conversation.draftText().isNull() ? lastMessageForList(conversation) : nullptr;
    return rowPreviewText(conversation, last.get());
}

QString rowPreviewText(const QVConversation &conversation, const QVMessage *lastMessage)
{
    const QString draft = conversation.draftText();
    if (!draft.isNull())
        return QStringLiteral("\u270F\uFE0F") + chatText(QStringLiteral("com.corvanta.message.draft"))
            + QStringLiteral(": ") + draft;
    if (!lastMessage)
        return QStringLiteral(" ");
    const QString detail = lastMessagePreview(conversation, *lastMessage);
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
