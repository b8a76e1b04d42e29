#pragma once

#include <QString>

namespace tarnel {

// What the number-to-name resolver needs of the desktop address book (the address-book provider implements
// it): the name of the contact that carries a number.
class ContactStoreLookup
{
public:
    virtual ~ContactStoreLookup() = default;

    // The full name of the first loaded contact having a phone number equal to `number` once both are
    // reduced to letters, digits, "*" and "#". Null when no contact has it, or when that contact has no name
    // to show. Called on the main thread; it should answer quickly, since call lists ask for many numbers.
    virtual QString fullNameOfContactWithNumber(const QString &number) const = 0;
};

// Posted by the address-book provider after every load of the address book (no object, no user info).
extern const QString LocalContactDidFetchNotification; // "LocalContactDidFetch"
// Posted, on any thread, when the desktop address book changed (the provider then loads it again).
extern const QString ContactStoreDidChangeNotification; // "CNContactStoreDidChangeNotification"

} // namespace tarnel
