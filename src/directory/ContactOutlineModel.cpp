/*
 * Presents contacts as a one-column tree in one of two shapes: section titles with people under
 * them, or a flat list of results with an optional trailing show-more row. While numbers are
 * expanded, people carry phone-number rows as children. Each index encodes its place in its
 * internal id, and locate() decodes that id into a Location that every read goes through. New
 * lists arrive whole through replaceSections() and replaceResults(), which diff them against what
 * is shown and emit row removals, insertions and data changes rather than a reset. Lists not on
 * screen are swapped in silently, and switching shape resets the model.
 */
#include "directory/ContactOutlineModel.h"

#include "directory/LPContactsUtility.h"
#include "directory/QVCorvantaContacts.h"

#include <QHash>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace tarnel {
namespace {

// Where an index sits is written into its internal id:
//   0                                   a top-level row (section title, or person / show-more row of results)
//   parent row + 1                      a child of a top-level row (person in a section, or number of a result)
//   bit 63 | section << 32 | person     a number row of a person in a section
constexpr quint64 kContactOutlineNumberBit = quint64(1) << 63;

} // namespace

ContactOutlineModel::ContactOutlineModel(QObject *parent) : QAbstractItemModel(parent) {}

ContactOutlineModel::~ContactOutlineModel() = default;

void ContactOutlineModel::setShouldExpandPhoneNumber(bool expand)
{
    if (expand == m_expand)
        return;
    // Expanding changes which people have children, so the whole tree is reset instead of rows
    // being inserted under each person.
    beginResetModel();
    m_expand = expand;
    // When numberRowsOnlyWhenExpanded() holds, every entry in both the sections and the results is
    // refilled inside the reset, or emptied when collapsing.
    if (numberRowsOnlyWhenExpanded()) {
        const auto refill = [this, expand](QList<Entry> &entries) {
            for (Entry &e : entries)
                e.numbers = expand ? numberRowsOf(e.key) : QList<PhoneNumberRow>();
        };
        for (Section &s : m_sections)
            refill(s.entries);
        refill(m_results);
    }
    endResetModel();
}

// Here every key has no number rows.
QList<PhoneNumberRow> ContactOutlineModel::numberRowsOf(Key) const { return {}; }

// The section titles in row order, taken from the sections even while results are shown.
QStringList ContactOutlineModel::sortedIndex() const
{
    QStringList titles;
    titles.reserve(m_sections.size());
    for (const Section &s : m_sections)
        titles.append(s.title);
    return titles;
}

ContactOutlineModel::Location ContactOutlineModel::locate(const QModelIndex &index) const
{
    // The Location starts invalid, so an index from another model, a row past the current lists,
    // or a packed number id seen while results are shown all decode as no item.
    Location l;
    if (!index.isValid() || index.model() != this)
        return l;
    const quint64 id = index.internalId();
    const int row = index.row();
    l.row = row;
    if (id == 0) {
        // A top-level row under results: with 3 results, row 3 is the show-more row only when that
        // row is on, and nothing otherwise.
        if (m_showsResults) {
            if (row < m_results.size()) {
                l.kind = PersonItem;
                l.person = row;
                l.valid = true;
            } else if (m_showMore && row == m_results.size()) {
                l.kind = ShowMoreItem;
                l.valid = true;
            }
        } else if (row < m_sections.size()) {
            l.kind = SectionItem;
            l.section = row;
            l.valid = true;
        }
        return l;
    }
    // Without the high bit, the id is the parent's row plus one. Id 4 therefore means a number of
    // result 3 or a person of section 3, depending on the shape.
    if (!(id & kContactOutlineNumberBit)) {
        const quint64 parentRow = id - 1;
        if (m_showsResults) {
            if (parentRow < quint64(m_results.size()) && row < m_results.at(parentRow).numbers.size()) {
                l.kind = NumberItem;
                l.person = int(parentRow);
                l.valid = true;
            }
        } else if (parentRow < quint64(m_sections.size()) && row < m_sections.at(parentRow).entries.size()) {
            l.kind = PersonItem;
            l.section = int(parentRow);
            l.person = row;
            l.valid = true;
        }
        return l;
    }
    // A number of a section's person has the section in bits 32 to 62 and the person in the low 32
    // bits: section 2, person 5 is bit 63 | 2 << 32 | 5.
    const quint64 section = (id & ~kContactOutlineNumberBit) >> 32;
    const quint64 person = id & 0xffffffffu;
    if (!m_showsResults && section < quint64(m_sections.size())
        && person < quint64(m_sections.at(section).entries.size())
        && row < m_sections.at(section).entries.at(person).numbers.size()) {
        l.kind = NumberItem;
        l.section = int(section);
        l.person = int(person);
        l.valid = true;
    }
    return l;
}

