/*
 * Drives a contact chooser over phonebook records: a picker object keeps the candidates, the
 * search text, the excluded records and the chosen ones, and two list models show its current rows
 * and its chips. configure() shows the list at once, then folds each record's searchable fields
 * into one haystack string in timer-driven slices and finally orders the records by the
 * phonebook's sort; the first search does any remaining work at once. The models learn of changes
 * only through signals: listReset resets the row model, rowsChecked refreshes check marks,
 * selectionChanged resets the chips. Single selection ends at chooseRow, multiple at done(), both
 * emitting didSelect and dismissRequested.
 */
#include "ui/chat/pickers/ChatContactPicker.h"

#include "chatstore/QVConversation.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "ui/chat/common/ChatText.h"

#include <algorithm>
#include <numeric>

namespace tarnel {

namespace {

// Between the fields of a record's folded search text: a keyword holding it is looked for field by field.
constexpr QChar kPickerFieldSeparator = QChar(0x1F);

// Maps an index 0 to 15 to one searchable field of a record; any other index gives null, so
// callers loop only below kPickerSearchFieldCount.
const QString *pickerSearchFields(const QVXPhonebookRecord &r, int i)
{
    switch (i) {
    case 0: return &r.firstName();
    case 1: return &r.lastName();
    case 2: return &r.firstNamePronunciation();
    case 3: return &r.lastNamePronunciation();
    case 4: return &r.otherName();
    case 5: return &r.company();
    case 6: return &r.department();
    case 7: return &r.jobTitle();
    case 8: return &r.nameTitle();
    case 9: return &r.phoneNum();
    case 10: return &r.mobileNumber();
    case 11: return &r.smsNumber();
    case 12: return &r.fax();
    case 13: return &r.email();
    case 14: return &r.loc();
    case 15: return &r.otherNumber();
    }
    return nullptr;
}
// Must equal the number of cases above: a larger count would dereference null in foldUpTo and
// filter.
constexpr int kPickerSearchFieldCount = 16;

// Compares by object identity, not by record content.
bool containsRecord(const QList<QVXPhonebookRecordPtr> &list, const QVXPhonebookRecord *record)
{
    return std::any_of(list.begin(), list.end(), [record](const auto &r) { return r.get() == record; });
}

} // namespace

QString foldedForContactSearch(const QString &text)
{
    // Text made only of ASCII characters has no marks to strip, so lowercasing it is enough.
    bool plain = true;
    for (QChar c : text)
        if (c.unicode() >= 0x80) {
            plain = false;
            break;
        }
    if (plain)
        return text.toLower();
    // Compatibility decomposition splits accented letters into a base letter plus combining marks,
    // and the marks are then dropped: "Müller" becomes "Mu", a mark and "ller", and folds to
    // "muller".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing && c.category() != QChar::Mark_Enclosing
            && c.category() != QChar::Mark_SpacingCombining)
            out.append(c);
    return out.toCaseFolded();
}

// ---- the picker ---------------------------------------------------------------------------------------------

ChatContactPicker::ChatContactPicker(QObject *parent) : QObject(parent), m_fillTimer(new QTimer(this))
{
    // With interval 0 each slice runs on a later event-loop turn, so input is handled between
    // slices.
    m_fillTimer->setInterval(0);
    connect(m_fillTimer, &QTimer::timeout, this, &ChatContactPicker::fillSlice);
}

