#pragma once

#include "foundation/LocalContact.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnel {
class ContactStoreProvider;
class ContactStoreSearch;
} // namespace tarnel

namespace tarnel::chatstore {

class QVContact;

// How the chat store reaches the desktop's address book: the address-book contact of a chat contact (an SMS
// contact keeps an address-book identifier or a number), and the SMS user names of an address-book contact.
// Every search goes to the store provider that is set; without one, every contact look-up finds nothing.
//
// One per process (shared()). The signed-in session sets its provider (and clears it at sign-out); the
// entities reach it through EntityEnvironment::contactManager(). Any thread: what is kept is the provider's
// search object, shared, never the provider itself, so a look-up on a store thread that overlaps the sign-out
// destroying the provider on the main thread finishes on what it holds, and once the provider has ended
// every look-up finds nothing.
class LPContactManager
{
public:
    static LPContactManager &shared();

    // The searches of the provider that is set; null without one.
    std::shared_ptr<const ContactStoreSearch> storeSearch() const;
    // Sets the provider whose contacts the look-ups search (null: none).
    void setStoreProvider(const ContactStoreProvider *provider);
    // Clears the provider when it is that one; a later session's provider stays.
    void releaseStoreProvider(const ContactStoreProvider *provider);

    // The contact with that identifier; none for an empty one or without a provider.
    std::optional<LocalContact> contactForIdentifier(const QString &identifier) const;
    // The contact with that number: letters, digits, "*" and "#" compared exactly; failing that the digits
    // alone, also against the E.164 form of each stored number. None for an empty number or without a provider.
    std::optional<LocalContact> contactForNumber(const QString &number) const;
    // The address-book contact of a chat contact: by its address-book identifier, else (an SMS contact) by
    // its outside number.
    std::optional<LocalContact> nativeContactFor(const QVContact &contact) const;
    // The SMS user names of the contact's numbers, in order (one per number that has digits, repeats kept).
    QStringList allExternalUsernamesForContact(const LocalContact &contact) const;
    // The contact's number, as stored, whose SMS user name is `userName`; the empty text when none is.
    QString getNumberFor(const QString &userName, const LocalContact &contact) const;

    // "sms_" and the digits of the number's E.164 form ("sms_" alone when that has none); "" for "".
    static QString smsUserName(const QString &number);

private:
    LPContactManager() = default;

    mutable QMutex m_lock;
    std::shared_ptr<const ContactStoreSearch> m_search;
};

} // namespace tarnel::chatstore
