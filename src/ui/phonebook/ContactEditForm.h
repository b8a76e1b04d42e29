#pragma once

#include "directory/QVXPhonebookRecord.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

namespace tarnel {

// The edit form's fields, in row order; each one's key is also the localisation key of its label.
enum class QVContactInputField {
    firstName,
    lastName,
    firstNamePronunciation,
    lastNamePronunciation,
    otherName,
    company,
    department,
    jobTitle,
    nameTitle,
    phoneNumber,
    mobileNumber,
    smsNumber,
    otherNumber,
    fax,
    email,
    location
};

// The sixteen fields in row order.
const QList<QVContactInputField> &allContactInputFields();
QString contactInputFieldKey(QVContactInputField field);

// The contact edit form without a window: the sixteen texts, the checks of a save, and the record a save hands
// to the phonebook.
//
// The form edits its own copy: a save hands over a new record holding the form's values (and, for an edit,
// every other field of the record edited), never the phonebook's record itself, so nothing the user typed
// reaches the shared record before the server agreed to it.
class ContactEditForm
{
public:
    // `selected`: the record to edit, null for a new entry; `numberFromKeypad`: the direct number a new entry
    // starts with.
    explicit ContactEditForm(QVXPhonebookRecordPtr selected = nullptr, const QString &numberFromKeypad = QString());

    bool isNew() const { return !m_selected; }
    const QVXPhonebookRecordPtr &selectedRecord() const { return m_selected; }
    // The localisation key of the window title (add or edit).
    QString windowTitleKey() const;

    QString value(QVContactInputField field) const { return m_input.value(field); }
    void setValue(QVContactInputField field, const QString &text) { m_input.insert(field, text); }
    // What the field held when the form opened: the text typed since is what closing the form would lose, a
    // save the checks refused included (its values are in the form, not with the phonebook).
    QString openedValue(QVContactInputField field) const { return m_opened.value(field); }

    // The checks: a first or last name, and a direct number. A field once marked stays marked until the form
    // closes.
    bool validate();
    const QSet<QVContactInputField> &invalidFields() const { return m_invalid; }

    // A save: the checks, then the record to send (null when a check failed).
    QVXPhonebookRecordPtr save();

private:
    QVXPhonebookRecordPtr m_selected;
    QHash<QVContactInputField, QString> m_input;
    QHash<QVContactInputField, QString> m_opened;
    QSet<QVContactInputField> m_invalid;
};

} // namespace tarnel
