#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"

namespace tarnel::chatstore {

class QVContact;

// Block-list entries of an older version; kept so that older stores still open.
class QVBlockItem : public ManagedObject
{
public:
    static constexpr Entity kEntity = Entity::BlockItem;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVBlockItem(ObjectInit &&init) : ManagedObject(std::move(init)) {}

    QString fromValue() const { return textValue(BlockItemCol::fromValue); }
    void setFromValue(const QString &v) { setTextValue(BlockItemCol::fromValue, v); }
    QString toValue() const { return textValue(BlockItemCol::toValue); }
    void setToValue(const QString &v) { setTextValue(BlockItemCol::toValue, v); }
    QString autoReplyMessage() const { return textValue(BlockItemCol::autoReplyMessage); }
    void setAutoReplyMessage(const QString &v) { setTextValue(BlockItemCol::autoReplyMessage, v); }
    QString remarks() const { return textValue(BlockItemCol::remarks); }
    void setRemarks(const QString &v) { setTextValue(BlockItemCol::remarks, v); }
    NumberValue blockType() const { return numberValue(BlockItemCol::blockType); }
    void setBlockType(const NumberValue &v) { setNumberValue(BlockItemCol::blockType, v); }
    std::shared_ptr<QVContact> affectContact() const;
    void setAffectContact(const QVContact *contact);
};

using QVBlockItemPtr = std::shared_ptr<QVBlockItem>;

} // namespace tarnel::chatstore
