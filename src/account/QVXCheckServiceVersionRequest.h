#pragma once

#include "foundation/net/QVXNetworkRequest.h"

#include <QUrl>

namespace tarnel {

// Reads the site's version file ("version.json" at the root of the site, outside the REST prefix) before the
// device login, so the sign-in can refuse a platform it cannot speak to. No token; one attempt.
class QVXCheckServiceVersionRequest : public QVXNetworkRequest
{
public:
    // The site's root: "https://host[:port]", no path.
    explicit QVXCheckServiceVersionRequest(const QUrl &baseURL);

    QUrl baseURL() const { return m_baseURL; }
    void setBaseURL(const QUrl &url) { m_baseURL = url; }

    QString requestURL() const override;
    int requestType() const override { return QVXRequestTypePOST; }
    int responseType() const override { return QVXResponseTypeJSON; }
    bool validateResponse() override;

    // The reply's "version" and "location" texts; null when missing or not text.
    QString version() const;
    QString location() const;
    // The number before the first full stop of "version"; 0 when there is none.
    int majorVersionNumber() const;

    // The major number of a dotted version text: its leading decimal digits (after any leading white space),
    // up to the first full stop; 0 for a text that does not start with a digit. Huge numbers saturate.
    static int majorVersionNumberOf(const QString &version);

private:
    QUrl m_baseURL;
};

} // namespace tarnel
