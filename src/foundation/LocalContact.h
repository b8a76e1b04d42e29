#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace tarnel {

// One phone number of an address-book contact: its label as the user reads it ("Mobile", "Work", "Home Fax";
// empty when the address book gives none) and the number as typed.
struct LocalContactPhoneNumber {
    QString label;
    QString value;

    friend bool operator==(const LocalContactPhoneNumber &, const LocalContactPhoneNumber &) = default;
};

// A contact of the desktop's address book as the rest of the program sees it: a plain value, the same on
// every thread. Texts the address book does not have are empty.
struct LocalContact {
    // Stable across runs: the address book's own identifier and the contact's, so two books holding a copy of
    // one card (an import kept twice) still give two contacts.
    QString identifier;
    QString givenName;
    QString familyName;
    QString phoneticGivenName;
    QString phoneticFamilyName;
    // The name the address book itself shows for the card (set even where the card has no name parts, e.g. a
    // company's card).
    QString fullName;
    QString organization;
    QList<LocalContactPhoneNumber> phoneNumbers;
    QStringList emailAddresses;
    // The address book keeps one picture per card; the thumbnail is that same picture (shared bytes, no
    // copy), left to the screen to scale.
    QByteArray thumbnail;
    QByteArray picture;

    friend bool operator==(const LocalContact &, const LocalContact &) = default;
};

using LocalContactList = QList<LocalContact>;

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::LocalContact)
