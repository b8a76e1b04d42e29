#pragma once

#include "chatstore/QVConversation.h"

#include <optional>

namespace tarnel::chatstore {

// Group kinds stored in groupType.
namespace GroupType {
enum : int { IM = 0, Public = 1, Private = 2 };
}

// A group chat (a room of the XMPP service), identified by (localContact, groupId, inServerName).
class QVGroupConversation : public QVConversation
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
    void setGroupAvatar(const QByteArray &v) { setDataValue(ConversationCol::groupAvatar, v); }

    std::vector<std::shared_ptr<QVContact>> participants() const;
    void setParticipants(const std::vector<std::shared_ptr<QVContact>> &contacts);
    void addParticipant(const QVContact *contact);
    void removeParticipant(const QVContact *contact);
    std::vector<std::shared_ptr<QVContact>> admins() const;
    void setAdmins(const std::vector<std::shared_ptr<QVContact>> &contacts);
    void addAdmin(const QVContact *contact);
    void removeAdmin(const QVContact *contact);
    std::shared_ptr<QVContact> inBroadcastList() const;
    void setInBroadcastList(const QVContact *contact);

protected:
    void columnsDidChange(quint64 columns) override;

private:
    mutable std::optional<QString> m_groupIdAtServerName;
};

using QVGroupConversationPtr = std::shared_ptr<QVGroupConversation>;

} // namespace tarnel::chatstore
