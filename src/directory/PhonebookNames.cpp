/*
 * Keeps a table, under a mutex, from chat user names and SMS user names to the first and last
 * names of the records that carry them, so any thread can look a name up. Each record adds one
 * entry per non-empty key, tagged with a sequence number. Removal finds the entry again by that
 * number. A look-up takes the highest-numbered entry that passes a filter, copies it under the
 * lock and joins the name outside it. replace swaps in a whole table built elsewhere.
 */
#include "directory/PhonebookNames.h"

#include "directory/ContactNameOrder.h"
#include "directory/QVXPhonebookRecord.h"

#include <utility>

namespace tarnel {

namespace {

// A null server (the user's own) matches only a null server, never an empty string, even though
// the two compare equal with ==.
bool namesSameServer(const QString &a, const QString &b) { return a.isNull() == b.isNull() && a == b; }

void insertName(QHash<QString, PhonebookNames::Bucket> &index, const QString &key, const PhonebookNames::Entry &entry)
{
    if (!key.isEmpty())
        index[key].append(entry);
}

// Only the first entry with this seq goes. A bucket left empty is erased, so the hash never keeps
// a key with no entries.
void removeName(QHash<QString, PhonebookNames::Bucket> &index, const QString &key, quint64 seq)
{
    if (key.isEmpty())
        return;
    const auto it = index.find(key);
    if (it == index.end())
        return;
    PhonebookNames::Bucket &bucket = it.value();
    for (qsizetype i = 0; i < bucket.size(); ++i) {
        if (bucket[i].seq == seq) {
            bucket.remove(i);
            break;
        }
    }
    if (bucket.isEmpty())
        index.erase(it);
}

// The highest accepted seq wins, whatever its place in the bucket: with accepted entries of seq 4
// and 9, the one with 9 answers.
template<typename Accept>
const PhonebookNames::Entry *lastNameEntry(const QHash<QString, PhonebookNames::Bucket> &index, const QString &key,
                                    Accept &&accept)
{
    if (key.isEmpty())
        return nullptr;
    const auto it = index.constFind(key);
    if (it == index.constEnd())
        return nullptr;
    const PhonebookNames::Entry *best = nullptr;
    for (const PhonebookNames::Entry &e : it.value())
        if ((!best || e.seq > best->seq) && accept(e))
            best = &e;
    return best;
}

} // namespace

// A record with neither an IM user nor an external IM name gets no entry at all.
void PhonebookNames::Table::add(const QVXPhonebookRecord &record, quint64 seq)
{
    const Entry entry{seq, record.inServerName(), record.isLocal(), record.firstName(), record.lastName()};
    insertName(byImUser, record.imUser(), entry);
    insertName(byExternalIm, record.externalImUsername(), entry);
}

void PhonebookNames::add(const QVXPhonebookRecord &record, quint64 seq)
{
    const std::lock_guard lock(m_mutex);
    m_table.add(record, seq);
}

void PhonebookNames::remove(const QVXPhonebookRecord &record, quint64 seq)
{
    const std::lock_guard lock(m_mutex);
    removeName(m_table.byImUser, record.imUser(), seq);
    removeName(m_table.byExternalIm, record.externalImUsername(), seq);
}

void PhonebookNames::replace(Table table)
{
    // The old table is freed outside the lock: a reader waits for a swap, not for thousands of frees.
    Table old;
    {
        const std::lock_guard lock(m_mutex);
        old = std::exchange(m_table, std::move(table));
    }
}

void PhonebookNames::clear() { replace(Table{}); }

QString PhonebookNames::nameOf(const Entry &entry)
{
    // As QVXPhonebookRecord::displayName(): both names in the display order, joined by a blank.
    const bool givenFirst = ContactNameOrder::displayOrder() == ContactNameOrder::GivenNameFirst;
    const QString name = givenFirst ? entry.firstName + QLatin1Char(' ') + entry.lastName
                                    : entry.lastName + QLatin1Char(' ') + entry.firstName;
    // Blank names give null: an empty first and last name join to " ", which trims to empty.
    return name.trimmed().isEmpty() ? QString() : name;
}

QString PhonebookNames::nameOfImUser(const QString &imUser, const QString &server) const
{
    Entry found;
    {
        const std::lock_guard lock(m_mutex);
        const Entry *entry = lastNameEntry(m_table.byImUser, imUser, [&server](const Entry &e) {
            return namesSameServer(e.server, server);
        });
        if (!entry)
            return QString();
        // The entry is copied because the pointer into the bucket is valid only while the lock is
        // held.
        found = *entry;
    }
    return nameOf(found);
}

QString PhonebookNames::nameOfExternalImUsername(const QString &username) const
{
    Entry found;
    {
        const std::lock_guard lock(m_mutex);
        // Only local records answer an external user name; the server does not matter here.
        const Entry *entry = lastNameEntry(m_table.byExternalIm, username, [](const Entry &e) { return e.local; });
        if (!entry)
            return QString();
        found = *entry;
    }
    return nameOf(found);
}

} // namespace tarnel
