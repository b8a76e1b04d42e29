/*
 * Builds, converts and edits phonebook records. fromJSON and toJSON walk one table that pairs JSON
 * keys with member pointers, so both directions cover the same text fields, and "group" is handled
 * apart as a whole number. Setters of fields that look-ups key on compare the old and new values
 * and run the assignment through changeKey only on a real change, which brackets it with the
 * observers' will-change and did-change calls. updateAllFieldsFromRecord merges a fetched record
 * as one such bracketed change, while detachedCopy and the blank constructor set fields directly
 * and tell no one. The number helpers decide how many chat targets a record offers.
 */
#include "directory/QVXPhonebookRecord.h"

#include "account/QVUtilities.h"
#include "directory/ContactNameOrder.h"
#include "directory/SmsFeature.h"

#include <QJsonValue>

#include <cmath>

namespace tarnel {

namespace {

// A JSON value as the text of a text field; absent when the value cannot be one.
QString textOf(const QJsonValue &value)
{
    // Strings pass unchanged; the null QString returned for null, arrays, objects and undefined
    // tells fromJSON to keep the field's default.
    switch (value.type()) {
    case QJsonValue::String: return value.toString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole values with a magnitude below 2^53, where every integer is exact in a double,
        // print as plain digits, so 42.0 gives "42"; fractions and larger values fall to the
        // shortest round-trip form, so 2.5 gives "2.5".
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
            return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Bool: return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default: return {};
    }
}

} // namespace

// Every text field gets the empty, non-null text; inServerName, externalImUsername and
// selectedNumber stay null, and isLocal reads that null inServerName as the user's own server.
QVXPhonebookRecord::QVXPhonebookRecord()
    : m_recordId(QStringLiteral("")), m_firstName(QStringLiteral("")), m_lastName(QStringLiteral("")),
      m_firstNamePronunciation(QStringLiteral("")), m_lastNamePronunciation(QStringLiteral("")),
      m_otherName(QStringLiteral("")), m_company(QStringLiteral("")), m_department(QStringLiteral("")),
      m_jobTitle(QStringLiteral("")), m_nameTitle(QStringLiteral("")), m_phoneNum(QStringLiteral("")),
      m_mobileNumber(QStringLiteral("")), m_smsNumber(QStringLiteral("")), m_otherNumber(QStringLiteral("")),
      m_fax(QStringLiteral("")), m_email(QStringLiteral("")), m_loc(QStringLiteral("")),
      m_recordOwner(QStringLiteral("")), m_recordType(QStringLiteral("")), m_imUser(QStringLiteral(""))
{}

// Leaves every QString null, so a record restored from storage keeps the difference between absent
// and empty.
QVXPhonebookRecord::QVXPhonebookRecord(Blank) {}

QVXPhonebookRecord::~QVXPhonebookRecord() = default;

QVXPhonebookRecordPtr QVXPhonebookRecord::createBlank()
{
    // Built with new because the Blank constructor is private, which std::make_shared cannot
    // reach.
    return QVXPhonebookRecordPtr(new QVXPhonebookRecord(Blank{}));
}

QVXPhonebookRecordPtr QVXPhonebookRecord::detachedCopy() const
{
    // Fields are copied straight into the members rather than through the setters, so nothing is
    // derived again, no observer hears of it, and the copy starts with an empty observer list.
    QVXPhonebookRecordPtr copy = createBlank();
    QVXPhonebookRecord &c = *copy;
    c.m_isIMOnlyRecord = m_isIMOnlyRecord;
    c.m_groupId = m_groupId;
    c.m_recordId = m_recordId;
    c.m_firstName = m_firstName;
    c.m_lastName = m_lastName;
    c.m_firstNamePronunciation = m_firstNamePronunciation;
    c.m_lastNamePronunciation = m_lastNamePronunciation;
    c.m_otherName = m_otherName;
    c.m_company = m_company;
    c.m_department = m_department;
    c.m_jobTitle = m_jobTitle;
    c.m_nameTitle = m_nameTitle;
    c.m_phoneNum = m_phoneNum;
    c.m_mobileNumber = m_mobileNumber;
    c.m_smsNumber = m_smsNumber;
    c.m_otherNumber = m_otherNumber;
    c.m_fax = m_fax;
    c.m_email = m_email;
    c.m_loc = m_loc;
    c.m_recordOwner = m_recordOwner;
    c.m_recordType = m_recordType;
    c.m_imUser = m_imUser;
    c.m_inServerName = m_inServerName;
    c.m_externalImUsername = m_externalImUsername;
    c.m_selectedNumber = m_selectedNumber;
    return copy;
}

const QStringList &QVXPhonebookRecord::jsonKeys()
{
    // Built once on first call; it lists "group", which kTextFields leaves out because it is not
    // text.
    static const QStringList keys{
        QStringLiteral("id"),
        QStringLiteral("group"),
        QStringLiteral("firstname"),
        QStringLiteral("lastname"),
        QStringLiteral("firstname_p"),
        QStringLiteral("lastname_p"),
        QStringLiteral("othername"),
        QStringLiteral("company"),
        QStringLiteral("department"),
        QStringLiteral("jobTitle"),
        QStringLiteral("nametitle"),
        QStringLiteral("phone_number"),
        QStringLiteral("mobile_number"),
        QStringLiteral("sms_number"),
        QStringLiteral("other_number"),
        QStringLiteral("fax"),
        QStringLiteral("email"),
        QStringLiteral("location"),
        QStringLiteral("recordOwner"),
        QStringLiteral("recordType"),
        QStringLiteral("im_user"),
    };
    return keys;
}

namespace {

using TextGetter = const QString &(QVXPhonebookRecord::*)() const;
using TextSetter = void (QVXPhonebookRecord::*)(const QString &);
// Pairs a JSON key with a getter and a setter member pointer, so fromJSON and toJSON share one
// table and cannot drift apart on a field.
struct TextField {
    const char *jsonKey;
    TextGetter get;
    TextSetter set;
};

// The text fields of the key table ("group" is the one number).
const TextField kTextFields[] = {
    {"id", &QVXPhonebookRecord::recordId, &QVXPhonebookRecord::setRecordId},
    {"firstname", &QVXPhonebookRecord::firstName, &QVXPhonebookRecord::setFirstName},
    {"lastname", &QVXPhonebookRecord::lastName, &QVXPhonebookRecord::setLastName},
    {"firstname_p", &QVXPhonebookRecord::firstNamePronunciation, &QVXPhonebookRecord::setFirstNamePronunciation},
    {"lastname_p", &QVXPhonebookRecord::lastNamePronunciation, &QVXPhonebookRecord::setLastNamePronunciation},
    {"othername", &QVXPhonebookRecord::otherName, &QVXPhonebookRecord::setOtherName},
    {"company", &QVXPhonebookRecord::company, &QVXPhonebookRecord::setCompany},
    {"department", &QVXPhonebookRecord::department, &QVXPhonebookRecord::setDepartment},
    {"jobTitle", &QVXPhonebookRecord::jobTitle, &QVXPhonebookRecord::setJobTitle},
    {"nametitle", &QVXPhonebookRecord::nameTitle, &QVXPhonebookRecord::setNameTitle},
    {"phone_number", &QVXPhonebookRecord::phoneNum, &QVXPhonebookRecord::setPhoneNum},
    {"mobile_number", &QVXPhonebookRecord::mobileNumber, &QVXPhonebookRecord::setMobileNumber},
    {"sms_number", &QVXPhonebookRecord::smsNumber, &QVXPhonebookRecord::setSmsNumber},
    {"other_number", &QVXPhonebookRecord::otherNumber, &QVXPhonebookRecord::setOtherNumber},
    {"fax", &QVXPhonebookRecord::fax, &QVXPhonebookRecord::setFax},
    {"email", &QVXPhonebookRecord::email, &QVXPhonebookRecord::setEmail},
    {"location", &QVXPhonebookRecord::loc, &QVXPhonebookRecord::setLoc},
    {"recordOwner", &QVXPhonebookRecord::recordOwner, &QVXPhonebookRecord::setRecordOwner},
    {"recordType", &QVXPhonebookRecord::recordType, &QVXPhonebookRecord::setRecordType},
    {"im_user", &QVXPhonebookRecord::imUser, &QVXPhonebookRecord::setImUser},
};

// A whole number, or a text holding only one (blanks around it allowed).
std::optional<qint64> wholeNumberOf(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The range check keeps the cast to qint64 defined; values outside it, or with a fraction
        // such as 3.5, give no group.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
        return std::nullopt;
    }
    if (value.isString()) {
        bool ok = false;
        // Blanks around the digits are trimmed, so " 12 " gives 12, while "12a" or the empty text
        // fail and give no group.
        const qint64 n = value.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

} // namespace

QVXPhonebookRecordPtr QVXPhonebookRecord::fromJSON(const QJsonObject &json)
{
    // Starts from create(), so keys the JSON lacks keep the empty text rather than becoming
    // absent.
    QVXPhonebookRecordPtr record = create();
    for (const TextField &field : kTextFields) {
        const auto it = json.constFind(QLatin1String(field.jsonKey));
        if (it == json.constEnd())
            continue;
        const QString text = textOf(it.value());
        // A null result means the value was not text-like and the default stays; going through the
        // setter matters for "sms_number", whose setter also derives externalImUsername.
        if (!text.isNull())
            ((*record).*(field.set))(text);
    }
    const auto group = json.constFind(QLatin1String("group"));
    if (group != json.constEnd())
        record->setGroupId(wholeNumberOf(group.value()));
    return record;
}

QJsonObject QVXPhonebookRecord::toJSON() const
{
    QJsonObject json;
    for (const TextField &field : kTextFields) {
        const QString &text = (this->*(field.get))();
        // Only null texts are skipped; empty ones go out as "". Fields outside the table, such as
        // inServerName, externalImUsername, selectedNumber and the chat-only flag, never appear in
        // the output.
        if (!text.isNull())
            json.insert(QLatin1String(field.jsonKey), text);
    }
    // The group is written only when set, as a JSON number.
    if (m_groupId)
        json.insert(QLatin1String("group"), QJsonValue(*m_groupId));
    return json;
}

// --- key fields -----------------------------------------------------------------------------------------

void QVXPhonebookRecord::willChange()
{
    // Called before the assignment, so an observer can still find the record under its old key
    // values.
    for (const Observer &o : m_observers)
        o.observer->phonebookRecordWillChange(this);
}

void QVXPhonebookRecord::didChange()
{
    for (const Observer &o : m_observers)
        o.observer->phonebookRecordDidChange(this);
}

template<typename Assign> void QVXPhonebookRecord::changeKey(Assign &&assign)
{
    // With no observers the assignment runs bare; otherwise each observer gets exactly one
    // will-change and one did-change call around it, in that order.
    if (m_observers.isEmpty()) {
        assign();
        return;
    }
    willChange();
    assign();
    didChange();
}

void QVXPhonebookRecord::setIsIMOnlyRecord(bool v)
{
    // Unchanged values return early, so an observer never gets a will/did pair for a no-op.
    if (m_isIMOnlyRecord != v)
        changeKey([&] { m_isIMOnlyRecord = v; });
}

void QVXPhonebookRecord::setFirstName(const QString &v)
{
    // same treats null and empty as different, so setting "" on an absent field still counts as a
    // change and notifies.
    if (!same(m_firstName, v))
        changeKey([&] { m_firstName = v; });
}

void QVXPhonebookRecord::setLastName(const QString &v)
{
    if (!same(m_lastName, v))
        changeKey([&] { m_lastName = v; });
}

void QVXPhonebookRecord::setRecordId(const QString &v)
{
    if (!same(m_recordId, v))
        changeKey([&] { m_recordId = v; });
}

void QVXPhonebookRecord::setPhoneNum(const QString &v)
{
    if (!same(m_phoneNum, v))
        changeKey([&] { m_phoneNum = v; });
}

void QVXPhonebookRecord::setMobileNumber(const QString &v)
{
    if (!same(m_mobileNumber, v))
        changeKey([&] { m_mobileNumber = v; });
}

void QVXPhonebookRecord::setOtherNumber(const QString &v)
{
    if (!same(m_otherNumber, v))
        changeKey([&] { m_otherNumber = v; });
}

void QVXPhonebookRecord::setImUser(const QString &v)
{
    if (!same(m_imUser, v))
        changeKey([&] { m_imUser = v; });
}

void QVXPhonebookRecord::setInServerName(const QString &v)
{
    if (!same(m_inServerName, v))
        changeKey([&] { m_inServerName = v; });
}

void QVXPhonebookRecord::setSmsNumber(const QString &v)
{
    // Both fields are compared, so setting the same number again still rewrites a restored
    // externalImUsername that differs from the derived one; "+1 (555) 010" yields the SMS prefix
    // followed by "1555010".
    const QString username = smsUsernameOfDigits(v);
    if (same(m_smsNumber, v) && same(m_externalImUsername, username))
        return;
    changeKey([&] {
        m_smsNumber = v;
        m_externalImUsername = username;
    });
}

void QVXPhonebookRecord::restoreExternalImUsername(const QString &v)
{
    // Sets the username as given, without deriving it from smsNumber as setSmsNumber does.
    if (!same(m_externalImUsername, v))
        changeKey([&] { m_externalImUsername = v; });
}

QString QVXPhonebookRecord::smsUsernameOfDigits(const QString &number)
{
    QString username = QVUtilities::userPrefixForSMS();
    username.reserve(username.size() + number.size());
    // Only ASCII 0 to 9 are kept; other digits, signs and blanks are dropped.
    for (const QChar c : number) {
        if (c >= u'0' && c <= u'9')
            username.append(c);
    }
    return username;
}

// --- behaviour ------------------------------------------------------------------------------------------

QString QVXPhonebookRecord::displayName() const
{
    const QString &first =
        tarnel::ContactNameOrder::displayOrder() == tarnel::ContactNameOrder::GivenNameFirst ? m_firstName : m_lastName;
    // The second name is whichever member first does not refer to, found by comparing addresses.
    // With given name "Ann" and family name "Lee", given-first order yields "Ann Lee" and the
    // other order "Lee Ann"; an empty family name with given-first order yields "Ann " with the
    // blank kept.
    const QString &second = &first == &m_firstName ? m_lastName : m_firstName;
    QString name;
    name.reserve(first.size() + second.size() + 1);
    name.append(first).append(QLatin1Char(' ')).append(second);
    return name;
}

QString QVXPhonebookRecord::shownName() const
{
    const bool givenFirst = tarnel::ContactNameOrder::displayOrder() == tarnel::ContactNameOrder::GivenNameFirst;
    return tarnel::ContactNameOrder::shownNameParts(givenFirst ? m_firstName : m_lastName,
                                                    givenFirst ? m_lastName : m_firstName);
}

void QVXPhonebookRecord::updateAllFieldsFromRecord(const QVXPhonebookRecord &other)
{
    // A merge of a record with itself returns before any comparison or notification.
    if (&other == this)
        return;
    // A refresh brings thousands of records unchanged: those leave their observers (the indexes) alone.
    if (m_groupId == other.m_groupId && same(m_recordId, other.m_recordId) && same(m_firstName, other.m_firstName)
        && same(m_lastName, other.m_lastName) && same(m_firstNamePronunciation, other.m_firstNamePronunciation)
        && same(m_lastNamePronunciation, other.m_lastNamePronunciation) && same(m_otherName, other.m_otherName)
        && same(m_company, other.m_company) && same(m_department, other.m_department)
        && same(m_jobTitle, other.m_jobTitle) && same(m_nameTitle, other.m_nameTitle)
        && same(m_phoneNum, other.m_phoneNum) && same(m_mobileNumber, other.m_mobileNumber)
        && same(m_smsNumber, other.m_smsNumber) && same(m_fax, other.m_fax) && same(m_email, other.m_email)
        && same(m_loc, other.m_loc) && same(m_otherNumber, other.m_otherNumber)
        && same(m_recordOwner, other.m_recordOwner) && same(m_recordType, other.m_recordType)
        && same(m_imUser, other.m_imUser) && m_isIMOnlyRecord == other.m_isIMOnlyRecord
        && same(m_inServerName, other.m_inServerName)
        && same(m_externalImUsername, smsUsernameOfDigits(other.m_smsNumber)))
        return;
    // One change for the observers, however many key fields move.
    changeKey([&] {
        // selectedNumber is left out, so the user's chosen target survives a refresh; groupId,
        // which setGroupId sets without notice, changes inside the bracket here.
        m_groupId = other.m_groupId;
        m_recordId = other.m_recordId;
        m_firstName = other.m_firstName;
        m_lastName = other.m_lastName;
        m_firstNamePronunciation = other.m_firstNamePronunciation;
        m_lastNamePronunciation = other.m_lastNamePronunciation;
        m_otherName = other.m_otherName;
        m_company = other.m_company;
        m_department = other.m_department;
        m_jobTitle = other.m_jobTitle;
        m_nameTitle = other.m_nameTitle;
        m_phoneNum = other.m_phoneNum;
        m_mobileNumber = other.m_mobileNumber;
        m_smsNumber = other.m_smsNumber;
        // Derived again from the incoming number, matching the comparison above, so a stored
        // username that differs from the derived one is replaced.
        m_externalImUsername = smsUsernameOfDigits(other.m_smsNumber);
        m_fax = other.m_fax;
        m_email = other.m_email;
        m_loc = other.m_loc;
        m_otherNumber = other.m_otherNumber;
        m_recordOwner = other.m_recordOwner;
        m_recordType = other.m_recordType;
        m_imUser = other.m_imUser;
        m_isIMOnlyRecord = other.m_isIMOnlyRecord;
        m_inServerName = other.m_inServerName;
    });
}

int QVXPhonebookRecord::numberCount() const
{
    int count = 0;
    // Each non-empty test adds 1 through the bool-to-int conversion; a null text counts as empty.
    count += !m_smsNumber.isEmpty();
    count += !m_imUser.isEmpty();
    count += !m_mobileNumber.isEmpty();
    count += !m_otherNumber.isEmpty();
    // Example: imUser "201", mobileNumber "555", phoneNum "201" and the rest empty; phoneNum
    // equals imUser and is not counted, giving 2.
    count += !m_phoneNum.isEmpty() && m_phoneNum != m_imUser;
    return count;
}

bool QVXPhonebookRecord::hasMultipleNumbers(bool excludingImUser) const
{
    if (!tarnel::SmsFeature::isOn())
        return false;
    int count = numberCount();
    // With the example above and excludingImUser true, the count drops to 1 and the result is
    // false.
    if (excludingImUser && !m_imUser.isEmpty())
        --count;
    return count >= 2;
}

QString QVXPhonebookRecord::getSelectedNumber() const
{
    if (tarnel::SmsFeature::isOn() && !m_selectedNumber.isEmpty())
        return m_selectedNumber;
    // The imUser fallback may itself be empty or null and is returned as it is.
    return m_imUser;
}

void QVXPhonebookRecord::addObserver(QVXPhonebookRecordObserver *observer, quint64 tag)
{
    // Adding an observer that is already present only replaces its tag, so each observer appears
    // once and gets one notification pair per change.
    for (Observer &o : m_observers) {
        if (o.observer == observer) {
            o.tag = tag;
            return;
        }
    }
    // The one inline slot of the QVarLengthArray holds a single observer without a heap
    // allocation.
    m_observers.append(Observer{observer, tag});
}

void QVXPhonebookRecord::removeObserver(QVXPhonebookRecordObserver *observer)
{
    for (qsizetype i = 0; i < m_observers.size(); ++i) {
        if (m_observers[i].observer == observer) {
            // Removes the first match, which is the only one because addObserver keeps entries
            // unique; an unknown observer is ignored.
            m_observers.remove(i);
            return;
        }
    }
}

std::optional<quint64> QVXPhonebookRecord::observerTag(const QVXPhonebookRecordObserver *observer) const
{
    for (const Observer &o : m_observers) {
        if (o.observer == observer)
            return o.tag;
    }
    // A null result tells an unregistered observer apart from one registered with tag 0.
    return std::nullopt;
}

} // namespace tarnel
