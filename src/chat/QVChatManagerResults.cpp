// What the chat manager does with the outcome of each chat REST request, by request class: the chat init,
// group details, unread history, thumbnails, attachment downloads and uploads, message states, user look-ups;
// the retry answer and the upload progress. Each class has one completion in the table of completionFor(); the
// delegate callbacks only look it up, so a new request class is one more entry there.
#include "chat/JidHelpers.h"
#include "chat/QVChatManager.h"
#include "chat/QVXGetGroupRequest.h"
#include "chat/QVXGetMessageStateRequest.h"
#include "chat/QVXGetUnreadMessagesRequest.h"
#include "chat/QVXGetUserContactRequest.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVXDownloadAttachmentRequest.h"
#include "chatstore/QVXFetchThumbnailRequest.h"
#include "chatstore/QVXUploadAttachmentRequest.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/NumericCompare.h"

#include <QJsonArray>
#include <QPointer>
#include <QSaveFile>

#include <cxxabi.h>
#include <cstdlib>
#include <functional>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVChatManagerResultsLog("QVChatManager");

QString className(const QVXNetworkRequest *request)
{
    if (!request)
        return QString();
    const char *mangled = typeid(*request).name();
    int status = 0;
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    const QString text = QString::fromLatin1(status == 0 && name ? name : mangled);
    std::free(name);
    return text;
}

QVAttachmentPtr uploadedAttachment(const QVXUploadAttachmentRequest *request, QVXPersistenceController *controller)
{
    if (!controller || !controller->mainContext())
        return nullptr;
    return controller->mainContext()->existing<QVAttachment>(request->attachmentObjectID());
}

QString uidOf(const QVAttachmentPtr &attachment)
{
    const QVMessagePtr message = attachment ? attachment->inMessage() : nullptr;
    return message ? message->uid() : QString();
}

// An error of our domain with a code and a description from a server reply.
Error replyError(const QVariantMap &reply)
{
    const QVariantMap error = reply.value(QStringLiteral("error")).toMap();
    return Error(QVChatManager::kErrorDomain, error.value(QStringLiteral("code")).toInt(),
                 error.value(QStringLiteral("reason")).toString());
}

} // namespace

namespace {

// A request's outcome handed to the manager.
using ManagerRequestHandler = std::function<void(QVChatManager &, QVXNetworkRequest &)>;

// The handler takes the request as its own class: the table is looked up by the request's class, so the
// cast cannot fail.
template<class R> ManagerRequestHandler completeAs(void (QVChatManager::*handler)(R &))
{
    return [handler](QVChatManager &manager, QVXNetworkRequest &request) {
        (manager.*handler)(static_cast<R &>(request));
    };
}

} // namespace

// How the manager completes the requests of one class.
struct QVChatManager::RequestCompletion {
    ManagerRequestHandler succeeded;
    ManagerRequestHandler failed; // none: listed for the next presence when retried there, else nothing
    bool retriedAtNextPresence = false;
    std::function<void(QVChatManager &, QVXNetworkRequest &, qint64, qint64)> sentBytes;
};

