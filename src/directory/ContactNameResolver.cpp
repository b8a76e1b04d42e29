/*
 * Answers phone-number-to-name look-ups from the phonebook manager first and the address-book
 * lookup second. Every answer is memoised by the number's exact text until one of three
 * notifications clears the memo. Observers registered in the constructor are removed in the
 * destructor, and a notification arriving off the main thread is forwarded there before the memo
 * is touched.
 */
#include "directory/ContactNameResolver.h"

#include "directory/ContactNameOrder.h"
#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"

namespace tarnel {

ContactNameResolver::ContactNameResolver(QVXPhonebookManager *phonebookManager,
                                         ContactStoreLookup *contactStoreProvider, QObject *parent)
    : QObject(parent), m_phonebookManager(phonebookManager), m_contactStoreProvider(contactStoreProvider)
{
    auto &center = NotificationCenter::defaultCenter();
    for (const QString &name : {QVXPhonebookRecordsFetchedNotification, LocalContactDidFetchNotification,
                                ContactStoreDidChangeNotification}) {
        center.addObserver(name, this, [this](const Notification &) { dropAnswers(); });
    }
}

ContactNameResolver::~ContactNameResolver() { NotificationCenter::defaultCenter().removeObserver(this); }

void ContactNameResolver::dropAnswers()
{
    if (isMainThread()) {
        contactStoreDidChange();
        return;
    }
    // Queued to this object: dropped with it if it is gone by then.
    runInThreadOf(this, [this] { contactStoreDidChange(); });
}

void ContactNameResolver::contactStoreDidChange() { m_cachedResolveResult = {}; }

QString ContactNameResolver::resolve(const QString &number)
{
    if (const auto kept = m_cachedResolveResult.constFind(number); kept != m_cachedResolveResult.cend())
        return *kept;

    QString name;
    // A phonebook record wins even when it has no names, so the address book is consulted only
    // when no record matches.
    QVXPhonebookRecordPtr record = m_phonebookManager ? m_phonebookManager->recordWithPhoneNumber(number) : nullptr;
    if (record) {
        name = ContactNameOrder::contactDisplayName(record->firstName(), record->lastName());
        if (name.isNull())
            name = QLatin1String("");
    } else if (m_contactStoreProvider) {
        // With neither a record nor a lookup, the name stays null. That null is kept as well, so
        // an unknown number is not looked up again until a change notification drops the memo.
        name = m_contactStoreProvider->fullNameOfContactWithNumber(number);
    }
    m_cachedResolveResult.insert(number, name);
    return name;
}

} // namespace tarnel
