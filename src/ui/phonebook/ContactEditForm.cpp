/*
 * Drives the contact edit form from one table that pairs each field with its label key and the
 * record's getter and setter, in the same order as the field enum. The constructor fills the
 * form's text map from the edited record, or from the keypad number for a new entry, and keeps
 * that map as the opened values. setValue then changes only the map. save runs validate and, only
 * if it passes, builds a fresh record from the edited one plus the map, so the edited record
 * itself is never written.
 */
#include "ui/phonebook/ContactEditForm.h"

namespace tarnel {

namespace {

// A table row pairs a field and its label key with member pointers to the record's getter and
// setter, so the constructor and save can walk every field in one loop.
struct FieldAccess {
    QVContactInputField field;
    const char *key;
    const QString &(QVXPhonebookRecord::*get)() const;
    void (QVXPhonebookRecord::*set)(const QString &);
};

// Entry i must be the field whose enum value is i, because contactInputFieldKey indexes this table
// by that value. The same order is the row order that allContactInputFields returns.
const FieldAccess kContactFields[] = {
    {QVContactInputField::firstName, "com.corvanta.contact.detail.first-name", &QVXPhonebookRecord::firstName,
     &QVXPhonebookRecord::setFirstName},
    {QVContactInputField::lastName, "com.corvanta.contact.detail.last-name", &QVXPhonebookRecord::lastName,
     &QVXPhonebookRecord::setLastName},
    {QVContactInputField::firstNamePronunciation, "com.corvanta.tarnel.contact.detail.edit.first.name.pronunciation",
     &QVXPhonebookRecord::firstNamePronunciation, &QVXPhonebookRecord::setFirstNamePronunciation},
    {QVContactInputField::lastNamePronunciation, "com.corvanta.tarnel.contact.detail.edit.last.name.pronunciation",
     &QVXPhonebookRecord::lastNamePronunciation, &QVXPhonebookRecord::setLastNamePronunciation},
    {QVContactInputField::otherName, "Other Name", &QVXPhonebookRecord::otherName, &QVXPhonebookRecord::setOtherName},
    {QVContactInputField::company, "Company", &QVXPhonebookRecord::company, &QVXPhonebookRecord::setCompany},
    {QVContactInputField::department, "Department", &QVXPhonebookRecord::department,
     &QVXPhonebookRecord::setDepartment},
    {QVContactInputField::jobTitle, "Job Title", &QVXPhonebookRecord::jobTitle, &QVXPhonebookRecord::setJobTitle},
    {QVContactInputField::nameTitle, "Name Title", &QVXPhonebookRecord::nameTitle, &QVXPhonebookRecord::setNameTitle},
    {QVContactInputField::phoneNumber, "Phone Num", &QVXPhonebookRecord::phoneNum, &QVXPhonebookRecord::setPhoneNum},
    {QVContactInputField::mobileNumber, "Mobile Number", &QVXPhonebookRecord::mobileNumber,
     &QVXPhonebookRecord::setMobileNumber},
    {QVContactInputField::smsNumber, "Sms Number", &QVXPhonebookRecord::smsNumber, &QVXPhonebookRecord::setSmsNumber},
    {QVContactInputField::otherNumber, "Other Number", &QVXPhonebookRecord::otherNumber,
     &QVXPhonebookRecord::setOtherNumber},
    {QVContactInputField::fax, "Fax", &QVXPhonebookRecord::fax, &QVXPhonebookRecord::setFax},
    {QVContactInputField::email, "Email", &QVXPhonebookRecord::email, &QVXPhonebookRecord::setEmail},
    {QVContactInputField::location, "Loc", &QVXPhonebookRecord::loc, &QVXPhonebookRecord::setLoc},
};

} // namespace

const QList<QVContactInputField> &allContactInputFields()
{
    // Built once, on the first call, from the table, and kept for the program's life.
    static const QList<QVContactInputField> fields = [] {
        QList<QVContactInputField> out;
        for (const FieldAccess &f : kContactFields)
            out.append(f.field);
        return out;
    }();
    return fields;
}

QString contactInputFieldKey(QVContactInputField field) { return QString::fromLatin1(kContactFields[int(field)].key); }

ContactEditForm::ContactEditForm(QVXPhonebookRecordPtr selected, const QString &numberFromKeypad)
    : m_selected(std::move(selected))
{
    // Only non-null record values enter the map, so a field the record never held stays absent and
    // save can tell it apart from one set to empty. When editing, the keypad number is ignored.
    if (m_selected) {
        for (const FieldAccess &f : kContactFields) {
            const QString &v = ((*m_selected).*f.get)();
            if (!v.isNull())
                m_input.insert(f.field, v);
        }
    } else if (!numberFromKeypad.isEmpty()) {
        m_input.insert(QVContactInputField::phoneNumber, numberFromKeypad);
    }
    // The starting texts, against which later input counts as unsaved.
    m_opened = m_input;
}

QString ContactEditForm::windowTitleKey() const
{
    return m_selected ? QStringLiteral("com.corvanta.tarnel.edit.contact.window.title")
                      : QStringLiteral("com.corvanta.tarnel.add.new.contact.window.title");
}

bool ContactEditForm::validate()
{
    bool valid = true;
    // With neither name given, both name fields are marked so the form can flag each. Marks are
    // only ever added here, never removed, so a field fixed later stays in invalidFields.
    if (value(QVContactInputField::firstName).isEmpty() && value(QVContactInputField::lastName).isEmpty()) {
        m_invalid.insert(QVContactInputField::firstName);
        m_invalid.insert(QVContactInputField::lastName);
        valid = false;
    }
    // Both checks always run, so one call marks every failing field.
    if (value(QVContactInputField::phoneNumber).isEmpty()) {
        m_invalid.insert(QVContactInputField::phoneNumber);
        valid = false;
    }
    return valid;
}

QVXPhonebookRecordPtr ContactEditForm::save()
{
    if (!validate())
        return nullptr;
    // The copy starts with every field of the edited record, so anything outside the table keeps
    // the edited record's value.
    QVXPhonebookRecordPtr copy = QVXPhonebookRecord::create();
    if (m_selected)
        copy->updateAllFieldsFromRecord(*m_selected);
    // All sixteen table fields are written, overriding what was copied above. Since the
    // constructor loaded every non-null record value, an absent entry means the edited record held
    // none either.
    for (const FieldAccess &f : kContactFields) {
        const auto found = m_input.constFind(f.field);
        // A field the user cleared is sent as the empty text; one the form never held stays absent.
        ((*copy).*f.set)(found != m_input.constEnd() ? (found->isNull() ? QStringLiteral("") : *found) : QString());
    }
    // The caller gets a new record. When a check failed, save returns null instead and
    // invalidFields names the fields.
    return copy;
}

} // namespace tarnel
