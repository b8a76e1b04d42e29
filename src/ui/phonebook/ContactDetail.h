#pragma once

#include "directory/QVXPhonebookRecord.h"
#include "ui/phonebook/PhonebookSplit.h"

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace tarnel {

// One row of the contact detail pane.
struct ContactDetailRow {
    QString labelKey;
    QString label; // localised
    QString value;
    bool callable = false;
};

// The detail rows of a record, in pane order, each only when its field is not empty: name title,
// pronunciation (both halves joined by one blank in display order, shown when either is not empty), other
// name, direct, mobile and other number (the callable ones), SMS number, fax, e-mail, department, job title,
// location.
QList<ContactDetailRow> contactDetailRows(const QVXPhonebookRecord &record);

// The contact detail pane without a window: one record's rows, its callable numbers and call menu, which of
// the edit and delete buttons show, its favourite mark, and the calls placed from the menu and the rows.
class ContactDetail
{
public:
    struct Sources {
        PlaceCall placeCall;
        // The name a number resolves to (the session's resolver); none: calls from the menu carry no name.
        std::function<QString(const QString &number)> resolveName;
    };

    ContactDetail(QVXPhonebookRecordPtr record, Sources sources);

    const QVXPhonebookRecordPtr &record() const { return m_record; }
    const QList<ContactDetailRow> &rows() const { return m_rows; }
    QString displayName() const { return m_record->displayName(); }
    // The name as the header shows it (each name isolated).
    QString shownName() const { return m_record->shownName(); }
    QString company() const { return m_record->company(); }
    bool showsCompany() const { return !m_record->company().isEmpty(); }

    // The callable numbers, direct first, and the call menu's item titles ("<label>: <number>").
    const QStringList &phoneNumbers() const { return m_numbers; }
    QStringList callMenuTitles() const;
    bool showsCallButtons() const { return !m_numbers.isEmpty(); }

    // A call chosen from the call menu: the number at `menuIndex`, named as the resolver names that number.
    bool callFromMenu(int menuIndex, bool video) const;
    // A call from a number row's buttons: the row's number, named by the record.
    bool callFromRow(int row, bool video) const;

private:
    QVXPhonebookRecordPtr m_record;
    Sources m_sources;
    QList<ContactDetailRow> m_rows;
    QStringList m_numbers;
    QStringList m_numberLabels;
};

// The detail rows as a list for the pane's view: the label as display text, the value and whether the row is a
// number under roles of their own.
class ContactDetailModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { LabelRole = Qt::UserRole + 1, ValueRole, CallableRole };
    explicit ContactDetailModel(QObject *parent = nullptr);
    void setRows(const QList<ContactDetailRow> &rows);
    const QList<ContactDetailRow> &rows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    QList<ContactDetailRow> m_rows;
};

} // namespace tarnel
