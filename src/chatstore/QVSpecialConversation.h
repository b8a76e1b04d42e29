/*
 * Gives typed access to a special conversation's stored columns: each getter and setter reads or
 * writes one conversation column through the base class's value helpers, and the entity constants
 * tie the class to its schema entity for naming and fetching.
 */
#pragma once

#include "chatstore/QVConversation.h"

namespace tarnel::chatstore {

// An aggregate row of an older conversation list; kept so that older stores still open.
class QVSpecialConversation : public QVConversation
{
public:
    // Both entityName and fetchRequest derive from kEntity, so the name and the fetched entity
    // cannot diverge.
    static constexpr Entity kEntity = Entity::SpecialConversation;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVSpecialConversation(ObjectInit &&init) : QVConversation(std::move(init)) {}

    NumberValue conversationType() const { return numberValue(ConversationCol::conversationType); }
    NumberValue hasRead() const { return numberValue(ConversationCol::hasRead); }
    QString name() const { return textValue(ConversationCol::name); }
    void setName(const QString &v) { setTextValue(ConversationCol::name, v); }
    std::shared_ptr<QVMessage> lastPreviewMessage() const;
};

using QVSpecialConversationPtr = std::shared_ptr<QVSpecialConversation>;

} // namespace tarnel::chatstore
