#pragma once

#include "directory/QVXPhonebookRecord.h"

#include <QAbstractListModel>
#include <QImage>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

namespace tarnel {

// Text folded for the pickers' contact search: canonical decomposition without its combining marks, then
// case-folded, so "É", "é" and "e" are one letter.
QString foldedForContactSearch(const QString &text);

// The chat contact picker: the server phonebook's chat users to pick from, one for a new chat (single mode)
// or several, in the order ticked, for a group or an invitation (multiple mode). The user's own record is
// never listed; excluded records (people already in the group) are listed with "added" and cannot be picked.
// Records are told apart by identity, as the phonebook hands out the same objects. The choice, the search
// text and the mode outlive a new configure(), as the picker may be shown again. Main thread only.
class ChatContactPicker : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        // Whether the signed-in account may see the phonebook (none: it may).
        std::function<bool()> allowPhonebook;
        // The cached picture of a chat user (never downloaded here); a null image: none cached.
        std::function<QImage(const QString &imUser)> cachedAvatar;
    };

    // The height of the chips strip with and without a chip.
    static constexpr int kStripHeight = 90;

    explicit ChatContactPicker(QObject *parent = nullptr);
    void setSources(Sources sources) { m_sources = std::move(sources); }
    const Sources &sources() const { return m_sources; }

    // The candidates in the caller's order (the phonebook's sort order) without the local record; none
    // without phonebook permission. They are listed at once; what the search needs of them (each record's
    // folded fields, the sort order) is worked out in slices on the following turns of the event loop, so
    // opening the picker over a large phonebook never holds the main thread long. A search before that is
    // done finishes it first.
    void configure(const QList<QVXPhonebookRecordPtr> &records, const QList<QVXPhonebookRecordPtr> &excluded,
                   const QVXPhonebookRecordPtr &localRecord);
    // Records folded per slice of the fill.
    static constexpr int kFillSliceRecords = 1000;
    // Whether the search's preparation is done; finishFill() does the rest at once.
    bool isFilled() const { return m_filled; }
    void finishFill();
    void setMultipleSelection(bool multiple);
    bool multipleSelection() const { return m_multiple; }
    // Single mode shows the top bar, multiple mode the selected-contacts area with the chips.
    bool showsTopBar() const { return !m_multiple; }
    bool showsSelectedArea() const { return m_multiple; }

    // The search: one character or more searches sixteen phonebook fields ignoring case and accents, also
    // inside words; the results keep the phonebook's sort order and include excluded records.
    void setSearchText(const QString &text);
    QString searchText() const { return m_searchText; }
    bool isSearching() const { return m_isSearching; }

    // The list shown: the search results while searching, else every candidate.
    const QList<QVXPhonebookRecordPtr> &currentRecords() const
    {
        return m_isSearching ? m_searchedResultRecords : m_allRecords;
    }
    const QList<QVXPhonebookRecordPtr> &allRecords() const { return m_allRecords; }
    bool isExcluded(const QVXPhonebookRecord *record) const;
    bool isSelected(const QVXPhonebookRecord *record) const;
    bool canSelectRow(int row) const;

    // Multiple mode: a click on a row flips its tick (nothing for an excluded row, nothing in single mode).
    void clickRow(int row);
    // Multiple mode: the row's check box itself.
    void setRowChecked(int row, bool checked);
    // Removes the chip at `index` (its row's tick goes off).
    void removeChip(int index);
    const QList<QVXPhonebookRecordPtr> &selectedContacts() const { return m_selectedContacts; }
    // "Selected(3)".
    QString selectedSummary() const;
    int stripHeight() const { return m_selectedContacts.isEmpty() ? 0 : kStripHeight; }

    // Single mode: a double click on a row chooses it, unless it may not be picked.
    void chooseRow(int row);
    // Done hands over the selection (empty too); dismiss hands over nothing. Both close the picker.
    void done();
    void dismiss();

signals:
    // The current list changed as a whole (configure, search).
    void listReset();
    // The tick of these rows of the current list changed.
    void rowsChecked(const QList<int> &rows);
    // The chips changed.
    void selectionChanged();
    void didSelect(const QList<QVXPhonebookRecordPtr> &records);
    void dismissRequested();

private:
    void filter();
    void fillSlice();
    void foldUpTo(qsizetype end);
    void orderForSearch();
    void toggle(const QVXPhonebookRecordPtr &record, bool on);
    int currentRowOf(const QVXPhonebookRecord *record) const;

    Sources m_sources;
    QList<QVXPhonebookRecordPtr> m_allRecords;
    QStringList m_haystacks;              // per candidate, its sixteen fields folded, in the order of m_allRecords
    std::vector<qsizetype> m_searchOrder; // the candidates' indices in the phonebook's sort order
    QList<QVXPhonebookRecordPtr> m_excludedRecords;
    QList<QVXPhonebookRecordPtr> m_searchedResultRecords;
    QList<QVXPhonebookRecordPtr> m_selectedContacts;
    QVXPhonebookRecordPtr m_localRecord;
    QString m_searchText;
    bool m_isSearching = false;
    bool m_multiple = false;
    bool m_filled = true;
    QTimer *m_fillTimer;
};

// The picker's current list: name, chat user id, "added", and in multiple mode the tick.
class ChatContactPickerModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { ImUserRole = Qt::UserRole + 1, AddedRole, AvatarRole };
    explicit ChatContactPickerModel(ChatContactPicker *picker, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    ChatContactPicker *m_picker;
};

// The chips of the picker's selection, in the order chosen.
class SelectedContactsModel : public QAbstractListModel
{
    Q_OBJECT
public:
    explicit SelectedContactsModel(ChatContactPicker *picker, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    ChatContactPicker *m_picker;
    int m_rows = 0;
};

} // namespace tarnel
