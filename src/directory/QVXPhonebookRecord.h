#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <memory>
#include <optional>

namespace tarnel {

class QVXPhonebookRecord;
using QVXPhonebookRecordPtr = std::shared_ptr<QVXPhonebookRecord>;

// Told before and after a record changes a field that look-ups key on (identifier, chat user, server,
// chat-only flag, numbers) or its names, so an index over records (and the names kept for other threads) can
// stay exact while screens, the fetch merge and the chat engine edit the shared objects in place. The phonebook manager is the one observer in the program.
class QVXPhonebookRecordObserver
{
public:
    virtual void phonebookRecordWillChange(QVXPhonebookRecord *record) = 0;
    virtual void phonebookRecordDidChange(QVXPhonebookRecord *record) = 0;

protected:
    ~QVXPhonebookRecordObserver() = default;
};

// One entry of the server phonebook: a person with names, numbers, a chat user and a group.
//
// Records are shared by reference (QVXPhonebookRecordPtr): the manager owns its list, and screens, requests
// and the chat engine hold the same objects, so an update in place is seen by every holder. Two records are
// equal only when they are the same object.
//
// A null QString is an absent value. A new record has the empty text in every text field except
// inServerName, externalImUsername and selectedNumber (absent); every rule that reads a field counts absent as
// empty. Main thread, like everything that holds records.
class QVXPhonebookRecord : public std::enable_shared_from_this<QVXPhonebookRecord>
{
public:
    // Every text field empty, the three optional ones absent, no group, not chat-only.
    QVXPhonebookRecord();
    ~QVXPhonebookRecord();
    QVXPhonebookRecord(const QVXPhonebookRecord &) = delete;
    QVXPhonebookRecord &operator=(const QVXPhonebookRecord &) = delete;

    static QVXPhonebookRecordPtr create() { return std::make_shared<QVXPhonebookRecord>(); }
    // A record with every field absent and the flag false: what a stored record is read into.
    static QVXPhonebookRecordPtr createBlank();
    // The server's JSON form: every key of the key table that is present sets its field through its setter,
    // so "sms_number" also sets externalImUsername; missing keys keep the defaults of create(). Texts are taken
    // as they are, numbers as their decimal text, booleans as "1"/"0"; null, lists and objects are ignored.
    // "group" takes a whole number or a text holding one.
    static QVXPhonebookRecordPtr fromJSON(const QJsonObject &json);
    // The record under the JSON keys of the key table, for the edit requests. Absent values are left out.
    QJsonObject toJSON() const;

    // The JSON keys, in table order ("id", "group", "firstname", ...).
    static const QStringList &jsonKeys();

    // --- fields -----------------------------------------------------------------------------------------
    bool isIMOnlyRecord() const { return m_isIMOnlyRecord; }
    void setIsIMOnlyRecord(bool v);
    std::optional<qint64> groupId() const { return m_groupId; }
    void setGroupId(std::optional<qint64> v) { m_groupId = v; }
    const QString &recordId() const { return m_recordId; }
    void setRecordId(const QString &v);
    const QString &firstName() const { return m_firstName; }
    void setFirstName(const QString &v);
    const QString &lastName() const { return m_lastName; }
    void setLastName(const QString &v);
    const QString &firstNamePronunciation() const { return m_firstNamePronunciation; }
    void setFirstNamePronunciation(const QString &v) { m_firstNamePronunciation = v; }
    const QString &lastNamePronunciation() const { return m_lastNamePronunciation; }
    void setLastNamePronunciation(const QString &v) { m_lastNamePronunciation = v; }
    const QString &otherName() const { return m_otherName; }
    void setOtherName(const QString &v) { m_otherName = v; }
    const QString &company() const { return m_company; }
    void setCompany(const QString &v) { m_company = v; }
    const QString &department() const { return m_department; }
    void setDepartment(const QString &v) { m_department = v; }
    const QString &jobTitle() const { return m_jobTitle; }
    void setJobTitle(const QString &v) { m_jobTitle = v; }
    const QString &nameTitle() const { return m_nameTitle; }
    void setNameTitle(const QString &v) { m_nameTitle = v; }
    const QString &phoneNum() const { return m_phoneNum; }
    void setPhoneNum(const QString &v);
    const QString &mobileNumber() const { return m_mobileNumber; }
    void setMobileNumber(const QString &v);
    const QString &smsNumber() const { return m_smsNumber; }
    // Also makes externalImUsername: "sms_" and the decimal digits of the number, everything else dropped.
    void setSmsNumber(const QString &v);
    const QString &otherNumber() const { return m_otherNumber; }
    void setOtherNumber(const QString &v);
    const QString &fax() const { return m_fax; }
    void setFax(const QString &v) { m_fax = v; }
    const QString &email() const { return m_email; }
    void setEmail(const QString &v) { m_email = v; }
    const QString &loc() const { return m_loc; }
    void setLoc(const QString &v) { m_loc = v; }
    const QString &recordOwner() const { return m_recordOwner; }
    void setRecordOwner(const QString &v) { m_recordOwner = v; }
    // "User" marks a personal record the signed-in user may edit and delete.
    const QString &recordType() const { return m_recordType; }
    void setRecordType(const QString &v) { m_recordType = v; }
    const QString &imUser() const { return m_imUser; }
    void setImUser(const QString &v);
    // The linked server the record comes from; absent for the user's own server.
    const QString &inServerName() const { return m_inServerName; }
    void setInServerName(const QString &v);
    // Derived from smsNumber; only a stored record brings its own (kept as stored).
    const QString &externalImUsername() const { return m_externalImUsername; }
    const QString &selectedNumber() const { return m_selectedNumber; }
    void setSelectedNumber(const QString &v) { m_selectedNumber = v; }

