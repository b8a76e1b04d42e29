// What the chat manager does with the outcome of each chat REST request, by request class: the chat init,
// group details, unread history, thumbnails, attachment downloads and uploads, message states; the retry
// answer and the upload progress.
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
#include <typeinfo>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

const Logger kQVChatManagerResultsLog("QVChatManager");

template<typename T> T *as(QVXNetworkRequest *request) { return dynamic_cast<T *>(request); }
template<typename T> const T *as(const QVXNetworkRequest *request) { return dynamic_cast<const T *>(request); }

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

void QVChatManager::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    kQVChatManagerResultsLog.info("{} : {}", "qvxRequestDidSuccess:", className(request));
    if (auto init = as<QVXInitRequest>(request))
        handleInitReply(init);
    else if (as<QVXGetGroupRequest>(request))
        groupRequestDidSucceed(request);
    else if (as<QVXGetUnreadMessagesRequest>(request))
        unreadRequestDidSucceed(request);
    else if (as<QVXFetchThumbnailRequest>(request))
        thumbnailRequestDidSucceed(request);
    else if (as<QVXDownloadAttachmentRequest>(request))
        downloadRequestDidSucceed(request);
    else if (as<QVXGetMessageStateRequest>(request))
        messageStateRequestDidSucceed(request);
    else if (as<QVXUploadAttachmentRequest>(request))
        uploadRequestDidSucceed(request);
    else if (auto lookUp = as<QVXGetUserContactRequest>(request))
        userLookUpDidSucceed(*lookUp);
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
    if (auto thumbnail = as<QVXFetchThumbnailRequest>(request))
        removeFileIdOfFetchingThumbnail(thumbnail->fileId());
    else if (isRetriedAtNextPresence(request)) {
        // A request started again at a presence that fails again stays listed once.
        removeFailedGetUnreadMessageRequest(request);
        m_failedGetUnreadMessageRequests.push_back(request->shared_from_this());
    } else if (as<QVXUploadAttachmentRequest>(request))
        uploadRequestDidFail(request);
}

bool QVChatManager::isRetriedAtNextPresence(const QVXNetworkRequest *request) const
{
    return as<QVXGetUnreadMessagesRequest>(request)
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
    auto upload = as<QVXUploadAttachmentRequest>(request);
    if (!upload)
        return;
    const QVAttachmentPtr attachment = uploadedAttachment(upload, persistenceController());
    const double progress =
        totalBytesExpectedToSend > 0 ? double(totalBytesSent) / double(totalBytesExpectedToSend) : 0.0;
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kAttachmentUploadUpdateProgressNotification,
                                                                         QVariant::fromValue(attachment),
                                                                         AttachmentProgressInfo{progress}.toUserInfo());
}

void QVChatManager::groupRequestDidSucceed(QVXNetworkRequest *r)
{
    auto request = as<QVXGetGroupRequest>(r);
    const QVGroupConversationPtr group = request->resultGroupConversation();
    if (!group) {
        kQVChatManagerResultsLog.error("****** WARNING ******");
        kQVChatManagerResultsLog.error("No conversation found for {}", request->groupId());
        return;
    }
    if (QVXPersistenceController *controller = persistenceController())
        controller->save();
    post(QLatin1String(kConversationDidUpdateNotification),
         {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(group->objectID())}});
    const QVContactPtr local = localContact();
    if (request->groupActionMessageId().isEmpty() || !local)
        return;
    const auto participants = group->participants();
    const bool member = std::any_of(participants.begin(), participants.end(),
                                    [&](const QVContactPtr &p) { return p && p->objectID() == local->objectID(); });
    if (!member)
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
        m_synchronizer->fetchGroupHistory(request->groupId(), request->groupServerName(),
                                          request->groupActionMessageId());
}

