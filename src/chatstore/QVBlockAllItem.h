#pragma once

#include "chatstore/QVBlockItem.h"

namespace tarnel::chatstore {

class QVBlockAllItem : public QVBlockItem
{
public:
    static constexpr Entity kEntity = Entity::BlockAllItem;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVBlockAllItem(ObjectInit &&init) : QVBlockItem(std::move(init)) {}

    std::shared_ptr<QVContact> ofContact() const;
    void setOfContact(const QVContact *contact);
};

using QVBlockAllItemPtr = std::shared_ptr<QVBlockAllItem>;

} // namespace tarnel::chatstore