const ContactOutlineModel::Entry *ContactOutlineModel::entryOf(const Location &l) const
{
    // Only person and number rows have an entry; the Location must come from locate() under the
    // current shape, since its indices are not checked again here.
    if (!l.valid || (l.kind != PersonItem && l.kind != NumberItem))
        return nullptr;
    return m_showsResults ? &m_results.at(l.person) : &m_sections.at(l.section).entries.at(l.person);
}

ContactOutlineModel::ItemKind ContactOutlineModel::itemKind(const QModelIndex &index) const
{
    return locate(index).kind;
}

ContactOutlineModel::Key ContactOutlineModel::keyAt(const QModelIndex &index) const
{
    const Location l = locate(index);
    // Any row that is not a person gives key 0, a person's number rows included.
    return l.kind == PersonItem ? entryOf(l)->key : 0;
}

QModelIndex ContactOutlineModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return {};
    if (!parent.isValid())
        return createIndex(row, column, quintptr(0));
    // Children get their id from their parent's place: a section's person gets section + 1, a
    // result's number gets person + 1, and a section person's number gets the packed form. These
    // are the same three forms that locate() and parent() decode.
    const Location l = locate(parent);
    if (l.kind == SectionItem)
        return createIndex(row, column, quintptr(l.section + 1));
    if (m_showsResults)
        return createIndex(row, column, quintptr(l.person + 1));
    return createIndex(row, column,
                       quintptr(kContactOutlineNumberBit | (quint64(l.section) << 32) | quint64(l.person)));
}

QModelIndex ContactOutlineModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    const quint64 id = child.internalId();
    if (id == 0)
        return {};
    if (!(id & kContactOutlineNumberBit))
        return createIndex(int(id - 1), 0, quintptr(0));
    // A packed id's parent is the person row inside its section, indexed with that section's plain
    // id.
    const quint64 section = (id & ~kContactOutlineNumberBit) >> 32;
    return createIndex(int(id & 0xffffffffu), 0, quintptr(section + 1));
}

int ContactOutlineModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return m_showsResults ? int(m_results.size()) + (m_showMore ? 1 : 0) : int(m_sections.size());
    if (parent.column() > 0)
        return 0;
    const Location l = locate(parent);
    if (!l.valid)
        return 0;
    switch (l.kind) {
    case SectionItem: return int(m_sections.at(l.section).entries.size());
    // People report child rows only while expanded, even when their entries hold numbers while
    // collapsed.
    case PersonItem: return m_expand ? int(entryOf(l)->numbers.size()) : 0;
    default: return 0;
    }
}

int ContactOutlineModel::columnCount(const QModelIndex &) const { return 1; }

bool ContactOutlineModel::hasChildren(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return rowCount(parent) > 0;
    if (parent.column() > 0)
        return false;
    // A person is expandable while numbers are expanded, even one without numbers.
    const Location l = locate(parent);
    return l.valid && (l.kind == SectionItem || (l.kind == PersonItem && m_expand));
}

namespace {

QString numberSaid(const PhoneNumberRow &n)
{
    // A number 12345 with label "work" reads "12345 (work)"; an empty label leaves the number
    // alone.
    return n.label.isEmpty() ? n.number : n.number + QStringLiteral(" (") + n.label + u')';
}

} // namespace