void QVChatManager::unreadRequestDidSucceed(QVXNetworkRequest *r)
{
    auto request = std::static_pointer_cast<QVXGetUnreadMessagesRequest>(r->shared_from_this());
    removeFailedGetUnreadMessageRequest(r);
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

void QVChatManager::thumbnailRequestDidSucceed(QVXNetworkRequest *r)
{
    auto request = as<QVXFetchThumbnailRequest>(r);
    removeFileIdOfFetchingThumbnail(request->fileId());
    const QVariant data = request->responseObject();
    // The thumbnail's message, and for a failure what went wrong.
    QVariantMap info = AttachmentDownloadInfo{request->inMessageUid()}.toUserInfo();
    auto &nc = NotificationCenter::defaultCenter();
    if (!data.isValid() || data.typeId() != QMetaType::QByteArray) {
        info.insert(AttachmentFailureInfo{request->responseError()}.toUserInfo());
        nc.postNotificationNameOnMainThread(kAttachmentThumbnailDidFailNotification, QVariant::fromValue(this), info);
        return;
    }
    QSaveFile file(request->writeToURL());
    const bool written = file.open(QIODevice::WriteOnly) && file.write(data.toByteArray()) >= 0 && file.commit();
    if (!written) {
        const Error error(QStringLiteral("tarnel.filesystem"), int(file.error()), file.errorString());
        info.insert(AttachmentFailureInfo{error}.toUserInfo());
        nc.postNotificationNameOnMainThread(kAttachmentThumbnailDidFailNotification, QVariant::fromValue(this), info);
        return;
    }
    nc.postNotificationNameOnMainThread(kAttachmentThumbnailDidFetchNotification, QVariant::fromValue(this), info);
}

void QVChatManager::downloadRequestDidSucceed(QVXNetworkRequest *r)
{
    auto request = as<QVXDownloadAttachmentRequest>(r);
    postOnMainThread(kAttachmentDownloadDidSuccessNotification, {{kAttachmentMessageUidKey, request->inMessageUid()}});
    QVXPersistenceController *controller = persistenceController();
    const QVContactPtr local = localContact();
    if (!controller || !local)
        return;
    const QVMessagePtr message =
        QVMessage::messageWithUid(request->inMessageUid(), local.get(), controller->mainContext());
    if (message && message->attachment() && !request->isOldMessage())
        postOnMainThread(kMessageDidReceiveNotification,
                         {{QLatin1String(kManagedObjectIdKey), QVariant::fromValue(message->objectID())}});
}

void QVChatManager::messageStateRequestDidSucceed(QVXNetworkRequest *r)
{
    auto request = as<QVXGetMessageStateRequest>(r);
    const QVContactPtr local = localContact();
    const QSet<QString> ids = request->updateMessageStateWithLocalContact(local.get(), persistenceController());
    post(kMessageStateDidUpdateNotification,
         {{kMessageStateDidUpdateMessagesKey, QStringList(ids.begin(), ids.end())}});
}

void QVChatManager::uploadRequestDidSucceed(QVXNetworkRequest *r)
{
    auto request = as<QVXUploadAttachmentRequest>(r);
    const QVAttachmentPtr attachment = uploadedAttachment(request, persistenceController());
    kQVChatManagerResultsLog.debug(">>> Finish uploading attachment for message: {}", uidOf(attachment));
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kAttachmentUploadDidSuccessNotification,
                                                                         QVariant::fromValue(attachment));
}

void QVChatManager::uploadRequestDidFail(QVXNetworkRequest *r)
{
    auto request = as<QVXUploadAttachmentRequest>(r);
    const QVAttachmentPtr attachment = uploadedAttachment(request, persistenceController());
    kQVChatManagerResultsLog.debug(">>> Failed uploading attachment for message: {}", uidOf(attachment));
    const QVariant reply = request->responseObject();
    const Error error = reply.typeId() == QMetaType::QVariantMap ? replyError(reply.toMap()) : request->responseError();
    const QVariantMap info = error.isNull() ? QVariantMap() : AttachmentFailureInfo{error}.toUserInfo();
    NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kAttachmentUploadDidFailNotification,
                                                                         QVariant::fromValue(attachment), info);
}

} // namespace tarnel::chat
