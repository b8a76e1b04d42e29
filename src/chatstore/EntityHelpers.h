#pragma once

#include "chatstore/Context.h"
#include "chatstore/ManagedObject.h"

#include <memory>

namespace tarnel::chatstore {
class QVConversation;
class QVMessage;
} // namespace tarnel::chatstore

// Small helpers shared by the entity classes' look-ups and behaviour (not part of the store's interface).
namespace tarnel::chatstore::entity {

// The same object as `context` sees it: itself when it already belongs there, otherwise looked up by its id.
// Null for a null object or context, or when the context does not see the object.
template<class T> std::shared_ptr<T> inContext(const T *object, Context *context)
{
    if (!object || !context)
        return nullptr;
    if (object->managedObjectContext() == context && !object->isGone() && !object->isDeleted())
        return std::dynamic_pointer_cast<T>(const_cast<T *>(object)->shared_from_this());
    return context->existing<T>(object->objectID());
}
template<class T> std::shared_ptr<T> inContext(const std::shared_ptr<T> &object, Context *context)
{
    return inContext(object.get(), context);
}

// A new message becomes its conversation's last message unless that one is as new or newer.
void adoptAsLastMessageIfNewer(QVConversation &conversation, QVMessage &message);

// Two server names name the same server: both absent, or the same text.
inline bool sameServer(const QString &a, const QString &b) { return a.isNull() == b.isNull() && a == b; }

} // namespace tarnel::chatstore::entity
