#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "pbx/MMConference.h"

#include <QMap>

namespace tarnel {

// The user's meet-me rooms: GET "get/conference/conference/room". Accepted when the body is a JSON object.
class QVXGetConferenceRoomRequest : public QVXNetworkTokenRequest
{
public:
    explicit QVXGetConferenceRoomRequest(const QString &token) : QVXNetworkTokenRequest(token) {}

    QString requestURL() const override { return QStringLiteral("get/conference/conference/room"); }
    int requestType() const override { return QVXRequestTypeGET; }
    bool validateResponse() override;

    // The reply's "list" as new rooms by number: "confno" the number (text or number; entries without one, and
    // entries that are no objects, are skipped), locked unless "locked" is exactly "off", "limit" the limit
    // (number or numeric text, 0 when missing). A later entry with the same number replaces an earlier one.
    QMap<QString, std::shared_ptr<MMConference>> fetchedConferences() const;
    static QMap<QString, std::shared_ptr<MMConference>> conferencesFromReply(const QJsonValue &reply);
};

} // namespace tarnel
