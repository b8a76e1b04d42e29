/*
 * Reads and writes the contact that owns this external number, stored in the user reference column
 * and resolved as a QVContact.
 */
#include "chatstore/QVExternalNumber.h"

#include "chatstore/QVContact.h"

namespace tarnel::chatstore {

std::shared_ptr<QVContact> QVExternalNumber::user() const { return referencedAs<QVContact>(ExternalNumberCol::user); }
void QVExternalNumber::setUser(const QVContact *contact) { setReferenced(ExternalNumberCol::user, contact); }

} // namespace tarnel::chatstore
