/*
 * Loads the desktop address book through a service and publishes each load as a read-only table of
 * contacts with their phone numbers already reduced, so number searches only compare strings. When
 * a load arrives, its table is built on the thread the service emits from and then handed to the
 * main thread. There, publish() installs the table only if its generation is newer than the last
 * one published, runs the completion registered for that generation and posts the fetch
 * notification. Each search takes its own shared copy of the current table under a mutex, so a
 * newer load can replace the table while a search is running. A store-changed notification, posted
 * on any thread, leads to a fresh load requested from the main thread.
 */
#include "directory/ContactStoreProvider.h"

#include "account/QVUtilities.h"
#include "directory/ContactNameOrder.h"
#include "directory/AddressBookService.h"
#include "foundation/Console.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QElapsedTimer>
#include <QMutexLocker>

namespace tarnel {

namespace {

const Logger kContactStoreProviderLog("ContactStoreProvider");

// True for '*', '#' and any Unicode letter, mark or number; spaces, dashes, parentheses and '+'
// all fall to the default and are dropped by reduce().
bool isAllowedNumberCharacter(char32_t c)
{
    if (c == U'*' || c == U'#')
        return true;
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other: return true;
    default: return false;
    }
}

// Formats identifiers for the console, e.g. {"a", "b"} gives "[a, b]" and an empty list gives
// "[]".
QString printedIdentifiers(const QStringList &identifiers)
{
    return QLatin1Char('[') + identifiers.join(QLatin1String(", ")) + QLatin1Char(']');
}

// Elapsed time in seconds with six decimals, e.g. 1,500,000 ns gives "0.001500".
QString seconds(const QElapsedTimer &timer) { return QString::number(double(timer.nsecsElapsed()) / 1e9, 'f', 6); }

} // namespace

// A published load: the contacts, and beside each its numbers already reduced the ways the searches compare
// them, so a search only compares texts.
struct ContactStoreSearch::Table {
    struct Number {
        QString allowed;     // reduced to the allowed characters
        QString digits;      // reduced to decimal digits
        QString e164Reduced; // the E.164 form's digits (the same under both sets)
    };
    LocalContactList contacts;
    // Parallel to contacts: numbers[i] holds contact i's phone numbers in that contact's order,
    // which firstContactMatching relies on when it indexes by contact position.
    std::vector<std::vector<Number>> numbers; // per contact, per phone number
};

// Starts with an empty table, so a search before the first published load finds nothing.
ContactStoreSearch::ContactStoreSearch() : m_table(std::make_shared<Table>()) {}

ContactStoreProvider::ContactStoreProvider(QObject *parent)
    : QObject(parent), m_service(std::make_unique<AddressBookService>()), m_search(new ContactStoreSearch)
{
    // Direct connections: each handler runs on the thread the service emits from, so building the
    // table happens off the main thread and only publish() is sent back to it.
    connect(
        m_service.get(), &AddressBookService::availability, this,
        [](bool available, const QString &reason) {
            if (!available)
                kContactStoreProviderLog.info("no address book service: {}", reason);
        },
        Qt::DirectConnection);
    // The numbers are prepared on the service's worker; only the finished table reaches the main thread.
    connect(
        m_service.get(), &AddressBookService::loaded, this,
        [this](const AddressBookLoad &load) {
            // The table is const once built, so it can be handed to the main thread and read by
            // searches without a lock on its contents.
            std::shared_ptr<const ContactStoreSearch::Table> table = ContactStoreSearch::makeTable(load);
            const quint64 generation = load.generation;
            // A desktop without any address book has simply no contacts: nothing failed.
            const bool succeeded = load.succeeded || load.noService;
            // publish() reads and writes m_published and m_completions, which belong to the main
            // thread; that is why the call is moved there.
            runInThreadOf(this, [this, generation, table, succeeded] { publish(generation, table, succeeded); });
        },
        Qt::DirectConnection);
    connect(
        m_service.get(), &AddressBookService::changed, this,
        [this] {
            // Turns the service's change signal into the store-changed notification, posted on the
            // main thread with this provider as its object; the observer registered below then
            // reloads.
            NotificationCenter::defaultCenter().postNotificationNameOnMainThread(ContactStoreDidChangeNotification,
                                                                                 QVariant::fromValue<QObject *>(this));
        },
        Qt::DirectConnection);
    // Catches this provider's own re-post and any other poster of the same name;
    // contactStoreDidChange() moves to the main thread if needed.
    NotificationCenter::defaultCenter().addObserver(ContactStoreDidChangeNotification, this,
                                                    [this](const Notification &) { contactStoreDidChange(); });
}

ContactStoreProvider::~ContactStoreProvider()
{
    // Removed first, so no store-changed notification can start a load while the service is being
    // torn down.
    NotificationCenter::defaultCenter().removeObserver(this);
    // The worker may be inside a handler above: it is stopped before anything it reads goes.
    m_service.reset();
    // Whoever still holds the searches finds nothing from now on.
    m_search->setTable(std::make_shared<ContactStoreSearch::Table>());
}

