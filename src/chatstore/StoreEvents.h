#pragma once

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
    }

signals:
    // Read statuses changed (from another device too); may come from a store thread.
    void readStatusDidUpdate();
    // An attachment's download ended well, whoever asked for it (null when the announcement named none).
    void attachmentDownloaded(const tarnel::chatstore::QVAttachmentPtr &attachment);
};

} // namespace tarnel::chatstore
