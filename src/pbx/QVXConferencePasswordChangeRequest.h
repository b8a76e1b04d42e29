#pragma once

#include "account/QVXNetworkTokenRequest.h"

namespace tarnel {

// Sets a room's PINs: POST "put/conference/conference/room/<conference>/password" (one encoded segment) with
// "pin", "pin_verify", "adminpin" and "adminpin_verify", all four always sent (empty where the caller has
// none). A PIN is ASCII digits only: any other character fails the request unsent, and no PIN ever reaches a
// log. Accepted when the body is a JSON object whose "success" is true.
class QVXConferencePasswordChangeRequest : public QVXNetworkTokenRequest
{
public:
    QVXConferencePasswordChangeRequest(const QString &token, const QString &conferenceNumber, const QString &pin,
                                       const QString &pinVerify, const QString &adminPin, const QString &adminPinVerify)
        : QVXNetworkTokenRequest(token), m_conferenceNumber(conferenceNumber), m_pin(pin), m_pinVerify(pinVerify),
          m_adminPin(adminPin), m_adminPinVerify(adminPinVerify)
    {}

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    QVariantMap requestParameters() const override;
    tarnel::Error checkBeforeSending() const override;
    bool validateResponse() override;

    // Empty, or ASCII digits "0"–"9" only.
    static bool isPinText(const QString &pin);

    const QString &conferenceNumber() const { return m_conferenceNumber; }
    const QString &pin() const { return m_pin; }
    const QString &pinVerify() const { return m_pinVerify; }
    const QString &adminPin() const { return m_adminPin; }
    const QString &adminPinVerify() const { return m_adminPinVerify; }

private:
    QString m_conferenceNumber;
    QString m_pin;
    QString m_pinVerify;
    QString m_adminPin;
    QString m_adminPinVerify;
};

} // namespace tarnel