// Starts the service; the search table stays empty until a requested load is published.
void ContactStoreProvider::start() { m_service->start(); }

LocalContactList ContactStoreProvider::contacts() const { return m_search->contacts(); }

// Callers may keep this shared search after the provider is gone; the destructor empties its table
// instead of destroying it.
std::shared_ptr<const ContactStoreSearch> ContactStoreProvider::search() const { return m_search; }

LocalContactList ContactStoreSearch::contacts() const { return table()->contacts; }

std::shared_ptr<const ContactStoreSearch::Table> ContactStoreSearch::table() const
{
    // Only the pointer copy is locked; the caller reads the table without the lock, and the table
    // lives as long as that copy even if setTable() replaces it.
    QMutexLocker lock(&m_lock);
    return m_table;
}

void ContactStoreSearch::setTable(std::shared_ptr<const Table> table)
{
    QMutexLocker lock(&m_lock);
    m_table = std::move(table);
}

void ContactStoreProvider::loadAllContactsWithCompletion(std::function<void()> completion)
{
    // Each request gets the next generation, e.g. the third request is 3; a non-empty completion
    // is stored under it and runs when that generation reaches publish().
    const quint64 generation = ++m_requested;
    if (completion)
        m_completions.insert(generation, std::move(completion));
    m_service->load(generation);
}

void ContactStoreProvider::contactStoreDidChange()
{
    // The notification may come from any thread, and a load request changes main-thread state, so
    // the call is repeated on the main thread.
    if (!isMainThread()) {
        runInThreadOf(this, [this] { contactStoreDidChange(); });
        return;
    }
    // No completion here; listeners learn of the reload from the notification that publish()
    // posts.
    loadAllContactsWithCompletion();
}

std::shared_ptr<const ContactStoreSearch::Table> ContactStoreSearch::makeTable(const AddressBookLoad &load)
{
    // Each number is reduced three ways, once. For a stored "+1 (555) 010-2000", both allowed and
    // digits are "15550102000", and e164Reduced holds the digits of whatever
    // QVUtilities::formatNumber returns.
    auto table = std::make_shared<Table>();
    table->contacts = load.contacts;
    table->numbers.reserve(size_t(load.contacts.size()));
    for (const LocalContact &contact : load.contacts) {
        std::vector<Table::Number> numbers;
        numbers.reserve(size_t(contact.phoneNumbers.size()));
        for (const LocalContactPhoneNumber &number : contact.phoneNumbers) {
            numbers.push_back({ContactStoreProvider::reduce(number.value, NumberCharacters::Allowed),
                               ContactStoreProvider::reduce(number.value, NumberCharacters::DecimalDigits),
                               ContactStoreProvider::reduce(QVUtilities::formatNumber(number.value),
                                                            NumberCharacters::DecimalDigits)});
        }
        // Pushed for every contact, even one without numbers, so numbers[i] always belongs to
        // contacts[i].
        table->numbers.push_back(std::move(numbers));
    }
    return table;
}

void ContactStoreProvider::publish(quint64 generation, std::shared_ptr<const ContactStoreSearch::Table> table,
                                   bool succeeded)
{
    // A failed load still goes through the steps below: if newer, its table is installed, and its
    // completion and notification still run.
    if (!succeeded)
        console::printLine(QStringLiteral("Error enumerating contacts"));
    // Loads can finish out of order. If 2 arrives after 3 was published, the table from 2 is
    // discarded, but its completion still runs.
    if (generation > m_published) {
        m_published = generation;
        m_search->setTable(std::move(table));
    }
    if (std::function<void()> completion = m_completions.take(generation))
        completion();
    // Posted after every load, stale or failed included.
    NotificationCenter::defaultCenter().post(LocalContactDidFetchNotification);
}

// Keeps the characters of the chosen set in their order. For example, "(555) 010-20#" gives
// "55501020#" with Allowed and "55501020" with DecimalDigits.
QString ContactStoreProvider::reduce(const QString &text, NumberCharacters characterSet)
{
    QString reduced;
    reduced.reserve(text.size());
    // By Unicode scalar: a character outside the basic plane is kept or dropped with both its halves.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        char32_t c = unit.unicode();
        qsizetype length = 1;
        // A lone surrogate is classified as a single unit; its category is a surrogate, which
        // neither set accepts, so it is dropped.
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(unit, text.at(i + 1));
            length = 2;
        }
        const bool keep = characterSet == NumberCharacters::Allowed ? isAllowedNumberCharacter(c)
                                                                    : QChar::category(c) == QChar::Number_DecimalDigit;
        if (keep)
            reduced.append(text.constData() + i, length);
        // Skips the low surrogate after a pair has been kept or dropped as one character.
        i += length - 1;
    }
    return reduced;
}

