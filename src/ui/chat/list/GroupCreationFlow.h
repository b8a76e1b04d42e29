#pragma once

#include "chatstore/QVGroupConversation.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/net/QVXRequestRunner.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

namespace tarnel {

class QVXPhonebookManager;
namespace chat {
class ChatEvents;
class QVChatManager;
class QVXCreateGroupRequest;
} // namespace chat

// A new group from the chat tab: created on the server (the user is always a member), then its room is
// created over the chat stream; once the room is configured the members are invited and the group is
// ready to be shown. A picture chosen for it is sent right after the server created the group, before the
// room exists. A refused creation shows nothing and changes nothing. Main thread only.
class GroupCreationFlow : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        QPointer<chat::QVChatManager> chatManager;
        // The user's own phonebook entry is looked up here.
        QPointer<QVXPhonebookManager> phonebookManager;
    };

    explicit GroupCreationFlow(QObject *parent = nullptr);
    ~GroupCreationFlow() override;
    void setSources(Sources sources) { m_sources = std::move(sources); }

    // Starts the server request; false when there is no running chat engine or local contact.
    bool createGroup(const QString &name, const QByteArray &avatarData, std::vector<QVXPhonebookRecordPtr> members);
    // The picture of the group last asked for (kept after the group is made).
    QByteArray pendingGroupAvatarData() const { return m_pendingAvatar; }
    // The rooms waiting for their creation to be reported.
    int waitingRooms() const { return int(m_waiting.size()); }

signals:
    // The members were invited: the tab shows the group.
    void groupReady(const chatstore::QVGroupConversationPtr &group);
    void creationFailed();

private:
    void groupDidCreate(chat::QVXCreateGroupRequest &request);
    void roomDidCreate(const QString &roomJid);

    Sources m_sources;
    QByteArray m_pendingAvatar;
    std::vector<QString> m_waiting; // bare room addresses
    QVXRequestRunner m_requests;
    std::unique_ptr<chat::ChatEvents> m_chatEvents; // the rooms' creation
};

} // namespace tarnel
