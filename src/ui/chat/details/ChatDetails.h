#pragma once

#include "chat/GroupAdministration.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "directory/QVXPhonebookRecord.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

class QVXPhonebookManager;
namespace chat {
class QVChatManager;
}
namespace chatstore {
class ContextEvents;
class QVChatDatabaseManager;
struct ContextChangesInfo;
} // namespace chatstore

// The details of a group conversation: picture, name, notification switch and members, with what the user
// may do to the group worked out from its kind and the user's membership. Every change goes to the server
// first; only a change the server made reaches the store and this screen. Main thread only.
//
// Who may do what:
//  - leave: an IM group the user is a member of;
//  - rename and change the picture: a public group in the user's broadcast list, a private group the user
//    administers, any other group the user is a member of;
//  - invite (add a member): an admin who is a member of a group that is not public;
//  - remove a member (kick): an admin who is a member of an IM group; the own row's remove is leaving;
//  - make admin: an admin, on a member who is not one yet and belongs to the group's own server.
// A member menu shows only when one of its items does.
//
// The members are read off the main thread (a group may have tens of thousands): each read's answer is shown
// only while it is the newest read of the group shown and the sheet is still shown (see readMembers).
class ChatDetails : public QObject
{
    Q_OBJECT
public:
    // A member as the sheet shows it, read on a worker: the store's contact stays there; the main thread
    // looks it up by id only when the user acts on that member.
    struct Member {
        chatstore::ObjectId id;
        QString name; // the display name when read
        QString userId;
        QString inServerName;
        bool admin = false;
    };
    struct Sources {
        // The store: the local contact, the conversation's rows.
        std::weak_ptr<chatstore::QVChatDatabaseManager> databaseManager;
        // The chat engine: the group's changes go through its administration.
        QPointer<chat::QVChatManager> chatManager;
        QPointer<QVXPhonebookManager> phonebookManager;
        // The group's picture fetched anew (after a change); the completion may run on any thread.
        std::function<void(const QString &groupId, std::function<void(const QImage &)> completion)> downloadGroupAvatar;
        // The group's picture as the avatar cache holds it, read and decoded off the main thread (a null image
        // when the cache has none); the completion may run on any thread.
        std::function<void(const QString &groupId, std::function<void(const QImage &)> completion)> readGroupAvatar;
    };
    struct MemberMenu {
        bool makeAdmin = false;
        bool remove = false;
        bool shown() const { return makeAdmin || remove; }
        // Show contact comes with the menu, never on its own.
        bool showContact() const { return shown(); }
    };

    explicit ChatDetails(QObject *parent = nullptr);
    ~ChatDetails() override;
    void setSources(Sources sources);

    void setConversation(const chatstore::QVConversationPtr &conversation);
    chatstore::QVConversationPtr conversation() const { return m_conversation; }
    chatstore::QVGroupConversationPtr group() const;
    // Name, flags and the switch read again, and the members read anew off the main thread (each time the sheet
    // appears); the members shown stay until the new read answers, unless the group changed.
    void reload();
    // The sheet closed: an answer of a read still under way is dropped.
    void stopReadingMembers();
    // A read of the members is under way (the sheet says it is loading them).
    bool membersLoading() const { return m_membersLoading; }
    // How many reads of the members answered so far, shown or dropped (tests count them).
    int membersAnswers() const { return m_membersAnswers; }
    // The group's picture: the cached one, read off the main thread, else the one downloaded now; it arrives
    // with pictureChanged (nothing arrives while neither exists: the default picture stays).
    void loadPicture();

    QString groupName() const { return m_groupName; }
    // Members sorted by display name (plain comparison), as the last read answered.
    const std::vector<Member> &participants() const { return m_participants; }
    // The name a member row shows (" (Admin)" after an admin's).
    QString memberName(const Member &member) const;
    MemberMenu menuFor(const Member &member) const;
    // Whether any member row has a menu: asked once for the sheet, not once per member (only an admin has them).
    bool anyMemberMenu() const;
    // The member's phonebook record (its user id on its own server); none when the phonebook has none.
    QVXPhonebookRecordPtr memberRecord(const Member &member) const;

