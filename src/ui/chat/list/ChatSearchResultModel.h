#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "ui/chat/list/ConversationListModel.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>

#include <functional>
#include <vector>

namespace tarnel {

// The conversation list's search results: a "CHATS" section of conversations whose name matches, then a
// "MESSAGES" section of messages whose text does; a section shows only with rows. A row's texts are worked
// out when the view asks for them, so a word found in thousands of messages costs the rows on screen.
class ChatSearchResultModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum class RowKind { section, conversation, message };
    enum Role {
        // The roles a row shares with the conversation list, so one cell paints both.
        TimeRole = ConversationListModel::TimeRole,
        PreviewRole = ConversationListModel::PreviewRole,
        UnreadCountRole = ConversationListModel::UnreadCountRole,
        AvatarRole = ConversationListModel::AvatarRole,
        KindRole = Qt::UserRole + 100, // RowKind as int
        NameMatchRole,                 // QPoint(start, length) of the search text in the shown name; -1: plain
        PreviewMatchRole,              // the same in the preview (a message's text)
    };

    explicit ChatSearchResultModel(QObject *parent = nullptr);

    void setRowSources(std::function<QString(const QString &)> phonebookName,
                       ConversationListModel::AvatarLookup avatar);
    // New results (a model reset).
    void setResults(const QString &searchText, std::vector<chatstore::QVConversationPtr> conversations,
                    std::vector<chatstore::QVMessagePtr> messages);

    // Unread counts change under the same results (a room read, a message arrived): they are asked again.
    void recountUnread();

    RowKind kindAt(int row) const;
    chatstore::QVConversationPtr conversationAt(int row) const; // a conversation row's, or a message's own
    chatstore::QVMessagePtr messageAt(int row) const;           // a message row's only

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    struct Row {
        RowKind kind = RowKind::section;
        QString section;
        chatstore::QVConversationPtr conversation;
        chatstore::QVMessagePtr message;
    };
    QVariant rowData(const Row &row, int role) const;
    // The row's picture now; one read or fetched later replaces it and announces the row.
    QImage avatarOf(const Row &row, int rowNumber) const;

    QString m_searchText;
    std::vector<Row> m_rows;
    std::function<QString(const QString &)> m_phonebookName;
    ConversationListModel::AvatarLookup m_avatar;
    // Counts and pictures of the rows shown, until the next results.
    mutable QHash<int, QVariant> m_unread;
    mutable QHash<int, QImage> m_avatars;
    quint64 m_generation = 0; // counts the result sets
};

} // namespace tarnel
