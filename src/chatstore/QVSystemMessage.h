#pragma once

#include "chatstore/QVMessage.h"

namespace tarnel::chatstore {

// A notice inside a conversation, authored by the system contact; no attributes of its own.
class QVSystemMessage : public QVMessage
{
public:
    static constexpr Entity kEntity = Entity::SystemMessage;
    static QString entityName() { return schema::entityName(kEntity); }
    static FetchRequest fetchRequest() { return FetchRequest(kEntity); }
    explicit QVSystemMessage(ObjectInit &&init) : QVMessage(std::move(init)) {}
};

using QVSystemMessagePtr = std::shared_ptr<QVSystemMessage>;

} // namespace tarnel::chatstore
