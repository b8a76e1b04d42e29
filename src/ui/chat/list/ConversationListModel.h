#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreListModel.h"

#include <QHash>
#include <QImage>

#include <functional>

namespace tarnel {

// The chat tab's conversation list over the store: the local contact's conversations marked for the
// overview, not deleted by the user, with a partner or a group id (a group the user left stays), newest last
// message first and those without any message last. A row carries what its cell shows. Two values are
// worked out only when the view first asks for them and kept until the next reload(): the picture (from the
// avatar cache) and the unread count (a store count per row: during a catch-up the list's rows change with
// every stored batch, and counting them all each time would hold the main thread; the batches' notifications
// bring a reload a few times a second instead).
class ConversationListModel : public chatstore::StoreListModel
{
    Q_OBJECT
public:
    enum Role {
        TimeRole = Qt::UserRole + 1, // the time and delivery mark (ConversationRowText)
        PreviewRole,                 // draft or last message
        UnreadCountRole,             // qint64; the bubble shows from 1
        IsGroupRole,
        AvatarRole, // QImage: the cached picture, else the default one
    };

    static constexpr int kPageSize = 40;

    // `phonebookName`: the phonebook's name of a chat user id (may be empty). `avatar`: the conversation's
    // picture and a completion for a later download (the conversation's avatarImage by default).
    using AvatarLookup = std::function<QImage(const chatstore::QVConversation &, std::function<void(const QImage &)>)>;
    ConversationListModel(std::shared_ptr<chatstore::Context> context, chatstore::ObjectId localContact,
                          std::function<QString(const QString &)> phonebookName = {}, AvatarLookup avatar = {},
                          QObject *parent = nullptr);

    // Reads every loaded row again (what the store does not announce: drafts, names from the phonebook,
    // pictures) and follows the list, keeping as many rows loaded as before: the rows change in place, so
    // the view keeps its selection and scroll position.
    void reload();

    chatstore::QVConversationPtr conversationAt(int row) const;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

protected:
    chatstore::FetchRequest listRequest() const override;
    QList<int> rowRoles() const override;
    QVariant objectData(const chatstore::ManagedObject &object, int role) const override;

private:
    // The conversation's last message as its row shows it (lastMessageForList), kept while the row is loaded.
    chatstore::QVMessagePtr lastMessageOf(const chatstore::QVConversation &conversation) const;

    chatstore::ObjectId m_localContact;
    std::function<QString(const QString &)> m_phonebookName;
    AvatarLookup m_avatar;
    mutable QHash<chatstore::ObjectId, QImage> m_avatars;
    mutable QHash<chatstore::ObjectId, qint64> m_unread;
    mutable QHash<chatstore::ObjectId, chatstore::QVMessagePtr> m_lastMessages; // by message
};

} // namespace tarnel
