#pragma once

#include "chatstore/FetchRequest.h"
#include "chatstore/ManagedObject.h"
#include "chatstore/MergePolicy.h"

#include <QSet>

#include <memory>
#include <optional>
#include <vector>

namespace tarnel::chatstore {

class Context;
class QVConversation;

// The store keeps one conversation per pair of contacts and one group per local contact, group id and
// server. The file enforces it (unique indexes); the contexts make it hold before they write: two contexts
// may each create the same conversation before either sees the other's (a live message in the main context
// and a history batch in the child), and when their changes meet the two become one, messages, counts and
// members included. The id of the one that goes then stands for the one that stays (SqliteStore::mergedInto).
namespace conversations {

// Whether the rule applies to the object: a one-to-one conversation with both contacts, or a group with a
// local contact and a group id. Older kinds never merge.
bool hasUniquenessRule(const ManagedObject &conversation);
// The columns that decide which conversation an object is.
bool changesIdentity(quint64 columns);
// The fetch of every conversation the context sees with the same identity as this one (itself included).
std::optional<FetchRequest> sameConversationRequest(const ManagedObject &conversation);

// Of several conversations with one identity, the one that stays: one this context knew before rather than
// one that just arrived from a child (`newcomers`), one that is in the file rather than one only inserted
// here, one the user did not delete, then the older one.
bool isPreferred(const ManagedObject &a, const ManagedObject &b, const QSet<ObjectId> &newcomers = {});
std::shared_ptr<QVConversation> preferred(const std::vector<std::shared_ptr<QVConversation>> &found);

// Folds `from` into `into`: its messages move over, the newer last message wins, the server's unread
// counts add up, more history on the server and "not deleted by the user" carry over, values `into` lacks
// are taken from `from`, and a group's members and admins join. `from` is deleted and its id stands for
// `into` from then on.
void merge(Context &context, const std::shared_ptr<QVConversation> &from, const std::shared_ptr<QVConversation> &into);
// Merges each candidate with every other conversation of its identity that the context sees.
void mergeDuplicates(Context &context, const std::vector<ObjectId> &candidates, const QSet<ObjectId> &newcomers);
// The rule above as the store's merge policy, installed by PersistentContainer: the contexts call it with the
// conversations they collected, and it answers with the functions below.
std::shared_ptr<const MergePolicy> mergePolicy();

// A change made to a conversation after it was merged away, carried over to the one that stayed: the
// identity stays that of the kept one, and a last message only replaces a newer one.
void forwardChange(Context &context, ManagedObject &kept, int column, const Value &value);

} // namespace conversations
} // namespace tarnel::chatstore