    bool allowInvite() const { return m_allowInvite; }
    bool allowModifyGroupInfo() const { return m_allowModifyGroupInfo; }
    bool allowLeave() const { return m_allowLeave; }
    bool allowKick() const { return m_allowKick; }

    // The conversation's notification switch (kept in the SecureSuite under its key; true = on).
    bool notificationsOn() const;
    void setNotificationsOn(bool on);

    // The add-member picker's lists: the phonebook's chat users (sorted), the members' records, the own one.
    void addMemberCandidates(QList<QVXPhonebookRecordPtr> &records, QList<QVXPhonebookRecordPtr> &excluded,
                             QVXPhonebookRecordPtr &own) const;
    // The picker's choice: its first record is asked to join (its chat contact made when missing).
    bool addMember(const QList<QVXPhonebookRecordPtr> &selection);
    // The picture as encoded bytes (sent with their own type).
    bool changePicture(const QByteArray &imageData);
    // The name exactly as typed (an empty one too).
    bool rename(const QString &name);
    // After the user confirmed.
    bool leave();
    bool removeMember(const Member &member);
    bool makeAdmin(const Member &member);
    // Empties and deletes the conversation (nothing asked).
    void clearConversation();

signals:
    // Members, name or flags changed, or a read of the members started or ended.
    void changed();
    // The members shown are others (a read answered, or the group shown changed).
    void membersChanged();
    // The server took the new picture (the sheet shows the one it sent), and later the picture as downloaded.
    void pictureAccepted();
    void pictureChanged(const QImage &picture);
    // The user is no longer in the group: the room takes no more input and the sheet closes.
    void leftGroup(const chatstore::QVConversationPtr &group);
    void conversationCleared();
    void dismissRequested();
    void requestFailed();

private:
    // Starts a read of the shown group's members on a child of the main context; what a read before it answers
    // is dropped.
    void readMembers();
    void membersArrived(std::vector<Member> members, QSet<qint64> adminRows);
    void updatePermissions();
    MemberMenu menuFor(const Member &member, bool localAdmin) const;
    // The store's contact of a member, in the main context (one look-up).
    chatstore::QVContactPtr contactOf(const Member &member) const;
    chatstore::QVContactPtr localContact() const;
    bool isLocalMember() const;
    bool isLocalAdmin() const;
    // The server's refusal of a change; `ok` changes nothing else.
    bool refused(bool ok);
    void pictureDidChange();
    void didRemove(const chat::GroupAdministration::Removal &removal);
    // A change of the shown group in the store (a peer renamed it, members joined or left, an admin was made):
    // the details shown again.
    void storeChanged(const chatstore::ContextChangesInfo &changes);
    // Whether the store's members or admins of the group are others than those shown: their ids compared, no
    // contact loaded.
    bool membersDiffer(const chatstore::QVGroupConversation &group) const;

    Sources m_sources;
    chatstore::QVConversationPtr m_conversation;
    std::vector<Member> m_participants;
    QSet<qint64> m_adminRows; // the rows of the group's admins when its members were read
    // The newest read of the members: an answer of another is dropped.
    quint64 m_membersGeneration = 0;
    bool m_membersLoading = false;
    // The group changed while a read was under way: its members are compared again once it answers.
    bool m_membersCheckAgain = false;
    int m_membersAnswers = 0;
    QString m_groupName;
    bool m_allowInvite = false;
    bool m_allowModifyGroupInfo = false;
    bool m_allowLeave = false;
    bool m_allowKick = false;
    chat::GroupAdministration m_administration;
    std::unique_ptr<chatstore::ContextEvents> m_contextEvents;
    QString m_pictureLoading; // the group whose picture is being read or fetched
    quint64 m_pictureGeneration = 0;
};

// One-to-one details: the other person's name, user id, e-mail address (from the phonebook) and picture,
// and the notification switch. Fields without a value are hidden (empty). Changes nothing on the server.
struct OneToOneDetails {
    QString name;
    QString userId;
    QString email;
    static OneToOneDetails of(const chatstore::QVConversation &conversation, const QVXPhonebookManager *phonebook);
};

} // namespace tarnel
