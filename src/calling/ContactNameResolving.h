#pragma once

#include <QString>

namespace tarnel {

// What the calling engine needs of the directory's number-to-name resolver (ContactNameResolver), which lives
// in a layer above it: the name the user should see for a number. A null string means no phonebook record and
// no address-book contact carries the number.
class ContactNameResolving
{
public:
    virtual ~ContactNameResolving() = default;
    virtual QString resolve(const QString &number) = 0;
};

} // namespace tarnel