    // An entry of the user's own server phonebook: not chat-only and without a linked server.
    bool isLocal() const { return !m_isIMOnlyRecord && m_inServerName.isNull(); }

    // The person's name in the user's display order: given name, a blank, family name, or the other way
    // round. Nothing is trimmed: a record with one name keeps the blank.
    QString displayName() const;
    // The same as a list row or a header shows it: each name isolated, so a right-to-left override typed into
    // one never reorders the other (ContactNameOrder::shownNameParts).
    QString shownName() const;
    // Copies every field but selectedNumber from `other`, in place (externalImUsername follows smsNumber).
    void updateAllFieldsFromRecord(const QVXPhonebookRecord &other);
    // A new record with every field of this one as it is (nothing derived again) and no observers: a
    // snapshot another thread may read while this one goes on changing.
    QVXPhonebookRecordPtr detachedCopy() const;
    // One for each non-empty smsNumber, imUser, mobileNumber, otherNumber, and for phoneNum when it is not
    // empty and differs from imUser: 0 to 5.
    int numberCount() const;
    // Whether more than one chat target is left (one fewer when `excludingImUser` and there is a chat user);
    // always false while the SMS feature is off.
    bool hasMultipleNumbers(bool excludingImUser) const;
    // The default chat target: with the SMS feature on, selectedNumber when not empty; otherwise imUser.
    QString getSelectedNumber() const;

    // "sms_" and the decimal digits of `number` in order (the empty text gives "sms_").
    static QString smsUsernameOfDigits(const QString &number);

    // Restoring from the cache file: fields are set directly, without deriving anything.
    void restoreExternalImUsername(const QString &v);

    // The observers (the phonebook managers holding the record), each with a number of its own choosing
    // (a manager keeps the record's place in its list there).
    void addObserver(QVXPhonebookRecordObserver *observer, quint64 tag = 0);
    void removeObserver(QVXPhonebookRecordObserver *observer);
    std::optional<quint64> observerTag(const QVXPhonebookRecordObserver *observer) const;

private:
    struct Blank {};
    explicit QVXPhonebookRecord(Blank);

    // Runs an assignment of a key field between the observers' two calls, when it changes anything.
    template<typename Assign> void changeKey(Assign &&assign);
    void willChange();
    void didChange();
    static bool same(const QString &a, const QString &b) { return a.isNull() == b.isNull() && a == b; }

    bool m_isIMOnlyRecord = false;
    std::optional<qint64> m_groupId;
    QString m_recordId;
    QString m_firstName;
    QString m_lastName;
    QString m_firstNamePronunciation;
    QString m_lastNamePronunciation;
    QString m_otherName;
    QString m_company;
    QString m_department;
    QString m_jobTitle;
    QString m_nameTitle;
    QString m_phoneNum;
    QString m_mobileNumber;
    QString m_smsNumber;
    QString m_otherNumber;
    QString m_fax;
    QString m_email;
    QString m_loc;
    QString m_recordOwner;
    QString m_recordType;
    QString m_imUser;
    QString m_inServerName;
    QString m_externalImUsername;
    QString m_selectedNumber;

    struct Observer {
        QVXPhonebookRecordObserver *observer;
        quint64 tag;
    };
    QVarLengthArray<Observer, 1> m_observers;
};

} // namespace tarnel
