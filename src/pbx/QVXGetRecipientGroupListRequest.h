#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "pbx/MMConference.h"

#include <QList>

namespace tarnel {

// The recipient groups that can be invited into a room: GET
// "get/ziduzazadarodizi/recipientgroup/view/list?page=1&start=0&limit=9223372036854775807". Accepted when the
// body is a JSON object whose "success" is true and whose "list" is a list.
class QVXGetRecipientGroupListRequest : public QVXNetworkTokenRequest
{
public:
    explicit QVXGetRecipientGroupListRequest(const QString &token) : QVXNetworkTokenRequest(token) {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypeGET; }
    bool validateResponse() override;

    // The groups in the server's order: entries whose "id", "name" and "recipient" are all texts, the numbers
    // the "recipient" text split at every comma (untrimmed, empty pieces kept); other entries are skipped.
    QList<MMRecipientGroup> fetchedRecipientGroups() const;
    static QList<MMRecipientGroup> recipientGroupsFromReply(const QJsonValue &reply);
};

} // namespace tarnel
