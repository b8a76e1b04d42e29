/*
 * Builds the contact detail pane's rows from a phonebook record and serves them two ways.
 * ContactDetail keeps the rows plus the callable numbers taken from them, which feed the call menu
 * and the row buttons. ContactDetailModel exposes a row list to a view through its roles.
 * contactDetailRows alone decides row order and which rows are skipped. ContactDetail calls it
 * once, in its constructor, so its rows and numbers reflect the record as it was then, and calls
 * go out only through the Sources callbacks given there.
 */
#include "ui/phonebook/ContactDetail.h"

#include "directory/ContactNameOrder.h"
#include "foundation/Localization.h"

namespace tarnel {

QList<ContactDetailRow> contactDetailRows(const QVXPhonebookRecord &r)
{
    QList<ContactDetailRow> rows;
    // Each label is looked up from its key when the row is built. An empty value adds no row, so
    // the row indexes that callFromRow takes skip empty fields.
    const auto add = [&](const char *key, const QString &value, bool callable = false) {
        if (value.isEmpty())
            return;
        const QString labelKey = QString::fromLatin1(key);
        rows.append({labelKey, localizedString(labelKey), value, callable});
    };
    add("com.corvanta.contact.detail.name-title", r.nameTitle());
    if (!r.firstNamePronunciation().isEmpty() || !r.lastNamePronunciation().isEmpty()) {
        // The halves follow the user's name display order. When only one is set the joining blank
        // stays: a first half "Ana" and an empty second half give "Ana ".
        const bool givenFirst = ContactNameOrder::displayOrder() == ContactNameOrder::GivenNameFirst;
        const QString &first = givenFirst ? r.firstNamePronunciation() : r.lastNamePronunciation();
        const QString &second = givenFirst ? r.lastNamePronunciation() : r.firstNamePronunciation();
        add("com.corvanta.contact.detail.pronounced", first + u' ' + second);
    }
    add("com.corvanta.contact.detail.other-name", r.otherName());
    add("com.corvanta.contact.detail.direct-number", r.phoneNum(), true);
    add("com.corvanta.contact.detail.mobile-number", r.mobileNumber(), true);
    add("com.corvanta.contact.detail.other-number", r.otherNumber(), true);
    add("com.corvanta.contact.detail.sms-number", r.smsNumber());
    add("com.corvanta.contact.detail.fax", r.fax());
    add("com.corvanta.contact.detail.email", r.email());
    add("com.corvanta.contact.detail.department", r.department());
    add("com.corvanta.contact.detail.job-title", r.jobTitle());
    add("com.corvanta.contact.detail.location", r.loc());
    return rows;
}

// A null record is replaced by an empty one, so m_record is never null and the header accessors
// can dereference it. m_rows is built from it in the initialiser, which works because m_record is
// declared before m_rows.
ContactDetail::ContactDetail(QVXPhonebookRecordPtr record, Sources sources)
    : m_record(record ? std::move(record) : QVXPhonebookRecord::create()), m_sources(std::move(sources)),
      m_rows(contactDetailRows(*m_record))
{
    // The menu lists only the callable rows, in row order: direct, mobile, other. With an empty
    // direct number and mobile "555", menu index 0 is the mobile number, while its row index
    // counts all rows above it.
    for (const ContactDetailRow &row : m_rows) {
        if (!row.callable)
            continue;
        m_numberLabels.append(row.label);
        m_numbers.append(row.value);
    }
}

QStringList ContactDetail::callMenuTitles() const
{
    QStringList titles;
    for (qsizetype i = 0; i < m_numbers.size(); ++i)
        titles.append(m_numberLabels[i] + QStringLiteral(": ") + m_numbers[i]);
    return titles;
}

bool ContactDetail::callFromMenu(int menuIndex, bool video) const
{
    // A bad index, or no placeCall callback, places nothing and returns false; otherwise the
    // result is placeCall's own.
    if (menuIndex < 0 || menuIndex >= m_numbers.size() || !m_sources.placeCall)
        return false;
    const QString &number = m_numbers[menuIndex];
    const QString name = m_sources.resolveName ? m_sources.resolveName(number) : QString();
    return m_sources.placeCall(number, name, video);
}

bool ContactDetail::callFromRow(int row, bool video) const
{
    if (row < 0 || row >= m_rows.size() || !m_rows[row].callable || !m_sources.placeCall)
        return false;
    // Unlike a call from the menu, this call carries the record's display name rather than the
    // resolver's.
    return m_sources.placeCall(m_rows[row].value, m_record->displayName(), video);
}

ContactDetailModel::ContactDetailModel(QObject *parent) : QAbstractListModel(parent) {}

void ContactDetailModel::setRows(const QList<ContactDetailRow> &rows)
{
    // A full reset, so views drop any selection or index into the old rows.
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

int ContactDetailModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant ContactDetailModel::data(const QModelIndex &index, int role) const
{
    // An invalid index, or one with a parent, gets an empty variant instead of reading m_rows.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ContactDetailRow &row = m_rows[index.row()];
    switch (role) {
    // The display and label roles both give the label; the accessible text joins label and value
    // as "label: value".
    case Qt::DisplayRole:
    case LabelRole: return row.label;
    case ValueRole: return row.value;
    case CallableRole: return row.callable;
    case Qt::AccessibleTextRole: return row.label + QStringLiteral(": ") + row.value;
    default: return {};
    }
}

} // namespace tarnel