QVariant ContactOutlineModel::data(const QModelIndex &index, int role) const
{
    const Location l = locate(index);
    if (!l.valid || index.column() != 0)
        return {};
    // ItemKindRole is answered for every valid row before any per-kind role.
    if (role == ItemKindRole)
        return int(l.kind);
    switch (l.kind) {
    case SectionItem:
        if (role == Qt::DisplayRole || role == SectionTitleRole)
            return m_sections.at(l.section).title;
        return {};
    case PersonItem: {
        const Key key = entryOf(l)->key;
        if (role != Qt::AccessibleTextRole)
            return personData(key, role);
        // What a screen reader says of a person's row: the name, then (where the numbers are not rows of their
        // own, and the row draws a record's columns) the company, department and e-mail, and each number as a
        // number row says it.
        QStringList said{personData(key, Qt::DisplayRole).toString()};
        // While expanded, the numbers are rows a screen reader reaches on their own, so the person
        // row speaks its name alone.
        if (!m_expand) {
            const auto record = personData(key, FirstSourceRole).value<QVXPhonebookRecordPtr>();
            if (record)
                for (const QString &column : {record->company(), record->department(), record->email()})
                    if (!column.trimmed().isEmpty())
                        said << column.trimmed();
            // A directory's record keeps no number rows of its own, yet its row draws the record's numbers.
            QList<PhoneNumberRow> numbers = numberRowsOf(key);
            if (numbers.isEmpty() && record)
                numbers = phoneNumberRows(*record);
            for (const PhoneNumberRow &n : numbers)
                said << numberSaid(n);
        }
        // For example, a name, a company and one number give "name, company, 12345 (work)".
        return said.join(QStringLiteral(", "));
    }
    case NumberItem: {
        // Here l.row is the number's own row under its person.
        const PhoneNumberRow &n = entryOf(l)->numbers.at(l.row);
        if (role == Qt::DisplayRole || role == NumberRole)
            return n.number;
        if (role == NumberLabelRole)
            return n.label;
        // Said as the row draws it: "number (label)".
        if (role == Qt::AccessibleTextRole)
            return numberSaid(n);
        return {};
    }
    case ShowMoreItem: return role == Qt::DisplayRole ? QVariant(showMoreText()) : QVariant();
    }
    return {};
}

Qt::ItemFlags ContactOutlineModel::flags(const QModelIndex &index) const
{
    const Location l = locate(index);
    if (!l.valid || index.column() != 0)
        return Qt::NoItemFlags;
    switch (l.kind) {
    // Sections can be activated but never selected.
    case SectionItem: return Qt::ItemIsEnabled;
    case ShowMoreItem: return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    case NumberItem: return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    case PersonItem: break;
    }
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // A collapsed person is marked as never having children, which matches the zero rows
    // rowCount() gives it.
    if (!m_expand)
        f |= Qt::ItemNeverHasChildren;
    return f;
}

// --- changes ----------------------------------------------------------------------------------------------

void ContactOutlineModel::setShowsResults(bool showsResults)
{
    if (showsResults == m_showsResults)
        return;
    // Switching shape replaces every top-level row, so the whole model is reset.
    beginResetModel();
    m_showsResults = showsResults;
    endResetModel();
}

void ContactOutlineModel::setShowsMoreRow(bool show)
{
    if (show == m_showMore)
        return;
    // While sections are shown, the show-more row is not a row at all, so only the flag changes
    // and no rows are signalled.
    if (!m_showsResults) {
        m_showMore = show;
        return;
    }
    // The show-more row sits directly after the last result.
    const int row = int(m_results.size());
    if (show) {
        beginInsertRows(QModelIndex(), row, row);
        m_showMore = true;
        endInsertRows();
    } else {
        beginRemoveRows(QModelIndex(), row, row);
        m_showMore = false;
        endRemoveRows();
    }
}

void ContactOutlineModel::replaceResults(QList<Entry> results)
{
    // Results not on screen are stored without row signals; setShowsResults() resets the model
    // when they appear.
    if (!m_showsResults) {
        m_results = std::move(results);
        return;
    }
    syncEntries(QModelIndex(), m_results, std::move(results));
}

ContactOutlineModel::SectionGrouping::SectionGrouping() = default;

ContactOutlineModel::SectionGrouping::~SectionGrouping() = default;

void ContactOutlineModel::SectionGrouping::add(QStringView nameKey, const Entry &entry)
{
    // The indexer is made on first use, so a grouping fed only through addTitled() never builds
    // one.
    if (!m_indexer)
        m_indexer = std::make_unique<SectionIndexer>();
    addTitled(m_indexer->titleForName(nameKey), entry);
}

void ContactOutlineModel::SectionGrouping::addTitled(const QString &title, const Entry &entry)
{
    // A null title, whether from the indexer or the caller, drops the entry.
    if (title.isNull())
        return;
    // Consecutive entries with the same title skip the hash look-up. A title seen earlier but not
    // last goes back to its existing section, so the entries of one section need not arrive
    // together.
    if (m_last < 0 || m_sections.at(m_last).title != title) {
        auto found = m_sectionOf.constFind(title);
        if (found == m_sectionOf.constEnd()) {
            found = m_sectionOf.insert(title, m_sections.size());
            m_sections.append(Section{title, {}});
        }
        m_last = *found;
    }
    m_sections[m_last].entries.append(entry);
}

