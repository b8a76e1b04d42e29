#pragma once

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <memory>

namespace tarnel {

class SectionIndexer;

// One callable number of a person, as the lists show it under the person: the number's label and the number
// as stored.
struct PhoneNumberRow {
    QString label;
    QString number;
    friend bool operator==(const PhoneNumberRow &a, const PhoneNumberRow &b)
    {
        return a.label == b.label && a.number == b.number;
    }
};

// A person as a contact list hands it to its model: a key the list chooses (the address of its object), a
// fingerprint of anything its rows show (a different value at the next refresh means dataChanged) and its
// number rows.
struct ContactOutlineEntry {
    quintptr key = 0;
    size_t fingerprint = 0;
    QList<PhoneNumberRow> numbers;
};

// The item model the directory's contact lists share (server phonebook, corporate directory, address book);
// a tree view shows it, the model draws nothing.
//
// Two shapes, one column:
//  - sections: the top-level rows are section titles ("#", "A", ...), their children the people filed there;
//  - results: the top-level rows are people (search results), optionally followed by one "show more" row.
// With number expansion on, every person is expandable and its children are its number rows (none for a
// person without numbers).
//
// The row count and the child look-up read the same shape, so they always agree. A subclass hands over whole
// new lists (replaceSections(), replaceResults()); the model works out what changed and signals exactly
// that: rows removed and inserted where people came and went or moved, dataChanged for a person whose
// fingerprint changed, number rows added or removed under a person. A view therefore keeps its selection and
// scroll position across a refresh. Only a change of shape or of number expansion resets the model.
//
// A person is known to the model by a key the subclass chooses (the address of its object); the subclass
// keeps the objects alive while the model lists them and answers their data.
class ContactOutlineModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum ItemKind { SectionItem, PersonItem, NumberItem, ShowMoreItem };
    enum Role {
        ItemKindRole = Qt::UserRole + 1, // ItemKind
        SectionTitleRole,                // text, section rows
        NumberLabelRole,                 // text, number rows
        NumberRole,                      // text, number rows
        FirstSourceRole = Qt::UserRole + 32
    };

    explicit ContactOutlineModel(QObject *parent = nullptr);
    ~ContactOutlineModel() override;

    // Number expansion (the contact picker). Changing it resets the model.
    bool shouldExpandPhoneNumber() const { return m_expand; }
    void setShouldExpandPhoneNumber(bool expand);

    // The section titles, ascending by code point ("#" first).
    QStringList sortedIndex() const;

    ItemKind itemKind(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

protected:
    using Key = quintptr;
    using Entry = ContactOutlineEntry;
    struct Section {
        QString title;
        QList<Entry> entries;
    };

    // The subclass's data of a person (display text, its own roles).
    virtual QVariant personData(Key key, int role) const = 0;
    // A subclass that hands over number rows only while they are expanded answers true and gives a person's
    // rows here: turning expansion on fills them in, turning it off drops them.
    virtual bool numberRowsOnlyWhenExpanded() const { return false; }
    virtual QList<PhoneNumberRow> numberRowsOf(Key key) const;
    // The text of the "show more" row.
    virtual QString showMoreText() const { return QString(); }

    bool showsResults() const { return m_showsResults; }
    // Switches between the two shapes (a reset when it changes).
    void setShowsResults(bool showsResults);
    // New sections (titles ascending, each list in order); signalled only while the sections are shown.
    void replaceSections(QList<Section> sections);
    // Puts people, added in name order, into the sections of their name keys' titles (`SectionIndexer`); a
    // person whose key has no title goes in none.
    class SectionGrouping
    {
    public:
        SectionGrouping();
        ~SectionGrouping();
        void add(QStringView nameKey, const Entry &entry);
        // The same with the title already worked out (a null title: in no section).
        void addTitled(const QString &title, const Entry &entry);
        QList<Section> take() { return std::move(m_sections); }

    private:
        std::unique_ptr<SectionIndexer> m_indexer; // made on first use
        QList<Section> m_sections;
        QHash<QString, qsizetype> m_sectionOf;
        qsizetype m_last = -1; // the section added to last: people come in name order, mostly in runs
    };
    // New results; signalled only while the results are shown.
    void replaceResults(QList<Entry> results);
    // The "show more" row after the results.
    void setShowsMoreRow(bool show);

    const QList<Section> &sections() const { return m_sections; }
    const QList<Entry> &results() const { return m_results; }
    // The person of a row; 0 for any other row.
    Key keyAt(const QModelIndex &index) const;

private:
    struct Location {
        ItemKind kind = SectionItem;
        bool valid = false;
        int section = -1; // sections shape: the section of the person or number
        int person = -1;  // the person's row (in its section, or among the results)
        int row = -1;     // the row itself (section, person, number or show-more row)
    };
    Location locate(const QModelIndex &index) const;
    const Entry *entryOf(const Location &location) const;

    void syncEntries(const QModelIndex &parent, QList<Entry> &current, QList<Entry> target);
    // A person kept in its row takes the target's fingerprint (dataChanged when it differs) and number rows.
    void updateEntry(const QModelIndex &parent, qsizetype row, Entry &current, Entry &target);
    void syncNumbers(const QModelIndex &person, QList<PhoneNumberRow> &current, const QList<PhoneNumberRow> &target);
    void replaceAll(const QModelIndex &parent, QList<Entry> &current, QList<Entry> target);

    bool m_expand = false;
    bool m_showsResults = false;
    bool m_showMore = false;
    QList<Section> m_sections;
    QList<Entry> m_results;
};

} // namespace tarnel

// Lists of them grow by moving their bytes, not by copying each one (a list of 20,000 people grows often).
Q_DECLARE_TYPEINFO(tarnel::PhoneNumberRow, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(tarnel::ContactOutlineEntry, Q_RELOCATABLE_TYPE);
