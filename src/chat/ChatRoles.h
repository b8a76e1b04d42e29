#pragma once

#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace tarnel {
class QVXUserProfile;
}

namespace tarnel::chatstore {
class QVXPersistenceController;
}

// The chat manager as the screens see it: one narrow role per kind of use, so a screen depends on what it
// does with the chat engine and not on all of the manager. QVChatManager implements every role; the screens
// hold the manager only as the session hands it over (a guarded pointer to a type they need not see) and ask
// for a role through the functions at the end.
namespace tarnel::chat {

class QVChatManager;
class QVChatStreamManager;

// The chat tab's connection and catch-up: the stream's state, the init request, the history fetch's state.
class ChatFetching
{
public:
    virtual ~ChatFetching() = default;
    // The stream's connection state (QVChatStreamManager::state()); none while there is no stream.
    virtual std::optional<int> chatStreamState() const = 0;
    virtual qint64 fetchMessageState() const = 0;
    virtual bool isInitSuccess() const = 0;
    // The last start (the init request) failed and is tried again by itself.
    virtual bool startFailed() const { return false; }
    virtual void sendInitRequest() = 0;
    virtual void connectChatStream() = 0;
    // Drops the connection and starts the reconnection at once (the user asked to try again).
    virtual void reconnectChatStream() = 0;
};

// What a conversation's room sends with, and what decides how: the signed-in profile (its token and what its
// server offers), the server's version and the stream markers and presence go over.
class ChatSending
{
public:
    virtual ~ChatSending() = default;
    virtual std::shared_ptr<const QVXUserProfile> currentUserProfile() const = 0;
    virtual QString serverVersion() const = 0;
    virtual std::shared_ptr<QVChatStreamManager> streamManager() const = 0;
};

// Who is signed in to chat and where the messages are kept: the user's own contact, the token of the chat
// REST requests and the store (empty before chat started and after it stopped).
class ChatAccount
{
public:
    virtual ~ChatAccount() = default;
    virtual chatstore::QVContactPtr localContact() const = 0;
    virtual chatstore::QVXPersistenceController *persistenceController() const = 0;
    virtual QString networkToken() const = 0;
};

// What making and changing groups needs of the chat engine besides the account: the chat domain of the group
// requests, and the room's side of a change the server made.
class RoomAdministering : public ChatAccount
{
public:
    // The store the group requests write their replies into; none before chat started.
    virtual std::shared_ptr<chatstore::QVXPersistenceController> sharedPersistenceController() const = 0;
    // The chat stream's domain; none while there is no stream.
    virtual std::optional<QString> chatDomain() const = 0;
    // Creates the group's room (bare address) or joins it; false when there is no room manager.
    virtual bool createOrJoinRoom(const QString &roomJid) = 0;
    virtual void xmppInviteContacts(const std::vector<chatstore::QVContactPtr> &contacts, const QString &roomJid,
                                    bool sendMucJoin) = 0;
    virtual void changeRoomSubject(const QString &subject, const chatstore::QVGroupConversation *group) = 0;
    virtual void sendGroupActionMessageWithElementId(const QString &elementId, const QString &action,
                                                     const chatstore::QVGroupConversation *group) = 0;
};

// The manager in one role; null for none. The guarded forms take the session's pointer as it is handed over,
// so a screen needs no more of the manager than its name.
ChatFetching *chatFetching(QVChatManager *manager);
ChatSending *chatSending(QVChatManager *manager);
ChatAccount *chatAccount(QVChatManager *manager);
RoomAdministering *roomAdministering(QVChatManager *manager);
ChatFetching *chatFetching(const QPointer<QVChatManager> &manager);
ChatSending *chatSending(const QPointer<QVChatManager> &manager);
ChatAccount *chatAccount(const QPointer<QVChatManager> &manager);
RoomAdministering *roomAdministering(const QPointer<QVChatManager> &manager);

} // namespace tarnel::chat