void ContactOutlineModel::replaceSections(QList<Section> sections)
{
    // Empty sections are dropped and the rest are ordered by title; the stable sort keeps equal
    // titles in their given order.
    sections.removeIf([](const Section &s) { return s.entries.isEmpty(); });
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section &a, const Section &b) { return a.title < b.title; });
    if (m_showsResults) {
        m_sections = std::move(sections);
        return;
    }

    QSet<QString> titles;
    titles.reserve(sections.size());
    for (const Section &s : sections)
        titles.insert(s.title);
    // Sections whose titles are gone are removed from the end backward, one signal per contiguous
    // run, so the rows still to be visited keep their numbers.
    for (qsizetype i = m_sections.size() - 1; i >= 0;) {
        if (titles.contains(m_sections.at(i).title)) {
            --i;
            continue;
        }
        const qsizetype last = i;
        while (i >= 0 && !titles.contains(m_sections.at(i).title))
            --i;
        beginRemoveRows(QModelIndex(), int(i + 1), int(last));
        m_sections.remove(i + 1, last - i);
        endRemoveRows();
    }

    // What is left is in the new order; walk the new list, syncing kept sections and inserting new runs.
    qsizetype j = 0;
    // Both lists are now in title order, so one forward walk syncs each kept title and inserts
    // each run of new titles before the next kept one. With kept A and C and a new list of A, B
    // and C, A is synced, B is inserted at row 1, and C is synced.
    for (qsizetype i = 0; i < sections.size();) {
        if (j < m_sections.size() && m_sections.at(j).title == sections.at(i).title) {
            // A kept section has its people diffed under the section's own index rather than being
            // replaced.
            syncEntries(index(int(j), 0), m_sections[j].entries, std::move(sections[i].entries));
            ++i;
            ++j;
            continue;
        }
        qsizetype k = i;
        while (k < sections.size() && !(j < m_sections.size() && m_sections.at(j).title == sections.at(k).title))
            ++k;
        beginInsertRows(QModelIndex(), int(j), int(j + (k - i) - 1));
        for (qsizetype n = i; n < k; ++n)
            m_sections.insert(j + (n - i), std::move(sections[n]));
        endInsertRows();
        j += k - i;
        i = k;
    }
}

void ContactOutlineModel::replaceAll(const QModelIndex &parent, QList<Entry> &current, QList<Entry> target)
{
    // This is the fallback for lists that cannot be matched row by row: every row goes in one
    // removal, then the target comes in one insertion.
    if (!current.isEmpty()) {
        beginRemoveRows(parent, 0, int(current.size() - 1));
        current.clear();
        endRemoveRows();
    }
    if (!target.isEmpty()) {
        beginInsertRows(parent, 0, int(target.size() - 1));
        current = std::move(target);
        endInsertRows();
    }
}