void ChatContactPicker::configure(const QList<QVXPhonebookRecordPtr> &records,
                                  const QList<QVXPhonebookRecordPtr> &excluded,
                                  const QVXPhonebookRecordPtr &localRecord)
{
    m_localRecord = localRecord;
    m_allRecords.clear();
    m_haystacks.clear();
    m_searchOrder.clear();
    // When a permission callback is set and refuses, no records are kept and the list stays empty;
    // the excluded list is still stored.
    const bool allowed = !m_sources.allowPhonebook || m_sources.allowPhonebook();
    if (allowed) {
        m_allRecords.reserve(records.size());
        // Null records and the local record itself never become candidates.
        for (const auto &r : records)
            if (r && r != localRecord)
                m_allRecords.append(r);
    }
    m_excludedRecords = excluded;
    // The list shows now; the search's preparation follows on the next turns.
    m_filled = false;
    m_haystacks.reserve(m_allRecords.size());
    // The timer starts before filter(); with search text already set, filter calls finishFill,
    // which does all the work and stops the timer at once.
    m_fillTimer->start();
    filter();
}

void ChatContactPicker::fillSlice()
{
    // Each timeout folds up to kFillSliceRecords more records; only after all are folded does one
    // more timeout build the order and stop the timer.
    if (m_haystacks.size() < m_allRecords.size()) {
        foldUpTo(std::min(m_allRecords.size(), m_haystacks.size() + kFillSliceRecords));
        return;
    }
    // The order is a slice of its own: one pass when the candidates come sorted, as they usually do.
    orderForSearch();
}

void ChatContactPicker::finishFill()
{
    // Once the order is built, later searches only compare.
    if (m_filled)
        return;
    foldUpTo(m_allRecords.size());
    orderForSearch();
}

// Resumes from the number of haystacks already built, so slices and finishFill never fold a record
// twice.
void ChatContactPicker::foldUpTo(qsizetype end)
{
    // Folded once, so a keystroke only compares.
    for (qsizetype at = m_haystacks.size(); at < end; ++at) {
        const QVXPhonebookRecord &r = *m_allRecords[at];
        QString joined;
        for (int i = 0; i < kPickerSearchFieldCount; ++i) {
            // The separator keeps a keyword from matching across the end of one field and the
            // start of the next: first name "Ann" and last name "Lee" give "ann", separator,
            // "lee", which does not contain "annlee".
            if (i)
                joined.append(kPickerFieldSeparator);
            joined.append(*pickerSearchFields(r, i));
        }
        m_haystacks.append(foldedForContactSearch(joined));
    }
}

void ChatContactPicker::orderForSearch()
{
    // Results come in the phonebook's sort order.
    m_searchOrder.resize(m_allRecords.size());
    std::iota(m_searchOrder.begin(), m_searchOrder.end(), 0);
    const auto before = [this](qsizetype a, qsizetype b) {
        return QVXPhonebookManager::sortsBefore(*m_allRecords[a], *m_allRecords[b]);
    };
    // The is_sorted check costs one pass; stable_sort keeps records that compare equal in their
    // given order.
    if (!std::is_sorted(m_searchOrder.begin(), m_searchOrder.end(), before))
        std::stable_sort(m_searchOrder.begin(), m_searchOrder.end(), before);
    // The set flag and the stopped timer mark the preparation done until the next configure().
    m_filled = true;
    m_fillTimer->stop();
}

void ChatContactPicker::setMultipleSelection(bool multiple)
{
    if (m_multiple == multiple)
        return;
    m_multiple = multiple;
    // The row model is reset because check states and row flags depend on the mode.
    emit listReset();
}

void ChatContactPicker::setSearchText(const QString &text)
{
    m_searchText = text;
    m_isSearching = !text.isEmpty();
    filter();
}

void ChatContactPicker::filter()
{
    // Empty search text leaves no results; which list the rows show is decided by currentRecords.
    m_searchedResultRecords.clear();
    if (!m_searchText.isEmpty()) {
        finishFill();
        const QString keyword = foldedForContactSearch(m_searchText);
        // A keyword holding the separator could match across fields in the joined haystack, so it
        // is checked against each folded field alone; otherwise one contains on the haystack
        // decides.
        const bool crossesFields = keyword.contains(kPickerFieldSeparator);
        // Walking m_searchOrder gives the results in phonebook sort order.
        for (const qsizetype i : m_searchOrder) {
            bool match = false;
            if (!crossesFields)
                match = m_haystacks[i].contains(keyword);
            else
                for (int f = 0; f < kPickerSearchFieldCount && !match; ++f)
                    match = foldedForContactSearch(*pickerSearchFields(*m_allRecords[i], f)).contains(keyword);
            if (match)
                m_searchedResultRecords.append(m_allRecords[i]);
        }
    }
    // Emitted for empty text too, so clearing the search shows the rows again.
    emit listReset();
}

