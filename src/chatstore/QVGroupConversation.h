#pragma once

#include "chatstore/QVConversation.h"
#include "directory/QVXAvatarManagable.h"

#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace tarnel::chatstore {

// Group kinds stored in groupType.
namespace GroupType {
enum : int { IM = 0, Public = 1, Private = 2 };
}

// A group chat (a room of the XMPP service), identified by (localContact, groupId, inServerName).
class QVGroupConversation : public QVConversation, public QVXAvatarManagable
{
public:
    static constexpr Entity kEntity = Entity::GroupConversation;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVGroupConversation(ObjectInit &&init) : QVConversation(std::move(init)) {}

    QString groupId() const { return textValue(ConversationCol::groupId); }
    void setGroupId(const QString &v) { setTextValue(ConversationCol::groupId, v); }
    QString inServerName() const { return textValue(ConversationCol::inServerName); }
    void setInServerName(const QString &v) { setTextValue(ConversationCol::inServerName, v); }
    // groupId, or groupId "@" inServerName when a server name is set; cached like the contact's.
    QString groupIdAtServerNameIfNonNil() const;
    NumberValue groupType() const { return numberValue(ConversationCol::groupType); }
    void setGroupType(const NumberValue &v) { setNumberValue(ConversationCol::groupType, v); }
    QString roomName() const { return textValue(ConversationCol::roomName); }
    void setRoomName(const QString &v) { setTextValue(ConversationCol::roomName, v); }
    NumberValue isVisible() const { return numberValue(ConversationCol::isVisible); }
    void setIsVisible(const NumberValue &v) { setNumberValue(ConversationCol::isVisible, v); }
    QByteArray groupAvatar() const { return dataValue(ConversationCol::groupAvatar); }

    std::vector<std::shared_ptr<QVContact>> participants() const;
    void setParticipants(const std::vector<std::shared_ptr<QVContact>> &contacts);
    void addParticipant(const QVContact *contact);
    // The members of one notice as one set: see ManagedObject::setLinked.
    void addParticipants(const std::vector<std::shared_ptr<QVContact>> &contacts);
    void removeParticipant(const QVContact *contact);
    // Whether the contact is a member (an admin): one look-up, never the whole list.
    bool hasParticipant(const QVContact *contact) const;
    std::vector<std::shared_ptr<QVContact>> admins() const;
    void setAdmins(const std::vector<std::shared_ptr<QVContact>> &contacts);
    void addAdmin(const QVContact *contact);
    bool hasAdmin(const QVContact *contact) const;
    std::shared_ptr<QVContact> inBroadcastList() const;
    void setInBroadcastList(const QVContact *contact);

    // ---- find, create and update from the server (QVGroupConversationCreate.cpp). Nil for missing input.
    //
    // The local contact's group with this id on this server (null: the user's own server); created (not
    // saved) when asked. The store keeps one such group; while two contexts' copies have not met yet, the
    // copy that will stay answers.
    static std::shared_ptr<QVGroupConversation> groupConversationWithGroupId(const QString &groupId,
                                                                             const QString &inServerName,
                                                                             const QVContact *localContact,
                                                                             Context *context, bool create);
    // The group of a room address "id@conference.<XMPP domain>"; the server is the domain's in the XMPP
    // domain mapping. Nil for an address without a domain part of at least "conference." and for a domain
    // the mapping does not know.
    static std::shared_ptr<QVGroupConversation> groupConversationWithRoomJIDString(const QString &roomJid,
                                                                                   const QVContact *localContact,
                                                                                   Context *context, bool create);
    // Finds or creates the group of a server group object ("unique_id" = id, or id "@" the XMPP domain of a
    // linked site, under whose server name the group is filed) and updates it from the object.
    static std::shared_ptr<QVGroupConversation>
    groupConversationFromJSON(const QVariantMap &json, const QVContact *localContact, Context *context);
    // Name, type and members from a server group object; what the object lacks is cleared (name) or kept
    // (type, members).
    static void updateGroupConversation(QVGroupConversation *group, const QVariantMap &json);
    // Replaces participants and admins with the members of a server member list, creating contacts that do
    // not exist yet and filling every member's profile fields. One query for the contacts of the whole list.
    static void setupOccupants(const QVariantList &members, QVGroupConversation *group);
    // The older constructor: the whole "unique_id" as group id, members by username only.
    static std::shared_ptr<QVGroupConversation> groupConversationWithJSONObject(const QVariantMap &json,
                                                                                const QVContact *localContact,
                                                                                const QString &xmppDomain,
                                                                                Context *context);
    static bool isGroupPublic(const QString &groupId, const QString &inServerName, const QVContact *localContact,
                              Context *context);

    // ---- behaviour (QVGroupConversationHelper.cpp)
    // The room name, or the names of the participants ordered by userId.
    QString displayGroupName() const;
    QString mainText() const override;
    // The last message's preview after its sender's name and ": " ("You" for the local user, nothing for a
    // message without sender); a system message alone.
    QString detailText() const override;
    QString serverInfoText() const override;
    QString avatarId() const override { return groupId(); }
    int avatarType() const override { return QVXAvatarManagable::Group; }
    QString avatarServerName() const override { return inServerName(); }
    bool isIMGroup() const { return groupType().integerValue() == GroupType::IM; }
    bool isPublicGroup() const { return groupType().integerValue() == GroupType::Public; }
    bool isPrivateGroup() const { return groupType().integerValue() == GroupType::Private; }
    // Some participant is an SMS contact.
    bool hasExternalUser() const;

protected:
    void columnsDidChange(quint64 columns) override;

private:
    mutable std::optional<QString> m_groupIdAtServerName;
};

using QVGroupConversationPtr = std::shared_ptr<QVGroupConversation>;

} // namespace tarnel::chatstore