void ContactOutlineModel::syncEntries(const QModelIndex &parent, QList<Entry> &current, QList<Entry> target)
{
    if (current.isEmpty() && target.isEmpty())
        return;

    // The usual refresh lists the same people in the same order: nothing moves, so no position needs looking
    // up (a hash of every person of a large list held the main thread for milliseconds). A list naming one
    // person twice still takes the way below.
    if (current.size() == target.size()
        && std::equal(current.cbegin(), current.cend(), target.cbegin(),
                      [](const Entry &a, const Entry &b) { return a.key == b.key; })) {
        // The keys are sorted only to detect a duplicate; with none, each row is updated in place
        // and nothing moves.
        std::vector<Key> keys;
        keys.reserve(size_t(target.size()));
        for (const Entry &e : std::as_const(target))
            keys.push_back(e.key);
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) == keys.end()) {
            for (qsizetype j = 0; j < current.size(); ++j)
                updateEntry(parent, j, current[j], target[j]);
            return;
        }
    }

    // Where each kept person goes. A list naming one person twice cannot be matched row for row: it is
    // replaced whole.
    QHash<Key, qsizetype> newPosition;
    newPosition.reserve(target.size());
    for (qsizetype i = 0; i < target.size(); ++i) {
        // A key named twice in the target has no single new position, so the whole list is
        // replaced.
        if (newPosition.contains(target.at(i).key))
            return replaceAll(parent, current, std::move(target));
        newPosition.insert(target.at(i).key, i);
    }
    const qsizetype n = current.size();
    std::vector<qsizetype> position(size_t(n), -1);
    {
        QSet<Key> seen;
        seen.reserve(n);
        for (qsizetype i = 0; i < n; ++i) {
            const Key key = current.at(i).key;
            // A key named twice among the current rows falls back in the same way.
            if (seen.contains(key))
                return replaceAll(parent, current, std::move(target));
            seen.insert(key);
            // position maps each current row to its row in the target, or −1 when that person is
            // leaving.
            position[size_t(i)] = newPosition.value(key, -1);
        }
    }

    // The people that stay in place form the longest run of rows whose new positions increase; everyone
    // else is removed (and, if still listed, inserted again at the new place).
    std::vector<qsizetype> tails; // index into current of the last row of the best run of each length
    std::vector<qsizetype> previous(size_t(n), -1);
    // This finds a longest run of increasing new positions in O(n log n). tails[len − 1] holds the
    // current row that ends the best run of that length with the smallest last position, and
    // previous links each row to its predecessor in its run. For new positions 2, 0, 1, 3, the
    // rows bound for 0, 1 and 3 stay, and the row bound for 2 is removed and inserted again.
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype p = position[size_t(i)];
        if (p < 0)
            continue;
        const auto slot = std::lower_bound(tails.begin(), tails.end(), p, [&](qsizetype row, qsizetype value) {
            return position[size_t(row)] < value;
        });
        if (slot != tails.begin())
            previous[size_t(i)] = *(slot - 1);
        if (slot == tails.end())
            tails.push_back(i);
        else
            *slot = i;
    }
    std::vector<bool> keep(size_t(n), false);
    // Walking back from the last tail through previous marks exactly the rows of one longest run.
    for (qsizetype i = tails.empty() ? -1 : tails.back(); i >= 0; i = previous[size_t(i)])
        keep[size_t(i)] = true;

    // Rows not kept are removed from the end backward in contiguous runs, as for sections.
    for (qsizetype i = n - 1; i >= 0;) {
        if (keep[size_t(i)]) {
            --i;
            continue;
        }
        const qsizetype last = i;
        while (i >= 0 && !keep[size_t(i)])
            --i;
        beginRemoveRows(parent, int(i + 1), int(last));
        current.remove(i + 1, last - i);
        endRemoveRows();
    }

    // After removal, the remaining rows are in target order, so the same forward walk as for
    // sections updates the matches and inserts each run of newcomers and moved people.
    qsizetype j = 0;
    for (qsizetype i = 0; i < target.size();) {
        if (j < current.size() && current.at(j).key == target.at(i).key) {
            updateEntry(parent, j, current[j], target[i]);
            ++i;
            ++j;
            continue;
        }
        qsizetype k = i;
        while (k < target.size() && !(j < current.size() && current.at(j).key == target.at(k).key))
            ++k;
        beginInsertRows(parent, int(j), int(j + (k - i) - 1));
        for (qsizetype m = i; m < k; ++m)
            current.insert(j + (m - i), std::move(target[m]));
        endInsertRows();
        j += k - i;
        i = k;
    }
}

void ContactOutlineModel::updateEntry(const QModelIndex &parent, qsizetype row, Entry &current, Entry &target)
{
    // The fingerprint alone decides whether the person's row reports a data change; the numbers
    // are handled separately.
    const bool changed = current.fingerprint != target.fingerprint;
    current.fingerprint = target.fingerprint;
    // Numbers are rows only while expanded, so only then are their changes signalled; while
    // collapsed they are simply taken over.
    if (m_expand)
        syncNumbers(index(int(row), 0, parent), current.numbers, target.numbers);
    else
        current.numbers = std::move(target.numbers);
    if (changed) {
        const QModelIndex at = index(int(row), 0, parent);
        emit dataChanged(at, at);
    }
}

void ContactOutlineModel::syncNumbers(const QModelIndex &person, QList<PhoneNumberRow> &current,
                                      const QList<PhoneNumberRow> &target)
{
    // Number rows are matched by position, not by identity: surplus rows go from the end, the
    // shared prefix is overwritten with one data change over its whole span, and extra target rows
    // are appended.
    if (current == target)
        return;
    if (current.size() > target.size()) {
        beginRemoveRows(person, int(target.size()), int(current.size() - 1));
        current.resize(target.size());
        endRemoveRows();
    }
    const qsizetype common = current.size();
    // Only the first common target rows are compared, since current has been cut to that length
    // and target holds at least that many.
    if (!std::equal(current.begin(), current.end(), target.begin())) {
        std::copy(target.begin(), target.begin() + common, current.begin());
        emit dataChanged(index(0, 0, person), index(int(common - 1), 0, person));
    }
    if (target.size() > current.size()) {
        beginInsertRows(person, int(current.size()), int(target.size() - 1));
        current.append(target.mid(current.size()));
        endInsertRows();
    }
}

} // namespace tarnel