const QVChatManager::RequestCompletion *QVChatManager::completionFor(const QVXNetworkRequest *request)
{
    static const std::unordered_map<std::type_index, RequestCompletion> completions = [] {
        std::unordered_map<std::type_index, RequestCompletion> table;
        RequestCompletion &init = table[typeid(QVXInitRequest)];
        init.succeeded = [](QVChatManager &manager, QVXNetworkRequest &r) {
            manager.handleInitReply(static_cast<QVXInitRequest *>(&r));
        };
        init.failed = completeAs(&QVChatManager::initRequestDidFail);
        RequestCompletion &group = table[typeid(QVXGetGroupRequest)];
        group.succeeded = completeAs(&QVChatManager::groupRequestDidSucceed);
        group.failed = completeAs(&QVChatManager::groupRequestDidFail);
        RequestCompletion &unread = table[typeid(QVXGetUnreadMessagesRequest)];
        unread.succeeded = completeAs(&QVChatManager::unreadRequestDidSucceed);
        unread.retriedAtNextPresence = true;
        RequestCompletion &thumbnail = table[typeid(QVXFetchThumbnailRequest)];
        thumbnail.succeeded = completeAs(&QVChatManager::thumbnailRequestDidSucceed);
        thumbnail.failed = completeAs(&QVChatManager::thumbnailRequestDidFail);
        table[typeid(QVXDownloadAttachmentRequest)].succeeded = completeAs(&QVChatManager::downloadRequestDidSucceed);
        table[typeid(QVXGetMessageStateRequest)].succeeded = completeAs(&QVChatManager::messageStateRequestDidSucceed);
        RequestCompletion &upload = table[typeid(QVXUploadAttachmentRequest)];
        upload.succeeded = completeAs(&QVChatManager::uploadRequestDidSucceed);
        upload.failed = completeAs(&QVChatManager::uploadRequestDidFail);
        upload.sentBytes = [](QVChatManager &manager, QVXNetworkRequest &r, qint64 sent, qint64 expected) {
            manager.uploadRequestDidSendBytes(static_cast<QVXUploadAttachmentRequest &>(r), sent, expected);
        };
        table[typeid(QVXGetUserContactRequest)].succeeded = [](QVChatManager &manager, QVXNetworkRequest &r) {
            manager.userLookUpDidSucceed(static_cast<const QVXGetUserContactRequest &>(r));
        };
        return table;
    }();
    if (!request)
        return nullptr;
    const auto it = completions.find(std::type_index(typeid(*request)));
    return it == completions.end() ? nullptr : &it->second;
}

void QVChatManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    kQVChatManagerResultsLog.info("{} : {}", "qvxRequestDidSuccess:", className(request));
    if (const RequestCompletion *completion = completionFor(request))
        completion->succeeded(*this, *request);
    else if (m_synchronizer)
        m_synchronizer->requestDidSucceed(request);
}

// A sender of a linked site the phonebook did not know: its record is added once, with one save.
void QVChatManager::userLookUpDidSucceed(const QVXGetUserContactRequest &lookUp)
{
    if (!m_phonebookManager)
        return;
    const QVXPhonebookRecordPtr record = lookUp.resultContactOfKeyword();
    if (!record) {
        kQVChatManagerResultsLog.info("user look-up: no entry for the user asked for");
        return;
    }
    // Another look-up of the same user (a later batch, a second run) may have added it meanwhile.
    if (m_phonebookManager->recordWithImUser(record->imUser(), record->inServerName()))
        return;
    m_phonebookManager->addRecord(record, true);
    NotificationCenter::defaultCenter().post(QVXPhonebookRecordsFetchedNotification);
}

void QVChatManager::qvxRequestDidFail(QVXNetworkRequest *request)
{
    kQVChatManagerResultsLog.error("{}", "qvxRequestDidFail:");
    kQVChatManagerResultsLog.error("{} {}", className(request),
                                   request ? request->responseError().toString() : QString());
    const RequestCompletion *completion = completionFor(request);
    if (completion && completion->failed)
        completion->failed(*this, *request);
    else if (isRetriedAtNextPresence(request)) {
        // A request started again at a presence that fails again stays listed once.
        removeFailedGetUnreadMessageRequest(request);
        m_failedGetUnreadMessageRequests.push_back(request->shared_from_this());
    }
}

bool QVChatManager::isRetriedAtNextPresence(const QVXNetworkRequest *request) const
{
    const RequestCompletion *completion = completionFor(request);
    return (completion && completion->retriedAtNextPresence)
        || (m_synchronizer && m_synchronizer->retriesAtNextPresence(request));
}

bool QVChatManager::qvxRequestShouldContinueToRetry(QVXNetworkRequest *request)
{
    if (isRetriedAtNextPresence(request))
        setFetchMessageState(5);
    // After sign-out the token is gone and retrying requests end.
    return !networkToken().isEmpty();
}

void QVChatManager::qvxRequestDidSendBytes(QVXNetworkRequest *request, qint64, qint64 totalBytesSent,
                                           qint64 totalBytesExpectedToSend)
{
    const RequestCompletion *completion = completionFor(request);
    if (completion && completion->sentBytes)
        completion->sentBytes(*this, *request, totalBytesSent, totalBytesExpectedToSend);
}

