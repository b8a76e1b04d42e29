#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"

#include <optional>

namespace tarnel::chatstore {

class QVConversation;
class QVGroupConversation;
class QVMessage;
class QVExternalNumber;
class QVBlockItem;
class QVBlockAllItem;

// The form of a contact's userId tells its kind.
inline constexpr const char *kSmsUserIdPrefix = "sms_";
inline constexpr const char *kSystemContactUserId = "com.corvanta.zelvo.contact.system";
// Prefixes of externalIdentifier: an address-book contact, a server phonebook record.
inline constexpr const char *kAddressBookIdentifierPrefix = "native_";
inline constexpr const char *kPhonebookIdentifierPrefix = "system_";

// A chat user, local or remote, identified by (userId, inServerName).
class QVContact : public ManagedObject
{
public:
    static constexpr Entity kEntity = Entity::Contact;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVContact(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    QString userId() const { return textValue(ContactCol::userId); }
    void setUserId(const QString &v) { setTextValue(ContactCol::userId, v); }
    QString inServerName() const { return textValue(ContactCol::inServerName); }
    void setInServerName(const QString &v) { setTextValue(ContactCol::inServerName, v); }
    // userId, or userId "@" inServerName when a server name is set; computed on first read and kept until
    // userId or inServerName change.
    QString userIdAtServerNameIfNonNil() const;
    QString targetUserIdToSendMsg() const { return textValue(ContactCol::targetUserIdToSendMsg); }
    void setTargetUserIdToSendMsg(const QString &v) { setTextValue(ContactCol::targetUserIdToSendMsg, v); }
    QString nickname() const { return textValue(ContactCol::nickname); }
    void setNickname(const QString &v) { setTextValue(ContactCol::nickname, v); }
    QString department() const { return textValue(ContactCol::department); }
    void setDepartment(const QString &v) { setTextValue(ContactCol::department, v); }
    QString employeeNo() const { return textValue(ContactCol::employeeNo); }
    void setEmployeeNo(const QString &v) { setTextValue(ContactCol::employeeNo, v); }
    QString employeeType() const { return textValue(ContactCol::employeeType); }
    void setEmployeeType(const QString &v) { setTextValue(ContactCol::employeeType, v); }
    QString studyProgram() const { return textValue(ContactCol::studyProgram); }
    void setStudyProgram(const QString &v) { setTextValue(ContactCol::studyProgram, v); }
    QString studyYear() const { return textValue(ContactCol::studyYear); }
    void setStudyYear(const QString &v) { setTextValue(ContactCol::studyYear, v); }
    QString externalIdentifier() const { return textValue(ContactCol::externalIdentifier); }
    void setExternalIdentifier(const QString &v) { setTextValue(ContactCol::externalIdentifier, v); }
    QByteArray avatar() const { return dataValue(ContactCol::avatar); }
    void setAvatar(const QByteArray &v) { setDataValue(ContactCol::avatar, v); }
    NumberValue deletedByUser() const { return numberValue(ContactCol::deletedByUser); }
    void setDeletedByUser(const NumberValue &v) { setNumberValue(ContactCol::deletedByUser, v); }

    // Inverse sides of the references and memberships that point at this contact.
    std::vector<std::shared_ptr<QVConversation>> localConversations() const;
    std::vector<std::shared_ptr<QVConversation>> remoteConversations() const;
    std::vector<std::shared_ptr<QVMessage>> messagesSent() const;
    std::vector<std::shared_ptr<QVGroupConversation>> groups() const;
    void setGroups(const std::vector<std::shared_ptr<QVGroupConversation>> &groups);
    void addToGroups(const QVGroupConversation *group);
    void removeFromGroups(const QVGroupConversation *group);
    std::vector<std::shared_ptr<QVGroupConversation>> adminGroups() const;
    void setAdminGroups(const std::vector<std::shared_ptr<QVGroupConversation>> &groups);
    std::vector<std::shared_ptr<QVGroupConversation>> broadcastList() const;
    std::vector<std::shared_ptr<QVExternalNumber>> externalNumbers() const;
    std::vector<std::shared_ptr<QVBlockItem>> blocklist() const;
    std::vector<std::shared_ptr<QVBlockAllItem>> blockAllList() const;
    std::vector<std::shared_ptr<QVConversation>> agentConversations() const;
    std::shared_ptr<QVConversation> studentConversation() const;

protected:
    void columnsDidChange(quint64 columns) override;

private:
    mutable std::optional<QString> m_userIdAtServerName;
};

using QVContactPtr = std::shared_ptr<QVContact>;

} // namespace tarnel::chatstore
