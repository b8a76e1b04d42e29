/*
 * Holds search results as one flat row list: a section title, the matching conversations, a second
 * title, then the messages that belong to a conversation. setResults rebuilds the rows inside a
 * model reset and bumps a generation counter. data works out most roles from the row's
 * conversation or message on each call, but caches unread counts and pictures by row number. A
 * picture that arrives later is posted to the main thread and applied only while the generation is
 * unchanged and the row still exists.
 */
#include "ui/chat/list/ChatSearchResultModel.h"

#include "chatstore/QVGroupConversation.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/common/ConversationRowText.h"

#include "foundation/NotificationCenter.h"

#include <QPoint>
#include <QPointer>

namespace tarnel {

using namespace chatstore;

ChatSearchResultModel::ChatSearchResultModel(QObject *parent) : QAbstractListModel(parent) {}

void ChatSearchResultModel::setRowSources(std::function<QString(const QString &)> phonebookName,
                                          ConversationListModel::AvatarLookup avatar)
{
    m_phonebookName = std::move(phonebookName);
    m_avatar = std::move(avatar);
}

void ChatSearchResultModel::setResults(const QString &searchText, std::vector<QVConversationPtr> conversations,
                                       std::vector<QVMessagePtr> messages)
{
    // The caches are keyed by row number, so they are cleared with the rows; the new generation
    // makes pending picture callbacks from earlier results do nothing.
    beginResetModel();
    m_searchText = searchText;
    m_rows.clear();
    m_unread.clear();
    m_avatars.clear();
    ++m_generation;
    // A title is added only above rows: with no conversations and three messages the rows are the
    // "MESSAGES" title and three message rows, four in all.
    if (!conversations.empty()) {
        m_rows.push_back({RowKind::section, chatText(QStringLiteral("com.corvanta.chat.list.section.chats")), {}, {}});
        for (auto &conversation : conversations)
            m_rows.push_back({RowKind::conversation, {}, std::move(conversation), {}});
    }
    // Messages that are null or outside any conversation are removed before the section test, so a
    // list made only of them shows no "MESSAGES" title.
    std::erase_if(messages, [](const QVMessagePtr &m) { return !m || !m->inConversation(); });
    if (!messages.empty()) {
        m_rows.push_back(
            {RowKind::section, chatText(QStringLiteral("com.corvanta.chat.list.section.messages")), {}, {}});
        for (auto &message : messages)
            m_rows.push_back({RowKind::message, {}, {}, std::move(message)});
    }
    endResetModel();
}

void ChatSearchResultModel::recountUnread()
{
    // With nothing cached, no row has been asked yet and there is nothing to announce.
    if (m_unread.isEmpty())
        return;
    m_unread.clear();
    // The signal covers every row, sections included, which answer nothing for this role; the next
    // data call reads the counts again.
    emit dataChanged(index(0), index(rowCount() - 1), {UnreadCountRole});
}

ChatSearchResultModel::RowKind ChatSearchResultModel::kindAt(int row) const
{
    // A row out of range reads as a section, which cannot be opened.
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)].kind : RowKind::section;
}

QVConversationPtr ChatSearchResultModel::conversationAt(int row) const
{
    if (row < 0 || size_t(row) >= m_rows.size())
        return nullptr;
    const Row &r = m_rows[size_t(row)];
    if (r.kind == RowKind::conversation)
        return r.conversation;
    // A message row yields its own conversation; a section row has neither and yields null.
    return r.message ? r.message->inConversation() : nullptr;
}

QVMessagePtr ChatSearchResultModel::messageAt(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)].message : nullptr;
}

int ChatSearchResultModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