void QVChatManager::uploadRequestDidSendBytes(QVXUploadAttachmentRequest &request, qint64 totalBytesSent,
                                              qint64 totalBytesExpectedToSend)
{
    const QVAttachmentPtr attachment = uploadedAttachment(&request, persistenceController());
    const double progress =
        totalBytesExpectedToSend > 0 ? double(totalBytesSent) / double(totalBytesExpectedToSend) : 0.0;
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kAttachmentUploadUpdateProgressNotification,
                                                                         QVariant::fromValue(attachment),
                                                                         AttachmentProgressInfo{progress}.toUserInfo());
}

void QVChatManager::groupRequestDidSucceed(QVXGetGroupRequest &r)
{
    // The reply can name tens of thousands of members: it is merged on a context of its own, off the main
    // thread, which writes it to the file; the main context then hears of the rows it holds.
    auto request = std::static_pointer_cast<QVXGetGroupRequest>(r.shared_from_this());
    // Asked before a change made here, merged it would undo the change: the group is asked again instead.
    if (m_groupRefreshes.endIfStale(request->groupId(), request->groupServerName(), request->groupActionMessageId()))
        return;
    QPointer<QVChatManager> self(this);
    const bool started = request->mergeResultOffMainThread([self, request, run = m_liveRun](ObjectId group) {
        if (!self || self->m_liveRun != run)
            return;
        self->groupRefreshMerged(request->groupId(), request->groupServerName(), request->groupActionMessageId(),
                                 group);
    });
    if (!started)
        groupRefreshMerged(request->groupId(), request->groupServerName(), request->groupActionMessageId(), {});
}

void QVChatManager::groupRequestDidFail(QVXGetGroupRequest &request)
{
    m_groupRefreshes.end(request.groupId(), request.groupServerName());
}

void QVChatManager::groupRefreshMerged(const QString &groupId, const QString &groupServerName,
                                       const QString &groupActionMessageId, ObjectId groupObjectId)
{
    m_groupRefreshes.end(groupId, groupServerName);
    QVXPersistenceController *controller = persistenceController();
    const QVGroupConversationPtr group =
        controller && groupObjectId ? controller->mainContext()->existing<QVGroupConversation>(groupObjectId) : nullptr;
    if (!group) {
        kQVChatManagerResultsLog.error("****** WARNING ******");
        kQVChatManagerResultsLog.error("No conversation found for {}", groupId);
        return;
    }
    post(QLatin1String(kConversationDidUpdateNotification),
         {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(group->objectID())}});
    const QVContactPtr local = localContact();
    if (groupActionMessageId.isEmpty() || !local)
        return;
    if (!group->hasParticipant(local.get()))
        return;
    const bool known = std::any_of(m_joinedGroup.begin(), m_joinedGroup.end(),
                                   [&](const QVGroupConversationPtr &g) { return g->objectID() == group->objectID(); });
    if (!known) {
        std::vector<QVGroupConversationPtr> joined = m_joinedGroup;
        joined.push_back(group);
        m_joinedGroup = std::move(joined);
    }
    if (m_roomManager)
        m_roomManager->createOrJoinXmppRoomWithJID(jidWithGroup(*group).bare());
    if (m_synchronizer)
        m_synchronizer->fetchGroupHistory(groupId, groupServerName, groupActionMessageId);
}

void QVChatManager::unreadRequestDidSucceed(QVXGetUnreadMessagesRequest &r)
{
    auto request = std::static_pointer_cast<QVXGetUnreadMessagesRequest>(r.shared_from_this());
    removeFailedGetUnreadMessageRequest(&r);
    request->setLocalContact(localContact());
    const QVariantList readStatus = request->readStatuses().toArray().toVariantList();
    QPointer<QVChatManager> self(this);
    // The conversion ends on a worker thread; the store and the parser are the main thread's.
    request->convertResponseToXmlArray([self, request, readStatus](std::optional<QList<MessageStanza>> stanzas) {
        runOnMainThread([self, request, readStatus, stanzas = std::move(stanzas)] {
            if (!self || !self->isRunning() || !self->m_synchronizer)
                return;
            std::optional<QVariantList> status;
            if (!readStatus.isEmpty())
                status = readStatus;
            self->m_synchronizer->processFetchedMessages(stanzas.value_or(QList<MessageStanza>()), status);
        });
    });
}

