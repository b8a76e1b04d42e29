/*
 * Asks the server for the delivery and read states of messages since a start time, then writes
 * them into the local store. The reply's "chat" list carries a numeric state per message. When the
 * user profile enables group message states, it also carries reader-to-time maps for "receivedAt"
 * and "readAt", and only then is "groupchat" read too. The collected records are matched to stored
 * messages by uid in one fetch on the main context, updated, and saved. The result is the set of
 * chat message ids whose entry had a state.
 */
#include "chat/QVXGetMessageStateRequest.h"

#include "account/QVXUserProfile.h"
#include "chat/ChatRequestJson.h"
#include "chatstore/Context.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/QueryValues.h"
#include "foundation/Log.h"
#include "foundation/net/UrlEncoding.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <optional>

namespace tarnel::chat {

using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

const tarnel::Logger kQVXGetMessageStateRequestLog("QVXGetMessageStateRequest");

// What the reply says about one message; a value the reply left out stays unset.
struct Recorded {
    std::optional<qint64> state;
    std::optional<QVariantMap> receivedAt;
    std::optional<QVariantMap> readAt;
};

// A reader → time dictionary, kept as texts the way the store keeps them (the server writes times as numbers
// or as texts); readers without a usable time are left out.
std::optional<QVariantMap> timesOf(const QJsonObject &entry, const char *key)
{
    // An absent or non-object value gives none, so a stored map is left untouched. An object whose
    // every time is unusable gives an empty map, which does replace the stored one.
    const QJsonValue value = entry.value(QLatin1String(key));
    if (!value.isObject())
        return std::nullopt;
    QVariantMap times;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A null text marks a time that could not be read, and that reader is skipped.
        const QString time = jsonText(it.value());
        if (!time.isNull())
            times.insert(it.key(), time);
    }
    return times;
}

// Messages (of any kind) whose uid is one of these.
FetchRequest messagesWithUids(const QStringList &uids)
{
    FetchRequest request(Entity::Message);
    const QString list = chatstore::queries::jsonList(uids);
    // The uids are bound as one JSON array that json_each expands inside the SQL. The predicate
    // applies the same uid test to a ManagedObject.
    QSet<QString> wanted(uids.cbegin(), uids.cend());
    request.where(QStringLiteral("t.\"uid\" IN (SELECT value FROM json_each(?))"), {Value(list)},
                  [wanted = std::move(wanted)](const ManagedObject &o) {
                      // A uid value that is not a string fails the test.
                      const auto *uid = std::get_if<QString>(&o.value(MessageCol::uid));
                      return uid && wanted.contains(*uid);
                  });
    return request;
}

} // namespace

QVXGetMessageStateRequest::QVXGetMessageStateRequest(const QString &token, const QString &userId, double startTime,
                                                     std::shared_ptr<const QVXUserProfile> currentUserProfile)
    : QVXNetworkTokenRequest(token), m_userId(userId), m_timestamp(startTime),
      m_currentUserProfile(std::move(currentUserProfile))
{}

QVXGetMessageStateRequest::~QVXGetMessageStateRequest() = default;

QString QVXGetMessageStateRequest::requestURL() const
{
    const QString path = tarnel::net::formatPath(QStringLiteral("get/im/user/%@/messages/state"), {m_userId});
    // A null path is returned as is, without the query string.
    if (path.isNull())
        return path;
    // Whole seconds, as an unsigned number: the fraction is dropped, and a time before 1970 cannot be asked.
    const double seconds = std::isfinite(m_timestamp) && m_timestamp > 0 ? std::trunc(m_timestamp) : 0;
    return path + QStringLiteral("?starttime=") + QString::number(quint64(seconds));
}

bool QVXGetMessageStateRequest::validateResponse()
{
    return QVXNetworkTokenRequest::validateResponse() && responseJSON().isObject();
}

