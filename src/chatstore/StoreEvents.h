#pragma once

#include "chatstore/Context.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "foundation/NotificationSignals.h"

namespace tarnel::chatstore {

// The chat store's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals).
class StoreEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit StoreEvents(QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(&StoreEvents::readStatusDidUpdate, QLatin1String(kReadStatusDidUpdateNotification),
             [this](const Notification &) { emit readStatusDidUpdate(); });
        bind(&StoreEvents::attachmentDownloaded, kAttachmentDownloadDidSuccessNotification,
             [this](const Notification &n) { emit attachmentDownloaded(n.object.value<QVAttachmentPtr>()); });
        bind(&StoreEvents::downloadProgressed, kAttachmentDownloadUpdateProgressNotification,
             [this](const Notification &n) {
                 emit downloadProgressed(transferredMessageUid(n.object, n.userInfo),
                                         AttachmentProgressInfo::fromUserInfo(n.userInfo).progress);
             });
        bind(&StoreEvents::uploadProgressed, kAttachmentUploadUpdateProgressNotification,
             [this](const Notification &n) {
                 emit uploadProgressed(transferredMessageUid(n.object, n.userInfo),
                                       AttachmentProgressInfo::fromUserInfo(n.userInfo).progress);
             });
        bind(&StoreEvents::downloadEnded, kAttachmentDownloadDidSuccessNotification,
             [this](const Notification &n) { emit downloadEnded(transferredMessageUid(n.object, n.userInfo), true); });
        bind(&StoreEvents::downloadEnded, kAttachmentDownloadDidFailNotification,
             [this](const Notification &n) { emit downloadEnded(transferredMessageUid(n.object, n.userInfo), false); });
        bind(&StoreEvents::downloadFailed, kAttachmentDownloadDidFailNotification, [this](const Notification &n) {
            emit downloadFailed(transferredMessageUid(n.object, n.userInfo),
                                AttachmentFailureInfo::fromUserInfo(n.userInfo).error);
        });
        bind(&StoreEvents::uploadEnded, kAttachmentUploadDidSuccessNotification,
             [this](const Notification &n) { emit uploadEnded(transferredMessageUid(n.object, n.userInfo), true); });
        bind(&StoreEvents::uploadEnded, kAttachmentUploadDidFailNotification,
             [this](const Notification &n) { emit uploadEnded(transferredMessageUid(n.object, n.userInfo), false); });
    }

signals:
    // Read statuses changed (from another device too); may come from a store thread.
    void readStatusDidUpdate();
    // An attachment's download ended well, whoever asked for it (null when the announcement named none).
    void attachmentDownloaded(const tarnel::chatstore::QVAttachmentPtr &attachment);
    // A transfer of the file of the message `messageUid` ("" when the announcement named none) went on:
    // `progress` is the fraction done, negative while the length is not known.
    void downloadProgressed(const QString &messageUid, double progress);
    void uploadProgressed(const QString &messageUid, double progress);
    // A transfer ended, well or not, whoever started it.
    void downloadEnded(const QString &messageUid, bool succeeded);
    void uploadEnded(const QString &messageUid, bool succeeded);
    // A download failed, and why (a file above the platform's bound: the network's "too large" error, whose
    // text names the bound); told with downloadEnded(uid, false).
    void downloadFailed(const QString &messageUid, const tarnel::Error &error);
};

// One context's announcements as signals, with the ids they name: its objects changed (before a save too), it
// saved. Only that context's; each observed while connected (see NotificationSignals).
class ContextEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit ContextEvents(const Context &context, QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(
            &ContextEvents::objectsDidChange, QLatin1String(kObjectsDidChangeNotification),
            [this](const Notification &n) { emit objectsDidChange(ContextChangesInfo::fromUserInfo(n.userInfo)); },
            context.notificationObject());
        bind(
            &ContextEvents::didSave, QLatin1String(kContextDidSaveNotification),
            [this](const Notification &n) { emit didSave(ContextChangesInfo::fromUserInfo(n.userInfo)); },
            context.notificationObject());
    }

signals:
    void objectsDidChange(const tarnel::chatstore::ContextChangesInfo &changes);
    void didSave(const tarnel::chatstore::ContextChangesInfo &changes);
};

} // namespace tarnel::chatstore