void QVChatManager::thumbnailRequestDidFail(QVXFetchThumbnailRequest &request)
{
    removeFileIdOfFetchingThumbnail(request.fileId());
}

void QVChatManager::thumbnailRequestDidSucceed(QVXFetchThumbnailRequest &request)
{
    removeFileIdOfFetchingThumbnail(request.fileId());
    const QVariant data = request.responseObject();
    // The thumbnail's message, and for a failure what went wrong.
    QVariantMap info = AttachmentDownloadInfo{request.inMessageUid()}.toUserInfo();
    auto &nc = NotificationCenter::defaultCenter();
    if (!data.isValid() || data.typeId() != QMetaType::QByteArray) {
        info.insert(AttachmentFailureInfo{request.responseError()}.toUserInfo());
        nc.postNotificationNameOnMainThread(kAttachmentThumbnailDidFailNotification, QVariant::fromValue(this), info);
        return;
    }
    QSaveFile file(request.writeToURL());
    const bool written = file.open(QIODevice::WriteOnly) && file.write(data.toByteArray()) >= 0 && file.commit();
    if (!written) {
        const Error error(QStringLiteral("tarnel.filesystem"), int(file.error()), file.errorString());
        info.insert(AttachmentFailureInfo{error}.toUserInfo());
        nc.postNotificationNameOnMainThread(kAttachmentThumbnailDidFailNotification, QVariant::fromValue(this), info);
        return;
    }
    nc.postNotificationNameOnMainThread(kAttachmentThumbnailDidFetchNotification, QVariant::fromValue(this), info);
}

void QVChatManager::downloadRequestDidSucceed(QVXDownloadAttachmentRequest &request)
{
    postOnMainThread(kAttachmentDownloadDidSuccessNotification, {{kAttachmentMessageUidKey, request.inMessageUid()}});
    QVXPersistenceController *controller = persistenceController();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    const QVMessagePtr message =
        QVMessage::messageWithUid(request.inMessageUid(), local.get(), controller->mainContext());
    if (message && message->attachment() && !request.isOldMessage())
        postOnMainThread(kMessageDidReceiveNotification,
                         {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(message->objectID())}});
}

void QVChatManager::messageStateRequestDidSucceed(QVXGetMessageStateRequest &request)
{
    const QVContactPtr local = localContact();
    const QSet<QString> ids = request.updateMessageStateWithLocalContact(local.get(), persistenceController());
    post(kMessageStateDidUpdateNotification,
         {{kMessageStateDidUpdateMessagesKey, QStringList(ids.begin(), ids.end())}});
}

void QVChatManager::uploadRequestDidSucceed(QVXUploadAttachmentRequest &request)
{
    const QVAttachmentPtr attachment = uploadedAttachment(&request, persistenceController());
    kQVChatManagerResultsLog.debug(">>> Finish uploading attachment for message: {}", uidOf(attachment));
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kAttachmentUploadDidSuccessNotification,
                                                                         QVariant::fromValue(attachment));
}

void QVChatManager::uploadRequestDidFail(QVXUploadAttachmentRequest &request)
{
    const QVAttachmentPtr attachment = uploadedAttachment(&request, persistenceController());
    kQVChatManagerResultsLog.debug(">>> Failed uploading attachment for message: {}", uidOf(attachment));
    const QVariant reply = request.responseObject();
    const Error error = reply.typeId() == QMetaType::QVariantMap ? replyError(reply.toMap()) : request.responseError();
    const QVariantMap info = error.isNull() ? QVariantMap() : AttachmentFailureInfo{error}.toUserInfo();
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kAttachmentUploadDidFailNotification,
                                                                         QVariant::fromValue(attachment), info);
}

} // namespace tarnel::chat
