// What a contact shows and whom it stands for: names, numbers, the address to send to and the link to its
// phonebook record.
#include "chatstore/QVContact.h"

#include "account/QVUtilities.h"
#include "chatstore/Context.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/LPContactManager.h"
#include "directory/ContactStoreProvider.h"
#include "directory/PhonebookNames.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/SmsFeature.h"
#include "foundation/QVSettingsKey.h"

namespace tarnel::chatstore {

namespace {

QString withoutSmsPrefix(const QString &userId) { return userId.mid(qsizetype(qstrlen(kSmsUserIdPrefix))); }

// Null off the main thread: there the names come from the phonebook's table of names.
QVXPhonebookManager *phonebook() { return EntityEnvironment::current()->phonebookManager(); }
std::shared_ptr<const PhonebookNames> phonebookNames() { return EntityEnvironment::current()->phonebookNames(); }

// The address-book contact of an SMS contact: by the identifier kept after the seven characters of its
// prefix, else by the number in its user id.
std::optional<LocalContact> addressBookContact(const QString &identifier, const QString &userId)
{
    const auto environment = EntityEnvironment::current();
    const LPContactManager *book = environment->contactManager();
    if (std::optional<LocalContact> contact = book->contactForIdentifier(identifier))
        return contact;
    return book->contactForNumber(withoutSmsPrefix(userId));
}

// A record's name; null when it has none (a record without names still joins its two empty parts with a
// blank).
QString nameOfRecord(const QVXPhonebookRecordPtr &record)
{
    const QString name = record ? record->displayName() : QString();
    return name.trimmed().isEmpty() ? QString() : name;
}

} // namespace

bool QVContact::isSystemContact() const { return userId() == QLatin1String(kSystemContactUserId); }

QString QVContact::displayName() const
{
    const QString user = userId();
    QString name;
    QVXPhonebookManager *book = phonebook();
    if (Features::hasSMSMessaging && isExternal()) {
        // The phonebook's entry for the number first, then the address book's, then the number itself.
        const std::shared_ptr<const PhonebookNames> names = book ? nullptr : phonebookNames();
        const QString offThreadName = names ? names->nameOfExternalImUsername(user) : QString();
        if (QVXPhonebookRecordPtr record = book ? book->externalRecordWithImUsername(user) : nullptr) {
            name = nameOfRecord(record);
        } else if (!offThreadName.isEmpty()) {
            name = offThreadName;
        } else {
            const std::optional<LocalContact> contact = addressBookContact(externalIdentifier().mid(7), user);
            if (contact)
                name = ContactStoreProvider::fullName(*contact);
            if (name.isEmpty())
                name = QLatin1Char('+') + withoutSmsPrefix(user);
        }
    } else {
        QString recordName;
        if (book)
            recordName = nameOfRecord(book->recordWithImUser(user, inServerName()));
        else if (const std::shared_ptr<const PhonebookNames> names = phonebookNames())
            recordName = names->nameOfImUser(user, inServerName());
        if (!recordName.isEmpty())
            name = recordName;
        else if (!nickname().isEmpty())
            name = nickname();
        else
            name = user;
    }
    return name.isEmpty() ? user : name;
}

QString QVContact::externalNumber() const
{
    const QString target = userIdToSendMessages();
    if (!Features::hasSMSMessaging || !target.startsWith(QLatin1String(kSmsUserIdPrefix)))
        return QString();
    QString number;
    QVXPhonebookManager *book = phonebook();
    if (const QVXPhonebookRecordPtr record = book ? book->externalRecordWithImUsername(userId()) : nullptr) {
        number = QVXPhonebookManager::getNumberForExternalUsername(target, record);
    } else if (const std::optional<LocalContact> contact = addressBookContact(externalIdentifier().mid(7), userId())) {
        number = EntityEnvironment::current()->contactManager()->getNumberFor(userId(), *contact);
    }
    if (!number.isEmpty())
        return number;
    return QLatin1Char('+') + withoutSmsPrefix(target);
}

QString QVContact::userIdToSendMessages() const
{
    if (SmsFeature::isOn()) {
        const QString target = targetUserIdToSendMsg();
        if (!target.isEmpty())
            return target;
    }
    return userId();
}

void QVContact::updateExternalIdentifier()
{
    // An SMS contact is linked to its address-book entry when it has one; every other contact to its
    // phonebook record.
    if (isExternal()) {
        if (const std::optional<LocalContact> contact = addressBookContact(externalConactId(), userId())) {
            setExternalIdentifier(QVUtilities::phonebookIdentifierPrefix(false) + contact->identifier);
            return;
        }
    }
    QVXPhonebookManager *book = phonebook();
    if (!book)
        return;
    const QVXPhonebookRecordPtr record = book->recordForContact(*this);
    if (!record)
        return;
    const QString id = record->recordId().isEmpty() ? userId() : record->recordId();
    setExternalIdentifier(QVUtilities::phonebookIdentifierPrefix(true) + id);
}

QString QVContact::formattedDetail() const
{
    if (employeeType() == QLatin1String("STUDENT")) {
        if (studyProgram().isEmpty() || studyYear().isEmpty())
            return QString();
        return QStringLiteral("%1, Yr %2").arg(studyProgram(), studyYear());
    }
    return QStringLiteral("%1, %2").arg(userId(), department());
}

void QVContact::updateContactWithVCard(const QByteArray &photo, const QString &nickname, Context *context)
{
    Q_UNUSED(context)
    setAvatar(photo);
    setNickname(nickname);
}

} // namespace tarnel::chatstore
