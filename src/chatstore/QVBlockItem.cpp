#include "chatstore/QVBlockAllItem.h"
#include "chatstore/QVContact.h"

namespace tarnel::chatstore {

std::shared_ptr<QVContact> QVBlockItem::affectContact() const
{
    return referencedAs<QVContact>(BlockItemCol::affectContact);
}

void QVBlockItem::setAffectContact(const QVContact *contact) { setReferenced(BlockItemCol::affectContact, contact); }

std::shared_ptr<QVContact> QVBlockAllItem::ofContact() const
{
    return referencedAs<QVContact>(BlockItemCol::ofContact);
}
void QVBlockAllItem::setOfContact(const QVContact *contact) { setReferenced(BlockItemCol::ofContact, contact); }

} // namespace tarnel::chatstore
