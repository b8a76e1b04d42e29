/*
 * Presents MainSearch's results as a two-level Qt item model: one top-level row per section, in
 * the search's category order, with that section's hits beneath it. reload() copies the keyword,
 * the categories, the per-section row counts and the result lists from the search and clears the
 * caches, so every query answers from that copy until the next reload. data() answers section rows
 * with their title and passes hit rows to a helper for the section's category. Avatars and unread
 * counts are read lazily and cached for the current copy; a chat-data update from ScreenEvents
 * drops the unread counts and repaints the hits. identity() and indexOf() name a row by category
 * and key and find it again in the current copy.
 */
#include "ui/search/MainSearchResultModel.h"

#include "ui/common/ScreenEvents.h"

#include "chatstore/QVMessage.h"
#include "directory/ContactStoreProvider.h"
#include "foundation/Localization.h"

#include <QCoreApplication>
#include <QPoint>

namespace tarnel {

namespace {

using SearchCategory = MainSearch::Category;
using SearchRowKind = MainSearchResultModel::RowKind;

// Gives the kind a section's hits report; coporateContacts has no hit kind of its own and falls
// through to section.
SearchRowKind searchRowKindOf(SearchCategory category)
{
    switch (category) {
    case SearchCategory::corvantaContacts: return SearchRowKind::phonebookRecord;
    case SearchCategory::localContacts: return SearchRowKind::localContact;
    case SearchCategory::conversation: return SearchRowKind::conversation;
    case SearchCategory::message: return SearchRowKind::message;
    case SearchCategory::coporateContacts: break;
    }
    return SearchRowKind::section;
}

// Joins the non-empty parts among company, department and email with ", ": company "North",
// department "Sales" and no email give "North, Sales"; all three empty give an empty string.
QString searchCompanyLine(const QVXPhonebookRecord &record)
{
    QStringList kept;
    for (const QString &part : {record.company(), record.department(), record.email()})
        if (!part.isEmpty())
            kept << part;
    return kept.join(QStringLiteral(", "));
}

// An empty number becomes an invalid QVariant, so the row can tell a missing number from one to
// draw.
QVariant searchNumberLine(const QString &number) { return number.isEmpty() ? QVariant() : QVariant(number); }

// Read by screen readers: every line the row shows.
QString searchSpokenText(const QStringList &lines)
{
    // Empty lines are dropped, so an absent company or unread count leaves no empty item between
    // the commas.
    QStringList kept;
    for (const QString &line : lines)
        if (!line.isEmpty())
            kept << line;
    return kept.join(QStringLiteral(", "));
}

} // namespace

MainSearchResultModel::MainSearchResultModel(QObject *parent) : QAbstractItemModel(parent)
{
    // Any chat data update may change unread counts, so each one goes to recountUnread.
    connect(&ScreenEvents::shared(), &ScreenEvents::chatDataDidUpdate, this, &MainSearchResultModel::recountUnread);
}

void MainSearchResultModel::recountUnread()
{
    // An empty cache means no count has been read since the last reload or recount, so no row
    // shows a stale one and nothing needs repainting.
    if (m_unreadCounts.isEmpty())
        return;
    m_unreadCounts.clear();
    // Every section with rows gets one dataChanged over all its hits for the unread and spoken
    // roles; the next paint then reads the counts from the store again through unreadCount.
    for (int section = 0; section < m_categories.size(); ++section) {
        const int rows = m_counts.value(section);
        if (rows <= 0)
            continue;
        const QModelIndex parent = index(section, 0);
        emit dataChanged(index(0, 0, parent), index(rows - 1, 0, parent), {UnreadCountRole, Qt::AccessibleTextRole});
    }
}

// The search is not connected to here; the model shows the search's state as of this call and of
// each later reload().
void MainSearchResultModel::setSearch(MainSearch *search)
{
    m_search = search;
    reload();
}

void MainSearchResultModel::reload()
{
    // The whole copy is replaced under a model reset, so views drop their indexes into the old
    // lists instead of keeping them.
    beginResetModel();
    m_categories.clear();
    m_counts.clear();
    m_avatars.clear();
    m_unreadCounts.clear();
    m_records = {};
    m_contacts = {};
    m_conversations = {};
    m_messages = {};
    m_keyword.clear();
    if (m_search) {
        m_keyword = m_search->searchKeyword();
        m_categories = m_search->searchCategories();
        // m_counts stays parallel to m_categories: entry n is the row count MainSearch reports for
        // section n.
        for (const SearchCategory category : std::as_const(m_categories))
            m_counts.append(m_search->rowCount(category));
        m_records = m_search->phonebookResults();
        m_contacts = m_search->localResults();
        m_conversations = m_search->conversationResults();
        m_messages = m_search->messageResults();
    }
    endResetModel();
}

// Section rows carry internal id 0 and a hit in section s carries s + 1: index(2, 0, index(1, 0))
// makes row 2 with id 2, which parent() maps back to section 1.
QModelIndex MainSearchResultModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < m_categories.size() ? createIndex(row, 0, quintptr(0)) : QModelIndex();
    // A hit never has children, and a row at or past its section's count gets no index.
    if (sectionOf(parent) >= 0 || parent.row() >= m_counts.size() || row >= m_counts.at(parent.row()))
        return {};
    return createIndex(row, 0, quintptr(parent.row() + 1));
}