// Scans every number of every contact and collects every match for the console line, listing a
// contact once per matching number. It returns only the earliest matching contact in load order.
std::optional<LocalContact> ContactStoreSearch::firstContactMatching(const QString &number,
                                                                     const NumberMatcher &matches) const
{
    QElapsedTimer timer;
    timer.start();
    // One snapshot for the whole scan, so a publish that happens meanwhile cannot mix two loads.
    const std::shared_ptr<const Table> t = table();
    QStringList found;
    qsizetype first = -1;
    for (qsizetype i = 0; i < t->contacts.size(); ++i) {
        for (const Table::Number &n : t->numbers[size_t(i)]) {
            if (matches(n.allowed, n.digits, n.e164Reduced)) {
                found.append(t->contacts[i].identifier);
                if (first < 0)
                    first = i;
            }
        }
    }
    console::printLine(QStringLiteral("contacts matching ") + number + QStringLiteral(" found: ")
                       + printedIdentifiers(found) + QStringLiteral(". return the first. time cost: ")
                       + seconds(timer));
    return first < 0 ? std::nullopt : std::optional<LocalContact>(t->contacts[first]);
}

std::optional<LocalContact> ContactStoreSearch::searchContactWith(const QString &number) const
{
    const QString wanted = ContactStoreProvider::reduce(number, NumberCharacters::Allowed);
    // Input with no allowed characters, e.g. "()-", matches nothing, instead of matching every
    // stored number that also reduces to empty.
    if (wanted.isEmpty())
        return std::nullopt;
    return firstContactMatching(number, [&](const QString &allowed, const QString &, const QString &) {
        // This overload compares only the allowed reductions; the digit and E.164 forms play no
        // part.
        return !allowed.isEmpty() && allowed == wanted;
    });
}

std::optional<LocalContact> ContactStoreSearch::searchContactWith(const QString &number,
                                                                  NumberCharacters characterSet) const
{
    const QString wanted = ContactStoreProvider::reduce(number, characterSet);
    if (wanted.isEmpty())
        return std::nullopt;
    // With DecimalDigits, "+1 555-0102" reduces to "15550102". A stored number matches when its
    // digit reduction or its E.164 digits equal that; wanted is non-empty here, so an empty
    // e164Reduced never matches.
    return firstContactMatching(number, [&](const QString &allowed, const QString &digits, const QString &e164) {
        const QString &stored = characterSet == NumberCharacters::Allowed ? allowed : digits;
        return e164 == wanted || (!stored.isEmpty() && stored == wanted);
    });
}

std::optional<LocalContact> ContactStoreSearch::searchContactFor(const QString &identifier) const
{
    QElapsedTimer timer;
    timer.start();
    const std::shared_ptr<const Table> t = table();
    std::optional<LocalContact> found;
    for (const LocalContact &contact : t->contacts) {
        // A contact without phone numbers is skipped even when its identifier matches, so such a
        // contact is never returned.
        if (!contact.phoneNumbers.isEmpty() && contact.identifier == identifier) {
            found = contact;
            break;
        }
    }
    console::printLine(QStringLiteral("contacts matching with identifier - ") + identifier + QStringLiteral(" found: ")
                       + printedIdentifiers(found ? QStringList{found->identifier} : QStringList())
                       + QStringLiteral(". return the first. time cost: ") + seconds(timer));
    return found;
}

std::optional<LocalContact> ContactStoreProvider::searchContactWith(const QString &number) const
{
    return m_search->searchContactWith(number);
}

std::optional<LocalContact> ContactStoreProvider::searchContactWith(const QString &number,
                                                                    NumberCharacters characterSet) const
{
    return m_search->searchContactWith(number, characterSet);
}

std::optional<LocalContact> ContactStoreProvider::searchContactFor(const QString &identifier) const
{
    return m_search->searchContactFor(identifier);
}

QString ContactStoreProvider::fullName(const LocalContact &contact)
{
    // The lambda supplies the fallback text ContactNameOrder may use: the full name if it has
    // non-whitespace text, otherwise the organization.
    const QString name = ContactNameOrder::contactDisplayName(contact.givenName, contact.familyName, [&contact] {
        return !contact.fullName.trimmed().isEmpty() ? contact.fullName : contact.organization;
    });
    // A name that is only whitespace becomes a null string, so callers can test isEmpty().
    return name.trimmed().isEmpty() ? QString() : name;
}

QString ContactStoreProvider::shownFullName(const LocalContact &contact)
{
    const QString name = ContactNameOrder::shownContactName(contact.givenName, contact.familyName, [&contact] {
        return !contact.fullName.trimmed().isEmpty() ? contact.fullName : contact.organization;
    });
    // Null exactly when fullName() is null, so the shown form and the plain form agree on whether
    // a contact has a name.
    return fullName(contact).isEmpty() ? QString() : name;
}

QString ContactStoreProvider::fullNameOfContactWithNumber(const QString &number) const
{
    // Uses the Allowed-only match, which compares numbers reduced to letters, digits, '*' and '#',
    // as the lookup interface requires.
    const std::optional<LocalContact> contact = searchContactWith(number);
    return contact ? fullName(*contact) : QString();
}

} // namespace tarnel