Qt::ItemFlags ChatSearchResultModel::flags(const QModelIndex &index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    // Section rows are enabled but not selectable, so they cannot be selected like results.
    if (m_rows[size_t(index.row())].kind == RowKind::section)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant ChatSearchResultModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row &row = m_rows[size_t(index.row())];
    if (role == KindRole)
        return int(row.kind);
    if (row.kind == RowKind::section)
        return role == Qt::DisplayRole || role == Qt::AccessibleTextRole ? QVariant(row.section) : QVariant();
    if (role == UnreadCountRole) {
        // Computed on the first ask and kept until recountUnread or new results.
        auto known = m_unread.constFind(index.row());
        if (known == m_unread.cend())
            known = m_unread.insert(index.row(), rowData(row, role));
        return *known;
    }
    if (role == AvatarRole) {
        // The first ask starts the lookup; whatever comes back now is cached, and a later picture
        // replaces it.
        auto known = m_avatars.constFind(index.row());
        if (known == m_avatars.cend())
            known = m_avatars.insert(index.row(), avatarOf(row, index.row()));
        return *known;
    }
    return rowData(row, role);
}

QVariant ChatSearchResultModel::rowData(const Row &row, int role) const
{
    // A message row always has a message here because setResults dropped the others.
    const QVConversationPtr conversation =
        row.kind == RowKind::conversation ? row.conversation : row.message->inConversation();
    if (!conversation)
        return {};
    const QString name = chatlist::rowName(*conversation, m_phonebookName);
    switch (role) {
    case Qt::DisplayRole:
        // Only conversation names are highlighted; for a message row the match lies in the message
        // text, given by PreviewMatchRole.
        return row.kind == RowKind::conversation
            ? chatlist::highlighted(name, m_searchText, chatlist::kNameHighlightLead).text
            : name;
    case Qt::AccessibleTextRole: return name;
    case NameMatchRole: {
        if (row.kind != RowKind::conversation)
            return QPoint(-1, 0);
        const auto h = chatlist::highlighted(name, m_searchText, chatlist::kNameHighlightLead);
        return QPoint(h.matchStart, h.matchLength);
    }
    case TimeRole: {
        const QVMessagePtr last = conversation->lastMessage();
        // A message row still shows the time of its conversation's last message, not its own.
        return chatlist::rowTimeText(last.get(), row.kind == RowKind::conversation);
    }
    case PreviewRole:
        return row.kind == RowKind::conversation
            ? chatlist::rowPreviewText(*conversation)
            : chatlist::highlighted(row.message->text(), m_searchText, chatlist::kMessageHighlightLead).text;
    case PreviewMatchRole: {
        if (row.kind != RowKind::message)
            return QPoint(-1, 0);
        const auto h = chatlist::highlighted(row.message->text(), m_searchText, chatlist::kMessageHighlightLead);
        return QPoint(h.matchStart, h.matchLength);
    }
    case UnreadCountRole: return conversation->unreadMessageCount();
    }
    return {};
}

QImage ChatSearchResultModel::avatarOf(const Row &row, int rowNumber) const
{
    const QVConversationPtr conversation =
        row.kind == RowKind::conversation ? row.conversation : row.message->inConversation();
    if (!conversation)
        return {};
    // A picture read or fetched later reaches its row, unless the results changed meanwhile.
    QPointer<const ChatSearchResultModel> self(this);
    // The row number and generation are captured instead of the row, because a reset replaces the
    // rows.
    auto done = [self, generation = m_generation, rowNumber](const QImage &picture) {
        // A null picture keeps whatever is shown.
        if (picture.isNull())
            return;
        runOnMainThread([self, generation, rowNumber, picture] {
            // Nothing happens when the model is gone, the results were replaced, or the row no
            // longer exists.
            if (!self || self->m_generation != generation || rowNumber >= self->rowCount())
                return;
            auto *model = const_cast<ChatSearchResultModel *>(self.data());
            model->m_avatars.insert(rowNumber, picture);
            emit model->dataChanged(model->index(rowNumber), model->index(rowNumber), {AvatarRole});
        });
    };
    // The injected lookup, when set, is used instead of the conversation's own picture.
    return m_avatar ? m_avatar(*conversation, done) : conversation->avatarImage(done);
}

} // namespace tarnel