bool ChatContactPicker::isExcluded(const QVXPhonebookRecord *record) const
{
    return containsRecord(m_excludedRecords, record);
}

bool ChatContactPicker::isSelected(const QVXPhonebookRecord *record) const
{
    return containsRecord(m_selectedContacts, record);
}

bool ChatContactPicker::canSelectRow(int row) const
{
    const auto &list = currentRecords();
    // Excluded records stay listed but can be neither selected nor chosen.
    return row >= 0 && row < list.size() && !isExcluded(list[row].get());
}

int ChatContactPicker::currentRowOf(const QVXPhonebookRecord *record) const
{
    const auto &list = currentRecords();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].get() == record)
            return int(i);
    return -1;
}

void ChatContactPicker::toggle(const QVXPhonebookRecordPtr &record, bool on)
{
    // Adding does not check for duplicates; clickRow flips the current state and setRowChecked
    // returns when nothing would change.
    if (on)
        m_selectedContacts.append(record);
    else
        m_selectedContacts.removeIf([&](const auto &r) { return r == record; });
    // Only the record's row, when it is shown now, gets a check refresh; the chips always get
    // selectionChanged.
    const int row = currentRowOf(record.get());
    if (row >= 0)
        emit rowsChecked({row});
    emit selectionChanged();
}

void ChatContactPicker::clickRow(int row)
{
    // Clicks in single mode do nothing here; chooseRow handles them.
    if (!m_multiple || !canSelectRow(row))
        return;
    const QVXPhonebookRecordPtr record = currentRecords()[row];
    toggle(record, !isSelected(record.get()));
}

void ChatContactPicker::setRowChecked(int row, bool checked)
{
    if (!m_multiple || !canSelectRow(row))
        return;
    const QVXPhonebookRecordPtr record = currentRecords()[row];
    if (checked == isSelected(record.get()))
        return;
    toggle(record, checked);
}

void ChatContactPicker::removeChip(int index)
{
    if (index < 0 || index >= m_selectedContacts.size())
        return;
    // Removing a chip unchecks its row when that row is shown.
    const QVXPhonebookRecordPtr record = m_selectedContacts.takeAt(index);
    const int row = currentRowOf(record.get());
    if (row >= 0)
        emit rowsChecked({row});
    emit selectionChanged();
}

QString ChatContactPicker::selectedSummary() const
{
    return chatText(QStringLiteral("com.corvanta.chat.picker.selected")).arg(localizedNumber(m_selectedContacts.size()));
}

void ChatContactPicker::chooseRow(int row)
{
    // Only in single mode: the one record is delivered and the sheet is asked to close.
    if (m_multiple || !canSelectRow(row))
        return;
    emit didSelect({currentRecords()[row]});
    emit dismissRequested();
}

void ChatContactPicker::done()
{
    // Delivers the chips in the order they were chosen, possibly none.
    emit didSelect(m_selectedContacts);
    emit dismissRequested();
}

// Closes without delivering anything.
void ChatContactPicker::dismiss() { emit dismissRequested(); }

// ---- the rows -----------------------------------------------------------------------------------------------

namespace {

QImage pickerAvatarOf(const ChatContactPicker &picker, const QVXPhonebookRecord &record)
{
    QImage image;
    // The avatar cache is asked only for records with a chat user id; a null result falls back to
    // the default picture.
    if (picker.sources().cachedAvatar && !record.imUser().isEmpty())
        image = picker.sources().cachedAvatar(record.imUser());
    return image.isNull() ? chatstore::QVConversation::defaultAvatarImage(false) : image;
}

} // namespace

