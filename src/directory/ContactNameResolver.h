#pragma once

#include "directory/ContactStoreLookup.h"
#include "directory/QVXPhonebookManager.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace tarnel {

// The name the user should see for a phone number, as the calling engine and the screens hold it: first from
// the server phonebook (the local record whose main number is exactly the text), then from the address book.
// One per signed-in session, made by the root manager right after the address-book provider.
//
// Answers are kept by the number's exact text, "no name" included, because both look-ups may be long and
// call lists ask again for every row. The kept answers go whenever either source changes: a phonebook fetch
// or edit ("com.corvanta.notification.phonebook-records-fetched"), an address-book load ("LocalContactDidFetch")
// or a change of the address book itself. So a number first asked while the address book was still loading
// gets its name once the load is done.
//
// Main thread. The notifications may come from any thread; the answers are then dropped on the main thread.
class ContactNameResolver : public QObject
{
    Q_OBJECT
public:
    // Both sources are needed; the resolver holds the phonebook manager and the lookup without owning them
    // (they belong to the signed-in session, which outlives the resolver's use).
    ContactNameResolver(QVXPhonebookManager *phonebookManager, ContactStoreLookup *contactStoreProvider,
                        QObject *parent = nullptr);
    ~ContactNameResolver() override;

    QVXPhonebookManager *phonebookManager() const { return m_phonebookManager; }
    ContactStoreLookup *contactStoreProvider() const { return m_contactStoreProvider; }

    // The name for the number; null when neither source knows it. A phonebook record without names gives the
    // empty text (the record is still the answer; the address book is not asked).
    QString resolve(const QString &number);

    // Drops every kept answer (what the change notifications do).
    void contactStoreDidChange();
    qsizetype cachedCount() const { return m_cachedResolveResult.size(); }

private:
    void dropAnswers();

    QPointer<QVXPhonebookManager> m_phonebookManager;
    ContactStoreLookup *m_contactStoreProvider;
    QHash<QString, QString> m_cachedResolveResult; // a null value: nothing matched
};

} // namespace tarnel
