#pragma once

#include "directory/ContactStoreLookup.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationSignals.h"

namespace tarnel {

// The directory layer's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals).
class DirectoryEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit DirectoryEvents(QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(&DirectoryEvents::phonebookRecordsFetched, QVXPhonebookRecordsFetchedNotification,
             [this](const Notification &) { emit phonebookRecordsFetched(); });
        bind(&DirectoryEvents::localContactsFetched, LocalContactDidFetchNotification,
             [this](const Notification &) { emit localContactsFetched(); });
    }

signals:
    // The phonebook's records were fetched (or one was added).
    void phonebookRecordsFetched();
    // The address book's contacts were loaded.
    void localContactsFetched();
};

} // namespace tarnel