QSet<QString>
QVXGetMessageStateRequest::updateMessageStateWithLocalContact(const QVContact *,
                                                              QVXPersistenceController *persistenceController)
{
    // A missing profile counts as group states being off.
    const bool groupStates = m_currentUserProfile && m_currentUserProfile->hasGroupMessageStateChange();
    const QJsonObject reply = responseJSON().toObject();

    QStringList ids;
    QHash<QString, Recorded> recorded;
    QSet<QString> chatIdsWithState;
    for (const QJsonValue &value : reply.value(QLatin1String("chat")).toArray()) {
        const QJsonObject entry = value.toObject();
        // Entries without "msgId" are skipped. A repeated msgId shares one record, and later
        // values overwrite earlier ones.
        if (!entry.contains(QLatin1String("msgId")))
            continue;
        const QString id = jsonText(entry.value(QLatin1String("msgId")));
        const QJsonValue state = entry.value(QLatin1String("state"));
        // A JSON null state counts as no state.
        const bool hasState = !state.isUndefined() && !state.isNull();
        Recorded &r = recorded[id];
        if (hasState) {
            r.state = jsonInteger(state);
            chatIdsWithState.insert(id);
        }
        // With group states, every chat entry is fetched so its times can be applied, even without
        // a state. Otherwise only entries with a state are fetched.
        if (groupStates) {
            ids << id;
            if (auto times = timesOf(entry, "receivedAt"))
                r.receivedAt = std::move(times);
            if (auto times = timesOf(entry, "readAt"))
                r.readAt = std::move(times);
        } else if (hasState) {
            ids << id;
        }
    }
    if (groupStates) {
        for (const QJsonValue &value : reply.value(QLatin1String("groupchat")).toArray()) {
            const QJsonObject entry = value.toObject();
            if (!entry.contains(QLatin1String("msgId")))
                continue;
            const QString id = jsonText(entry.value(QLatin1String("msgId")));
            // A uid added twice to the list still matches each stored message once.
            ids << id;
            Recorded &r = recorded[id];
            if (auto times = timesOf(entry, "receivedAt"))
                r.receivedAt = std::move(times);
            if (auto times = timesOf(entry, "readAt"))
                r.readAt = std::move(times);
        }
    }

    // Without a controller, nothing is fetched or saved, and the id set is still returned.
    Context *context = persistenceController ? persistenceController->mainContext() : nullptr;
    if (context && !ids.isEmpty()) {
        QString error;
        const std::vector<QVMessagePtr> messages = context->fetchAs<QVMessage>(messagesWithUids(ids), &error);
        // On a fetch error nothing is updated, but the save below still runs.
        if (!error.isEmpty()) {
            kQVXGetMessageStateRequestLog.error("{}: {}", "updateMessageStateWithLocalContact", error);
        } else {
            // Each group's size counted once, from its member ids: the messages of a group of 40,000 need one number,
            // not its contacts read for each message.
            QHash<ObjectId, qsizetype> sizes;
            for (const QVMessagePtr &message : messages) {
                // A message without a record gets an empty Recorded, so only the participant
                // counts below can change it.
                const Recorded r = recorded.value(message->uid());
                if (groupStates) {
                    if (auto group = std::dynamic_pointer_cast<QVGroupConversation>(message->inConversation())) {
                        auto size = sizes.constFind(group->objectID());
                        // Each group's participant count is read once and cached by group id for
                        // the rest of the loop.
                        if (size == sizes.constEnd())
                            size = sizes.insert(group->objectID(),
                                                qsizetype(context->linkedIds(Link::GroupParticipants,
                                                                             group->objectID())
                                                              .size()));
                        const qsizetype participants = size.value();
                        if (r.receivedAt)
                            message->setStoredReceivedTime(*r.receivedAt);
                        // A message is delivered once all participants but one have a received
                        // time. Example: with 5 participants, 4 received times mark it delivered,
                        // while read needs all 5.
                        if (message->storedReceivedTime().size() >= participants - 1)
                            message->setIsDelivered(true);
                        if (r.readAt)
                            message->setStoredReadTime(*r.readAt);
                        if (message->storedReadTime().size() == participants)
                            message->setIsReadByRemote(true);
                        // Group messages skip the state checks below.
                        continue;
                    }
                    // For a one-to-one message with group states on, state 2 or 3 marks it
                    // delivered, and state 3 also marks it read. Times are stored only alongside
                    // those states.
                    if (r.state == 3 || r.state == 2) {
                        if (r.receivedAt)
                            message->setStoredReceivedTime(*r.receivedAt);
                        message->setIsDelivered(true);
                    }
                    if (r.state == 3) {
                        if (r.readAt)
                            message->setStoredReadTime(*r.readAt);
                        message->setIsReadByRemote(true);
                    }
                } else if (r.state == 2) {
                    message->setIsDelivered(true);
                } else if (r.state == 3) {
                    message->setIsReadByRemote(true);
                }
            }
        }
    }
    // The save happens whenever a controller was given, even when nothing changed.
    if (persistenceController)
        persistenceController->save();
    // The set includes ids that had a state even when no stored message matched them.
    return chatIdsWithState;
}

} // namespace tarnel::chat