ChatContactPickerModel::ChatContactPickerModel(ChatContactPicker *picker, QObject *parent)
    : QAbstractListModel(parent), m_picker(picker)
{
    // Any search, mode change or configure resets the whole model; rows are not diffed.
    connect(picker, &ChatContactPicker::listReset, this, [this] {
        beginResetModel();
        endResetModel();
    });
    connect(picker, &ChatContactPicker::rowsChecked, this, [this](const QList<int> &rows) {
        // Rows past the current count are skipped, so a row from a list that has since shrunk
        // raises no signal.
        for (int row : rows)
            if (row < rowCount())
                emit dataChanged(index(row), index(row), {Qt::CheckStateRole});
    });
}

int ChatContactPickerModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_picker->currentRecords().size());
}

QVariant ChatContactPickerModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QVXPhonebookRecord &r = *m_picker->currentRecords()[index.row()];
    switch (role) {
    case Qt::DisplayRole: return r.shownName();
    case Qt::AccessibleTextRole:
        // An excluded record is read as its name followed by the localized already-added text.
        return m_picker->isExcluded(&r)
            ? r.displayName() + QLatin1String(", ") + chatText(QStringLiteral("com.corvanta.chat.picker.added"))
            : r.displayName();
    // A null id becomes an empty string, so views always get a string.
    case ImUserRole: return r.imUser().isNull() ? QString(QLatin1String("")) : r.imUser();
    case AddedRole: return m_picker->isExcluded(&r);
    case AvatarRole: return pickerAvatarOf(*m_picker, r);
    case Qt::CheckStateRole:
        // No check state in single mode, so views draw no check box.
        if (!m_picker->multipleSelection())
            return {};
        return m_picker->isSelected(&r) ? Qt::Checked : Qt::Unchecked;
    }
    return {};
}

bool ChatContactPickerModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Only check-state edits in multiple mode on a valid, selectable row are taken; true comes
    // back even when the state already matched and nothing changed.
    if (role != Qt::CheckStateRole || !m_picker->multipleSelection()
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    if (!m_picker->canSelectRow(index.row()))
        return false;
    m_picker->setRowChecked(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags ChatContactPickerModel::flags(const QModelIndex &index) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return Qt::NoItemFlags;
    // Excluded rows stay enabled for display and reading but are neither selectable nor checkable.
    if (!m_picker->canSelectRow(index.row()))
        return Qt::ItemIsEnabled;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (m_picker->multipleSelection())
        f |= Qt::ItemIsUserCheckable;
    return f;
}

// ---- the chips ----------------------------------------------------------------------------------------------

SelectedContactsModel::SelectedContactsModel(ChatContactPicker *picker, QObject *parent)
    : QAbstractListModel(parent), m_picker(picker), m_rows(int(picker->selectedContacts().size()))
{
    // m_rows keeps the old chip count until the reset begins, so rowCount never reports a count
    // the view has not been told of.
    connect(picker, &ChatContactPicker::selectionChanged, this, [this] {
        beginResetModel();
        m_rows = int(m_picker->selectedContacts().size());
        endResetModel();
    });
}

int SelectedContactsModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : m_rows; }

QVariant SelectedContactsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const QVXPhonebookRecord &r = *m_picker->selectedContacts()[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    // Chips and their spoken text use displayName, while picker rows show shownName.
    case Qt::AccessibleTextRole: return r.displayName();
    case ChatContactPickerModel::ImUserRole: return r.imUser().isNull() ? QString(QLatin1String("")) : r.imUser();
    case ChatContactPickerModel::AvatarRole: return pickerAvatarOf(*m_picker, r);
    }
    return {};
}

} // namespace tarnel