QModelIndex MainSearchResultModel::parent(const QModelIndex &child) const
{
    // A section row, for which sectionOf is negative, sits under the invisible root.
    const int section = child.isValid() ? sectionOf(child) : -1;
    return section < 0 ? QModelIndex() : createIndex(section, 0, quintptr(0));
}

int MainSearchResultModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_categories.size());
    // Only a section row in column 0 that lies within the copy has hits beneath it.
    if (parent.column() != 0 || sectionOf(parent) >= 0 || parent.row() >= m_counts.size())
        return 0;
    return m_counts.at(parent.row());
}

int MainSearchResultModel::columnCount(const QModelIndex &) const { return 1; }

Qt::ItemFlags MainSearchResultModel::flags(const QModelIndex &index) const
{
    // A section row is a title: readable, never selected (the outline also keeps the keyboard off it). A hit
    // says it never has rows beneath it: a tree view otherwise keeps a persistent index per hit it lays out
    // (thousands for a one-letter keyword), and looks each one up again at every layout.
    if (!index.isValid())
        return Qt::NoItemFlags;
    return sectionOf(index) < 0 ? Qt::ItemIsEnabled
                                : Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

QVariant MainSearchResultModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    const int section = sectionOf(index);
    if (section < 0) {
        if (index.row() >= m_categories.size())
            return {};
        // A section row answers only its title, for display and for screen readers, plus its kind
        // and category.
        const SearchCategory category = m_categories.at(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return MainSearch::title(category);
        case KindRole: return int(SearchRowKind::section);
        case CategoryRole: return int(category);
        // Section rows report row -1 so that a reader of RowRole can tell them from a section's
        // first hit.
        case RowRole: return -1;
        default: return {};
        }
    }
    if (section >= m_categories.size() || index.row() >= m_counts.at(section))
        return {};
    const SearchCategory category = m_categories.at(section);
    // Kind, category and row are answered the same way for every hit; all other roles go to the
    // helper for the section's category.
    switch (role) {
    case KindRole: return int(searchRowKindOf(category));
    case CategoryRole: return int(category);
    case RowRole: return index.row();
    default: break;
    }
    switch (category) {
    case SearchCategory::corvantaContacts: return recordData(index.row(), role);
    case SearchCategory::localContacts: return contactData(index.row(), role);
    case SearchCategory::conversation: return conversationData(m_conversations.at(size_t(index.row())), role);
    case SearchCategory::message: return messageData(index.row(), role);
    case SearchCategory::coporateContacts: break;
    }
    return {};
}

QVariant MainSearchResultModel::recordData(int row, int role) const
{
    // A row past the copied records, or a null record, answers every role with nothing.
    if (row >= m_records.size() || !m_records.at(row))
        return {};
    const QVXPhonebookRecord &record = *m_records.at(row);
    switch (role) {
    case Qt::DisplayRole: return record.shownName();
    case CompanyLineRole: return searchCompanyLine(record);
    case PhoneNumberRole: return searchNumberLine(record.phoneNum());
    case MobileNumberRole: return searchNumberLine(record.mobileNumber());
    case OtherNumberRole: return searchNumberLine(record.otherNumber());
    case AvatarRole: {
        // The cache is read once a reload: a miss reads its file every time otherwise.
        auto found = m_avatars.constFind(row);
        if (found == m_avatars.cend())
            found = m_avatars.insert(row, m_search ? m_search->cachedAvatar(record) : QImage());
        return *found;
    }
    case Qt::AccessibleTextRole: {
        // Each number with the caption the row draws before it.
        QStringList lines{record.displayName(), searchCompanyLine(record)};
        // The captions are passed to translate in the "MainSearch" context; a mobile number 123
        // becomes "Mobile: 123" before translation, and an empty number adds no line.
        const std::pair<const char *, QString> numbers[] = {
            {"Phone", record.phoneNum()}, {"Mobile", record.mobileNumber()}, {"Other", record.otherNumber()}};
        for (const auto &[caption, number] : numbers)
            if (!number.isEmpty())
                lines << QCoreApplication::translate("MainSearch", caption) + QStringLiteral(": ") + number;
        return searchSpokenText(lines);
    }
    default: return {};
    }
}

QVariant MainSearchResultModel::contactData(int row, int role) const
{
    if (row >= m_contacts.size())
        return {};
    switch (role) {
    case Qt::DisplayRole: return ContactStoreProvider::shownFullName(m_contacts.at(row));
    // Screen readers get the full name, while the row itself shows the shown full name.
    case Qt::AccessibleTextRole: return ContactStoreProvider::fullName(m_contacts.at(row));
    case AvatarRole: return QImage(); // address-book contacts show the default picture
    default: return {};
    }
}

