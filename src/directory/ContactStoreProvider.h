#pragma once

#include "directory/ContactStoreLookup.h"
#include "foundation/LocalContact.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

class AddressBookService;
struct AddressBookLoad;

// The contacts of the provider's last published load, searched by number or identifier (see
// ContactStoreProvider below). Any thread. The provider publishes into it and empties it when it ends, so a holder
// that outlives the provider gets "nothing found", never a dangling provider.
class ContactStoreSearch
{
public:
    // The characters that count when numbers are compared.
    enum class NumberCharacters {
        // Unicode letters, marks and digits of every script, "*" and "#".
        Allowed,
        // Unicode decimal digits.
        DecimalDigits,
    };

    LocalContactList contacts() const;
    std::optional<LocalContact> searchContactWith(const QString &number) const;
    std::optional<LocalContact> searchContactWith(const QString &number, NumberCharacters characterSet) const;
    std::optional<LocalContact> searchContactFor(const QString &identifier) const;

private:
    friend class ContactStoreProvider;
    struct Table;

    ContactStoreSearch();
    static std::shared_ptr<const Table> makeTable(const AddressBookLoad &load);
    void setTable(std::shared_ptr<const Table> table);
    std::shared_ptr<const Table> table() const;
    // The first contact with a stored number that matches (given its allowed-character, digit and E.164
    // forms), after printing every match and the time taken.
    using NumberMatcher = std::function<bool(const QString &allowed, const QString &digits, const QString &e164)>;
    std::optional<LocalContact> firstContactMatching(const QString &number, const NumberMatcher &matches) const;

    mutable QMutex m_lock;
    std::shared_ptr<const Table> m_table;
};

// The desktop's address book as the rest of the program sees it: every contact of every address book, held
// in memory, loaded again whenever any book changes, and searched by phone number or identifier.
//
// One per signed-in session (the root manager makes it and hands it to the number-to-name resolver and the
// phonebook screens). Making it connects nothing; start() opens the address-book service, once the first
// window is up, so the program's start never waits for it. Loads asked for before start() run after it.
//
// Loads: each one enumerates every book on the address-book service's worker thread, prepares the numbers
// for the searches there too, and publishes the new list on the main thread, then runs its completion and
// posts "LocalContactDidFetch" (no object, no user info), once per load. Loads run one after the other;
// should an older result still arrive after a newer one was published, it does not replace it (the
// completion and the notification still come). A change of any book posts
// "CNContactStoreDidChangeNotification" (object: the provider) on the main thread, which every provider, this
// one included, answers with a new load, and which empties the resolver's answers.
//
// Without an address-book service (not installed, no session bus) the desktop has no address book: every
// load publishes an empty list and posts the notification, and the missing service is logged once. Only a
// book that cannot be read prints "Error enumerating contacts".
//
// Searches walk the list as loaded (linear, first match wins) and print one diagnostic line. They may be
// called from any thread: they read the list published last, which is never changed in place. Code on other
// threads that may outlive the provider (the chat store's contexts) holds search(), never the provider.
class ContactStoreProvider : public QObject, public ContactStoreLookup
{
    Q_OBJECT
public:
    using NumberCharacters = ContactStoreSearch::NumberCharacters;

    explicit ContactStoreProvider(QObject *parent = nullptr);
    ~ContactStoreProvider() override;

    // Connects to the address-book service and runs the loads asked for so far. Later calls do nothing.
    void start();

    // The contacts of the load published last, in the order the books gave them; empty before.
    LocalContactList contacts() const;

    // Starts a load and returns at once; completion (may be empty) runs on the main thread once contacts()
    // holds the result, just before "LocalContactDidFetch". Main thread.
    void loadAllContactsWithCompletion(std::function<void()> completion = {});

    // The first contact having a number equal to `number` once both are reduced to the allowed characters;
    // none for a number without any of them.
    std::optional<LocalContact> searchContactWith(const QString &number) const;
    // The same under the given characters, where each stored number is compared first in its E.164 form (the
    // user's region) and then as stored. `number` itself is not converted.
    std::optional<LocalContact> searchContactWith(const QString &number, NumberCharacters characterSet) const;
    // The contact with this identifier. Contacts without a phone number are never found.
    std::optional<LocalContact> searchContactFor(const QString &identifier) const;

    // The searches above as an object of their own, shared with whoever searches from other threads: it stays
    // valid after the provider is gone, and from then on finds nothing.
    std::shared_ptr<const ContactStoreSearch> search() const;

    // Starts a load without a completion (what a change of the address book does).
    void contactStoreDidChange();

    // ContactStoreLookup
    QString fullNameOfContactWithNumber(const QString &number) const override;

    // `text` keeping only the given characters, in order.
    static QString reduce(const QString &text, NumberCharacters characterSet);
    // What a contact is called in full: its names in the user's display order, else the address book's own
    // name for the card, else its organisation; null when it has none of these.
    static QString fullName(const LocalContact &contact);
    // The same as a list row or a header shows it: each name isolated (ContactNameOrder::shownContactName).
    static QString shownFullName(const LocalContact &contact);

private:
    void publish(quint64 generation, std::shared_ptr<const ContactStoreSearch::Table> table, bool succeeded);

    std::unique_ptr<AddressBookService> m_service;
    // Main thread.
    quint64 m_requested = 0;
    quint64 m_published = 0;
    QHash<quint64, std::function<void()>> m_completions;

    const std::shared_ptr<ContactStoreSearch> m_search;
};

} // namespace tarnel
