/*
 * Finds the external number with a given user id in one context and hands it to a contact,
 * inserting a new unsaved number when none exists. Missing input, a failed fetch and a user id
 * stored more than once all give null, and nothing is changed in those cases.
 */
#include "chatstore/QVExternalNumber.h"

#include "chatstore/Context.h"
#include "chatstore/EntityHelpers.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVContact.h"
#include "foundation/Log.h"

namespace tarnel::chatstore {

namespace {
const Logger kQVExternalNumberCreateLog("QVExternalNumber");
}

QVExternalNumberPtr QVExternalNumber::newNumberWithUserId(const QString &userId, const QVContact *contact,
                                                          Context *context)
{
    if (userId.isEmpty() || !context)
        return nullptr;
    // The reference below is set with the contact that entity::inContext returns for this context,
    // not with the caller's pointer.
    const QVContactPtr owner = entity::inContext(contact, context);
    if (!owner)
        return nullptr;
    QString error;
    const auto found = context->fetchAs<QVExternalNumber>(queries::externalNumbersWithUserId(userId), &error);
    if (!error.isEmpty()) {
        kQVExternalNumberCreateLog.error("{} query got nil", "newNumberWithUserId");
        return nullptr;
    }
    // With duplicates, no copy is reassigned.
    if (found.size() > 1) {
        kQVExternalNumberCreateLog.error("!!!!!ERROR!!!!! MORE THAN ONE MATCHES ON GETTING CONTACTS WITH userId: {}",
                                         userId);
        return nullptr;
    }
    if (found.size() == 1) {
        found.front()->setUser(owner.get());
        return found.front();
    }
    // A new number gets its owner and its user id here; neither is saved.
    auto number = context->insert<QVExternalNumber>();
    number->setUser(owner.get());
    number->setExternalUserId(userId);
    return number;
}

} // namespace tarnel::chatstore
