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

    // Inserts a notice (not saved) by the system contact into `inConversation`, where it becomes the last
    // message unless the last one is as new or newer (QVSystemMessageCreate.cpp). Nil without a context or a
    // conversation.
    static std::shared_ptr<QVSystemMessage> newSystemMessageWithUid(const QString &uid, const QString &content,
                                                                    const QDateTime &time, bool isRead,
                                                                    const QVConversation *inConversation,
                                                                    Context *context);
};

using QVSystemMessagePtr = std::shared_ptr<QVSystemMessage>;

} // namespace tarnel::chatstore
