/*
 * Turns a row's init data into the managed object of the matching concrete class, chosen by the
 * entity the init carries; every entity without a case of its own becomes a plain QVConversation.
 */
#include "chatstore/QVAttachment.h"
#include "chatstore/QVBlockAllItem.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVExternalNumber.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVSpecialConversation.h"
#include "chatstore/QVSystemMessage.h"

namespace tarnel::chatstore {

// Each case moves the whole init into a new shared object. std::make_shared either returns an
// object or throws, so callers such as Context::materialize never get null from here. For example,
// an init of Entity::Contact yields a QVContact.
std::shared_ptr<ManagedObject> makeObject(ObjectInit &&init)
{
    switch (init.entity) {
    case Entity::Contact: return std::make_shared<QVContact>(std::move(init));
    case Entity::ExternalNumber: return std::make_shared<QVExternalNumber>(std::move(init));
    case Entity::GroupConversation: return std::make_shared<QVGroupConversation>(std::move(init));
    case Entity::SpecialConversation: return std::make_shared<QVSpecialConversation>(std::move(init));
    case Entity::Message: return std::make_shared<QVMessage>(std::move(init));
    case Entity::SystemMessage: return std::make_shared<QVSystemMessage>(std::move(init));
    case Entity::Attachment: return std::make_shared<QVAttachment>(std::move(init));
    case Entity::BlockItem: return std::make_shared<QVBlockItem>(std::move(init));
    case Entity::BlockAllItem: return std::make_shared<QVBlockAllItem>(std::move(init));
    default:
        // Plain conversations and the older hotline kinds, which have no class of their own.
        return std::make_shared<QVConversation>(std::move(init));
    }
}

} // namespace tarnel::chatstore
