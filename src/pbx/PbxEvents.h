#pragma once

#include "foundation/NotificationSignals.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/QVNumberingPlanDataManager.h"

#include <memory>

namespace tarnel {

// The platform layer's announcements as signals, for the screens: each observed while connected (see
// NotificationSignals).
class PbxEvents : public NotificationSignals
{
    Q_OBJECT
public:
    explicit PbxEvents(QObject *parent = nullptr) : NotificationSignals(parent)
    {
        bind(&PbxEvents::conferenceListDidUpdate, MMConferenceListDidUpdateNotification,
             [this](const Notification &) { emit conferenceListDidUpdate(); });
        bind(&PbxEvents::conferenceDidUpdate, MMConferenceDidUpdateNotification, [this](const Notification &n) {
            emit conferenceDidUpdate(n.object.value<std::shared_ptr<MMConference>>());
        });
        bind(&PbxEvents::todaysScheduleDidUpdate, QVTodaysScheduleDidUpdateNotification,
             [this](const Notification &) { emit todaysScheduleDidUpdate(); });
    }

signals:
    // The meet-me rooms after a full reply.
    void conferenceListDidUpdate();
    // One room after an event (null when the announcement named none).
    void conferenceDidUpdate(const std::shared_ptr<tarnel::MMConference> &room);
    void todaysScheduleDidUpdate();
};

} // namespace tarnel
