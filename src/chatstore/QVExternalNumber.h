#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"

namespace tarnel::chatstore {

class QVContact;

// An SMS identity ("sms_" + digits) that belongs to a contact.
class QVExternalNumber : public ManagedObject
{
public:
    static constexpr Entity kEntity = Entity::ExternalNumber;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVExternalNumber(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    QString externalUserId() const { return textValue(ExternalNumberCol::externalUserId); }
    void setExternalUserId(const QString &v) { setTextValue(ExternalNumberCol::externalUserId, v); }
    std::shared_ptr<QVContact> user() const;
    void setUser(const QVContact *contact);

    // The external number of this SMS user name, found or created (QVExternalNumberCreate.cpp), now owned by
    // `contact`. Nil for an empty name, a missing contact or context, a failed fetch, and when the name is
    // stored more than once (which one to move is not ours to guess). Not saved.
    static std::shared_ptr<QVExternalNumber> newNumberWithUserId(const QString &userId, const QVContact *contact,
                                                                 Context *context);
};

using QVExternalNumberPtr = std::shared_ptr<QVExternalNumber>;

} // namespace tarnel::chatstore
