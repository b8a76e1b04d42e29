/*
 * Answers the chat store's address-book questions through the search object of whichever contact
 * store provider is set, and turns phone numbers into SMS user names. The search pointer is the
 * only shared state. It is swapped under a mutex and copied out before each search, so searches
 * run without the lock, on a copy that stays alive.
 */
#include "chatstore/LPContactManager.h"

#include "account/QVUtilities.h"
#include "chatstore/QVContact.h"
#include "directory/ContactStoreProvider.h"

#include <QMutexLocker>

namespace tarnel::chatstore {

namespace {

QString decimalDigits(const QString &text)
{
    return ContactStoreProvider::reduce(text, ContactStoreProvider::NumberCharacters::DecimalDigits);
}

} // namespace

LPContactManager &LPContactManager::shared()
{
    // Made once, also when first asked for on several threads at once.
    static LPContactManager manager;
    return manager;
}

std::shared_ptr<const ContactStoreSearch> LPContactManager::storeSearch() const
{
    QMutexLocker lock(&m_lock);
    return m_search;
}

void LPContactManager::setStoreProvider(const ContactStoreProvider *provider)
{
    // The search is fetched outside the lock. The old one is swapped into the local, and it is
    // released after the lock (declared later) has unlocked.
    std::shared_ptr<const ContactStoreSearch> search = provider ? provider->search() : nullptr;
    QMutexLocker lock(&m_lock);
    m_search.swap(search);
}

void LPContactManager::releaseStoreProvider(const ContactStoreProvider *provider)
{
    if (!provider)
        return;
    std::shared_ptr<const ContactStoreSearch> released;
    QMutexLocker lock(&m_lock);
    // Cleared only while the held search is the one this provider gives, so a late release by an
    // earlier session leaves a newer provider's search in place.
    if (m_search == provider->search())
        m_search.swap(released);
}

std::optional<LocalContact> LPContactManager::contactForIdentifier(const QString &identifier) const
{
    const std::shared_ptr<const ContactStoreSearch> search = storeSearch();
    if (!search || identifier.isEmpty())
        return std::nullopt;
    return search->searchContactFor(identifier);
}

std::optional<LocalContact> LPContactManager::contactForNumber(const QString &number) const
{
    const std::shared_ptr<const ContactStoreSearch> search = storeSearch();
    if (!search || number.isEmpty())
        return std::nullopt;
    // First the number as given; failing that its decimal digits alone, so "+1 (555) 010" is
    // searched again as "1555010".
    if (std::optional<LocalContact> contact = search->searchContactWith(number))
        return contact;
    return search->searchContactWith(decimalDigits(number), ContactStoreProvider::NumberCharacters::DecimalDigits);
}

std::optional<LocalContact> LPContactManager::nativeContactFor(const QVContact &contact) const
{
    // An address-book identifier is tried first. When it finds nothing, an external contact still
    // falls back to its number.
    if (!contact.externalIdentifier().isEmpty()) {
        const QString identifier = contact.externalConactId();
        if (!identifier.isEmpty())
            if (const std::shared_ptr<const ContactStoreSearch> search = storeSearch())
                if (std::optional<LocalContact> found = search->searchContactFor(identifier))
                    return found;
    }
    if (!contact.isExternal())
        return std::nullopt;
    const QString number = contact.externalNumber();
    if (number.isEmpty())
        return std::nullopt;
    return contactForNumber(number);
}

QString LPContactManager::smsUserName(const QString &number)
{
    if (number.isEmpty())
        return QStringLiteral("");
    // The digits come from the formatted form, so two spellings of one number give the same name.
    return QVUtilities::userPrefixForSMS() + decimalDigits(QVUtilities::formatNumber(number));
}

QStringList LPContactManager::allExternalUsernamesForContact(const LocalContact &contact) const
{
    QStringList names;
    for (const LocalContactPhoneNumber &number : contact.phoneNumbers) {
        const QString digits = decimalDigits(number.value);
        // A number with no digit gives no name, so the list can be shorter than the contact's
        // numbers.
        if (!digits.isEmpty())
            names.append(smsUserName(digits));
    }
    return names;
}

QString LPContactManager::getNumberFor(const QString &userName, const LocalContact &contact) const
{
    for (const LocalContactPhoneNumber &number : contact.phoneNumbers) {
        const QString digits = decimalDigits(number.value);
        // Returns the first matching number in the contact's order, in its stored spelling rather
        // than its digits.
        if (!digits.isEmpty() && smsUserName(digits) == userName)
            return number.value;
    }
    return QStringLiteral("");
}

} // namespace tarnel::chatstore
