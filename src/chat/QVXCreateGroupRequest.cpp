/*
 * Builds the POST that creates a group and, once the server agrees, stores the group the server
 * returns. The constructor fixes the unique id once, so every call to requestParameters sends the
 * same one. memberIds turns each occupant into a chat user id. checkBeforeSending refuses to send
 * when any occupant cannot be named, and in that case requestParameters yields an empty map. After
 * a valid reply, createdGroupConversation reaches the store through a weak reference to the
 * persistence controller, so a store torn down in the meantime only yields null.
 */
#include "chat/QVXCreateGroupRequest.h"

#include "chat/ChatRequestJson.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {
const tarnel::Logger kQVXCreateGroupRequestLog("QVXCreateGroupRequest");
}

QVXCreateGroupRequest::QVXCreateGroupRequest(const QString &token, const QString &ownerUsername,
                                             std::vector<QVXPhonebookRecordPtr> occupants, const QString &groupName,
                                             const QString &xmppDomain, ObjectId localContactObjectID,
                                             const std::shared_ptr<QVXPersistenceController> &persistenceController)
    : QVXNetworkTokenRequest(token), m_ownerUsername(ownerUsername), m_occupants(std::move(occupants)),
      m_groupName(groupName), m_xmppDomain(xmppDomain), m_lcObjectID(localContactObjectID),
      m_persistenceController(persistenceController), m_uniqueGroupId(generateUniqueGroupId(ownerUsername))
{}

QVXCreateGroupRequest::~QVXCreateGroupRequest() = default;

// Each character is drawn on its own from the global generator, evenly over the ten digits. A
// length of zero or below gives an empty string.
QString QVXCreateGroupRequest::randomDigits(int length)
{
    static const QString digits = QStringLiteral("0123456789");
    QString out;
    for (int i = 0; i < length; ++i)
        out += digits.at(int(QRandomGenerator::global()->bounded(quint32(digits.size()))));
    return out;
}

QString QVXCreateGroupRequest::generateUniqueGroupId(const QString &ownerUsername)
{
    // Example: owner "alice" at second 1700000000 with digits 0427 gives "alice_1700000000_0427".
    // Two requests in the same second differ only if their random digits differ.
    return QStringLiteral("%1_%2_%3")
        .arg(ownerUsername, QString::number(QDateTime::currentSecsSinceEpoch()), randomDigits(4));
}

std::optional<QStringList> QVXCreateGroupRequest::memberIds() const
{
    QStringList ids;
    for (const QVXPhonebookRecordPtr &record : m_occupants) {
        if (!record)
            continue;
        const QString selected = record->getSelectedNumber();
        // When the selected number is the record's IM user, that user is taken as is. Otherwise
        // the phonebook maps the number to a username.
        QString id =
            selected == record->imUser() ? record->imUser() : QVXPhonebookManager::getUsernameForNumber(selected);
        // A single unnamed occupant voids the whole list, so a partial member list is never built.
        if (id.isEmpty())
            return std::nullopt;
        // A record with a server name gets "@<server name>" appended, e.g. "bob@siteb".
        if (!record->inServerName().isEmpty())
            id += QLatin1Char('@') + record->inServerName();
        ids << id;
    }
    return ids;
}

tarnel::Error QVXCreateGroupRequest::checkBeforeSending() const
{
    if (tarnel::Error error = QVXNetworkTokenRequest::checkBeforeSending(); error)
        return error;
    // memberIds is computed again here and in requestParameters. Both read the same occupants, so
    // they agree on whether the list exists.
    if (!memberIds()) {
        kQVXCreateGroupRequestLog.error("group {} not created: an occupant has no chat user id", m_uniqueGroupId);
        return tarnel::Error(kErrorDomain, kUnserialisableMembers,
                             QStringLiteral("A member of the new group has no chat user id."));
    }
    return {};
}

QVariantMap QVXCreateGroupRequest::requestParameters() const
{
    const std::optional<QStringList> ids = memberIds();
    // The map is empty when an occupant is unnamed, which is the same case where
    // checkBeforeSending stops the send.
    if (!ids)
        return {};
    return {{QStringLiteral("name"), m_groupName},
            {QStringLiteral("unique_id"), m_uniqueGroupId},
            {QStringLiteral("owner"), m_ownerUsername},
            {QStringLiteral("member"),
             QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(*ids)).toJson(QJsonDocument::Compact))}};
}

bool QVXCreateGroupRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse() || !responseJSON().isObject())
        return false;
    return jsonTruth(responseJSON().toObject().value(QLatin1String("success")));
}

QVGroupConversationPtr QVXCreateGroupRequest::createdGroupConversation()
{
    const QJsonValue group = responseJSON().toObject().value(QLatin1String("group"));
    // Without a "group" dictionary, nothing is stored and the controller is not touched.
    if (!group.isObject())
        return nullptr;
    const std::shared_ptr<QVXPersistenceController> controller = m_persistenceController.lock();
    if (!controller) {
        kQVXCreateGroupRequestLog.error("the store is gone; new group {} not stored", m_uniqueGroupId);
        return nullptr;
    }
    Context *context = controller->mainContext();
    const QVContactPtr localContact = context->existing<QVContact>(m_lcObjectID);
    if (!localContact) {
        kQVXCreateGroupRequestLog.error("no local contact; new group {} not stored", m_uniqueGroupId);
        return nullptr;
    }
    // The group is made or updated in the main context. The save below runs whether or not a group
    // came back.
    QVGroupConversationPtr created =
        QVGroupConversation::groupConversationFromJSON(group.toObject().toVariantMap(), localContact.get(), context);
    controller->save();
    return created;
}

} // namespace tarnel::chat
