#pragma once

#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/net/QVXRequestRunner.h"

#include <QByteArray>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace tarnel::chatstore {
class QVChatDatabaseManager;
class QVXPersistenceController;
} // namespace tarnel::chatstore

namespace tarnel::chat {

class QVChatManager;

// What a member does to a group from its details: rename it, change its picture, add a member, make one an
// admin, remove one, leave. Every change goes to the server first; only a change the server made is written
// here, into the store and the room (the new name becomes the room's subject; leaving writes the notice and
// tells the room), and only then does its completion say so. A refusal changes nothing and completes with
// false. A change whose store went away while it ran completes with neither. Main thread only.
class GroupAdministration
{
public:
    struct Sources {
        // The store: the local contact and the group rows. Without it, the chat manager's own.
        std::weak_ptr<chatstore::QVChatDatabaseManager> databaseManager;
        // The chat engine: the token, the chat domain and the room.
        QPointer<QVChatManager> chatManager;
    };
    // A removal the server made: the group as its reply describes it (none when the reply described none),
    // and whether the member removed was the user, who has then left (the notice written, the room told).
    struct Removal {
        chatstore::QVGroupConversationPtr updatedGroup;
        bool left = false;
    };
    using Done = std::function<void(bool ok)>;
    using RemovalDone = std::function<void(bool ok, const Removal &removal)>;

    void setSources(Sources sources) { m_sources = std::move(sources); }

    chatstore::QVContactPtr localContact() const;
    chatstore::QVXPersistenceController *store() const;

    // Each answers false when nothing was sent (no group, no chat engine or store, no token); the completion
    // is then never called.
    bool rename(const chatstore::QVGroupConversationPtr &group, const QString &name, Done done);
    // The picture as encoded bytes (sent with their own type). The store keeps nothing of it: the room
    // announces the new picture.
    bool changePicture(const chatstore::QVGroupConversationPtr &group, const QByteArray &imageData, Done done);
    // The member by chat user id and server name; one who never wrote to the user gets a chat contact here,
    // or nobody new could ever be added.
    bool addMember(const chatstore::QVGroupConversationPtr &group, const QString &userId, const QString &serverName,
                   Done done);
    bool makeAdmin(const chatstore::QVGroupConversationPtr &group, const chatstore::QVContact &member, Done done);
    bool removeMember(const chatstore::QVGroupConversationPtr &group, const chatstore::QVContact &member,
                      RemovalDone done);
    bool leave(const chatstore::QVGroupConversationPtr &group, RemovalDone done);

    int requestsInFlight() const { return m_requests.inFlight(); }

private:
    bool remove(const chatstore::QVGroupConversationPtr &group, const QString &userId, const QString &serverName,
                bool kicking, RemovalDone done);
    bool didLeave(const chatstore::QVGroupConversationPtr &group);

    Sources m_sources;
    QVXRequestRunner m_requests;
};

} // namespace tarnel::chat