qint64 MainSearchResultModel::unreadCount(const chatstore::QVConversationPtr &conversation) const
{
    // A count is a store query: one per conversation and reload, however often the row is painted.
    const qint64 key = conversation->objectID().row;
    auto found = m_unreadCounts.constFind(key);
    if (found == m_unreadCounts.cend())
        found = m_unreadCounts.insert(key, conversation->unreadMessageCount());
    return *found;
}

QVariant MainSearchResultModel::conversationData(const chatstore::QVConversationPtr &conversation, int role) const
{
    if (!conversation)
        return {};
    switch (role) {
    case Qt::DisplayRole: return MainSearch::conversationName(*conversation);
    case PreviewRole: return conversation->detailText();
    case UnreadCountRole: return unreadCount(conversation);
    case Qt::AccessibleTextRole: {
        const qint64 unread = unreadCount(conversation);
        return searchSpokenText(
            {MainSearch::conversationName(*conversation), conversation->detailText(),
             unread > 0 ? localizedString(QStringLiteral("com.corvanta.tarnel.mainSearch.unread")).arg(unread)
                        : QString()});
    }
    default: return {};
    }
}

QVariant MainSearchResultModel::messageData(int row, int role) const
{
    const chatstore::QVMessagePtr &message = m_messages.at(size_t(row));
    if (!message)
        return {};
    const chatstore::QVConversationPtr conversation = message->inConversation();
    switch (role) {
    // A message without a conversation shows no name and, below, an unread count of zero.
    case Qt::DisplayRole: return conversation ? MainSearch::conversationName(*conversation) : QString();
    // The excerpt is worked out again for each role asked; PreviewMatchRole packs its match as a
    // QPoint with the start in x and the length in y.
    case PreviewRole: return messageExcerpt(message->text(), m_keyword).text;
    case PreviewMatchRole: {
        const MessageExcerpt excerpt = messageExcerpt(message->text(), m_keyword);
        return QPoint(excerpt.matchStart, excerpt.matchLength);
    }
    case UnreadCountRole: return conversation ? unreadCount(conversation) : qint64(0);
    case Qt::AccessibleTextRole: {
        const qint64 unread = conversation ? unreadCount(conversation) : 0;
        return searchSpokenText(
            {conversation ? MainSearch::conversationName(*conversation) : QString(),
             messageExcerpt(message->text(), m_keyword).text,
             unread > 0 ? localizedString(QStringLiteral("com.corvanta.tarnel.mainSearch.unread")).arg(unread)
                        : QString()});
    }
    default: return {};
    }
}

// A row's identity is its category, whether it is a section title, and a key: the record id, the
// address-book identifier, or the store row number of a conversation or message as a decimal
// string.
MainSearchResultModel::RowIdentity MainSearchResultModel::identity(const QModelIndex &index) const
{
    if (!index.isValid())
        return {};
    const int section = sectionOf(index);
    if (section < 0)
        return index.row() < m_categories.size() ? RowIdentity{int(m_categories.at(index.row())), true, {}}
                                                 : RowIdentity{};
    if (section >= m_categories.size() || index.row() >= m_counts.at(section))
        return {};
    const SearchCategory category = m_categories.at(section);
    const int row = index.row();
    RowIdentity id{int(category), false, {}};
    switch (category) {
    case SearchCategory::corvantaContacts:
        if (const auto &record = m_records.at(row))
            id.key = record->recordId();
        break;
    case SearchCategory::localContacts: id.key = m_contacts.at(row).identifier; break;
    case SearchCategory::conversation:
        if (const auto &conversation = m_conversations.at(size_t(row)))
            id.key = QString::number(conversation->objectID().row);
        break;
    case SearchCategory::message:
        if (const auto &message = m_messages.at(size_t(row)))
            id.key = QString::number(message->objectID().row);
        break;
    // coporateContacts hits have no key to be known by, so they get no identity.
    case SearchCategory::coporateContacts: return {};
    }
    if (id.key.isEmpty())
        return {}; // nothing to know it by: better no row again than another one
    return id;
}

// Finds the section by category, then scans its hits in order and compares each one's identity()
// with the given one, so the cost is one identity per hit up to the match; a category that is no
// longer listed, or a key that no longer matches, gives an invalid index.
QModelIndex MainSearchResultModel::indexOf(const RowIdentity &identity) const
{
    if (!identity.isValid())
        return {};
    const int section = int(m_categories.indexOf(static_cast<SearchCategory>(identity.category)));
    if (section < 0)
        return {};
    // A section title is matched by its category alone, without looking at any hit.
    const QModelIndex parentIndex = index(section, 0);
    if (identity.isSection)
        return parentIndex;
    for (int row = 0; row < m_counts.at(section); ++row) {
        const QModelIndex candidate = index(row, 0, parentIndex);
        if (this->identity(candidate) == identity)
            return candidate;
    }
    return {};
}

} // namespace tarnel
