#pragma once

#include "directory/ContactOutlineModel.h"
#include "directory/QVKMainScreenSearchFilter.h"
#include "foundation/LocalContact.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QCollator;

namespace tarnel {

class ContactStoreProvider;

// The number rows of an address-book contact: one per phone number, in the card's order, labelled with the
// number's label stripped of "_", "$", "!", "<" and ">" (the empty text for a number without a label).
QList<PhoneNumberRow> phoneNumberRows(const LocalContact &contact);

// The desktop address book as a list: the contacts of the address-book provider filed into sections ("#",
// "A" to "Z", the kana rows in a Japanese interface), or, while the user searches, the matching contacts.
//
// Owners (the phonebook split view, the contact picker with number expansion, the main search) set the
// provider, call reloadLocalContacts() when it has loaded ("LocalContactDidFetch"), set isSearching from
// whether their search text is empty and search with the same text. The model's rows follow isSearching alone.
//
// A contact is filed by the user's sort order: given name first files it under the given name's
// pronunciation, else the given name; family name first under the family name's pronunciation, else the
// family name. A contact without that name (a company's card, say) is in no section but is still found by
// the searches. Sections and results are in the sort order, names compared as the user's language orders
// them, case ignored.
//
// A reload recognises a contact by its identifier and signals what changed (contacts added, removed, moved,
// changed), never a reset, so a view keeps its selection across an address-book change; the search results
// are left as they are (a contact a reload changed is signalled there too). Searches read the contacts as the
// last reload found them.
//
// Main thread only.
class QVLocalContacts : public ContactOutlineModel
{
    Q_OBJECT
public:
    enum SourceRole {
        ContactRole = FirstSourceRole // LocalContact, contact rows
    };

    explicit QVLocalContacts(QObject *parent = nullptr);
    ~QVLocalContacts() override;

    ContactStoreProvider *contactStoreProvider() const;
    void setContactStoreProvider(ContactStoreProvider *provider);

    // Every contact as of the last reload, in the provider's order.
    const LocalContactList &contacts() const { return m_contacts; }
    // The sections: title → contacts in sort order.
    QHash<QString, LocalContactList> contactsWithIndex() const;
    // The contacts of the last search, in sort order.
    LocalContactList searchResults() const;

    bool isSearching() const { return showsResults(); }
    void setIsSearching(bool searching) { setShowsResults(searching); }

    // Takes the provider's contacts and files them again. Without a provider nothing changes.
    void reloadLocalContacts();
    // Files this list (what the provider's list is handed to).
    void reloadLocalContacts(const LocalContactList &contacts);
    // The same without a long pass of the main thread: the cards' search texts and sort keys are made a slice
    // per turn of the event loop (as many as the turn's time allows, TurnBudget), the first slice at once; the
    // list is filed and swapped in in the turn after the last slice, and reloaded() is signalled. Until then
    // the list and the searches answer as the last reload left them. A reload of either kind outdates one
    // under way; finishReload() does what is left at once.
    void reloadLocalContactsInSlices(const LocalContactList &contacts);
    bool isReloading() const { return m_pendingReload != nullptr; }
    void finishReload();
    // The list's search: the four names (case and diacritics ignored) or the digits of a number. The empty
    // keyword empties the results.
    void searchLocalContacts(const QString &keyword);
    // The main window's search: names and numbers (all), the names or the numbers; e-mail and chat find nothing
    // in the address book.
    void searchLocalContacts(const QString &keyword, QVKMainScreenSearchFilter filter);

    // The contact of a contact row; none for any other row.
    std::optional<LocalContact> contactAt(const QModelIndex &index) const;

signals:
    // A reload in slices has landed.
    void reloaded();

protected:
    QVariant personData(Key key, int role) const override;

private:
    struct Person;
    using PersonPtr = std::shared_ptr<Person>;
    struct PendingReload;

    void useCollatorOfLanguage();
    // Files `contacts`; `made`, when given, holds a person prepared and keyed for each, index for index.
    void install(const LocalContactList &contacts, int sortOrder, std::vector<PersonPtr> *made);
    void makeSlice(quint64 job);

    void prepare(Person &person) const;
    void makeSortKeys(Person &person, int sortOrder) const;
    void sortByName(std::vector<PersonPtr> &people, int sortOrder) const;

    QPointer<ContactStoreProvider> m_provider;
    LocalContactList m_contacts;
    std::vector<PersonPtr> m_people; // the contacts of the last reload, in the provider's order
    std::vector<PersonPtr> m_sorted; // the same in sort order
    std::vector<PersonPtr> m_searchResults;
    int m_sortOrder = 0;      // the sort order m_sorted follows
    QString m_collatorLocale; // the language the sort keys were made for
    std::unique_ptr<QCollator> m_collator;
    std::unique_ptr<PendingReload> m_pendingReload;
    quint64 m_reloadJob = 0; // the newest reload; slices of an older one stop
};

} // namespace tarnel
