#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"
#include "directory/ChatContactView.h"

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

// A chat user, local or remote, identified by (userId, inServerName). It is the chat contact the phonebook
// looks records up for (ChatContactView), which also gives isExternal() and externalConactId().
class QVContact : public ManagedObject, public ChatContactView
{
public:
    static constexpr Entity kEntity = Entity::Contact;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVContact(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    QString userId() const override { return textValue(ContactCol::userId); }
    void setUserId(const QString &v) { setTextValue(ContactCol::userId, v); }
    QString inServerName() const override { return textValue(ContactCol::inServerName); }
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
    QString externalIdentifier() const override { return textValue(ContactCol::externalIdentifier); }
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
    std::vector<std::shared_ptr<QVGroupConversation>> adminGroups() const;
    std::vector<std::shared_ptr<QVGroupConversation>> broadcastList() const;
    std::vector<std::shared_ptr<QVExternalNumber>> externalNumbers() const;
    std::vector<std::shared_ptr<QVBlockItem>> blocklist() const;
    std::vector<std::shared_ptr<QVBlockAllItem>> blockAllList() const;
    std::vector<std::shared_ptr<QVConversation>> agentConversations() const;
    std::shared_ptr<QVConversation> studentConversation() const;

    // ---- find or create (QVContactCreate.cpp). Nil for missing input, for a failed fetch and, without
    // create, for no match. New contacts are not saved; the repair of duplicates saves the context.
    //
    // The contact with this userId on this server (a null server: the user's own server) that the user did
    // not delete. An SMS user name ("sms_...") first finds the contact owning an external number of exactly
    // that name (ASCII letter case aside). Several matches are one person stored more than once: the one with
    // the most local conversations is kept, and everything of the others (conversations, messages sent,
    // group memberships, external numbers) moves to it before they are deleted.
    static std::shared_ptr<QVContact> contactWithUserId(const QString &userId, const QString &inServerName,
                                                        Context *context, bool create);
    // contactWithUserId for many at once (a group notice names thousands), in their order, null where one cannot
    // be had: one query for all of them instead of one each, so the cost grows with their number, not its
    // square. A name given twice is one contact; a name stored more than once, or an SMS user, goes the one-by-one
    // way (with its repair).
    struct UserIdAtServer {
        QString userId;
        QString inServerName;
    };
    static std::vector<std::shared_ptr<QVContact>> contactsWithUserIds(const QList<UserIdAtServer> &users,
                                                                       Context *context, bool create);
    // "user" or "user@server..." (everything after the first "@" is the server name).
    static std::shared_ptr<QVContact> contactWithUserIdAtServerNameIfNonNil(const QString &text, Context *context,
                                                                            bool create);
    // The author of system messages, created when missing.
    static std::shared_ptr<QVContact> systemContactInManagedObjectContext(Context *context);

    // ---- behaviour (QVContactDisplay.cpp); names and numbers come from the chat engine's phonebook
    bool isSystemContact() const;
    // Never empty while userId is set: the phonebook's name, the nickname, "+" and the digits of an SMS user,
    // or the userId.
    QString displayName() const;
    // The telephone number of an SMS contact; null for other contacts.
    QString externalNumber() const;
    // The identifier messages are addressed to.
    QString userIdToSendMessages() const;
    // Links the contact to its phonebook record ("system_" + record id); unchanged without one.
    void updateExternalIdentifier();
    // "program, Yr year" for a student, "userId, department" for everybody else; null for a student
    // without both.
    QString formattedDetail() const;
    // Takes the picture and nickname of a vCard.
    void updateContactWithVCard(const QByteArray &photo, const QString &nickname, Context *context);

protected:
    void columnsDidChange(quint64 columns) override;

private:
    mutable std::optional<QString> m_userIdAtServerName;
};

using QVContactPtr = std::shared_ptr<QVContact>;

} // namespace tarnel::chatstore
