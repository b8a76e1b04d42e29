#pragma once

#include "account/QVXLoginMaker.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace tarnel {

// A login maker for a group of servers sharing one extension and password. It prepares the device login
// without sending it (the group sign-in itself is not offered anywhere yet). Connections it watches keep the
// program's normal certificate checks: the server-trust step only reports what it saw.
class GroupServerLoginMaker : public QVXLoginMaker
{
    Q_OBJECT

public:
    enum class LoginError { user, server };
    enum class SelfSigned { no, yes, unknown };
    enum class AuthenticationMethod { serverTrust, httpBasic, other };
    enum class ChallengeDisposition { useCredential, performDefaultHandling, cancelAuthenticationChallenge };

    explicit GroupServerLoginMaker(std::shared_ptr<QVXLoginResultProcessor> processor = nullptr,
                                   QObject *parent = nullptr);

    // Forgets earlier errors, keeps the credentials and prepares the device login.
    void loginQRBServersWithUsername(const QString &username, const QString &password, bool skipHash);
    // Prepare (never send) the device login from the kept credentials, without or with a VoIP token.
    void voipTokenDidTimeout() override;
    void voipTokenUpdated(const QString &voipToken) override;

    QString username() const override { return m_qrbUsername; }
    QString password() const override { return m_qrbPassword; }
    bool skipHashingPassword() const override { return m_skipHash; }
    QStringList primaryServers() const { return {}; }
    QStringList backupServers() const { return {}; }

    const std::shared_ptr<QVXDeviceLoginRequest> &loginRequest() const { return m_loginRequest; }
    const QList<QPointer<QNetworkReply>> &tasks() const { return m_tasks; }
    const QSet<QUrl> &ongoingURL() const { return m_ongoingURL; }
    const QList<LoginError> &loginErrors() const { return m_loginErrors; }

    // The server-trust step of a connection: logs whether the presented chain is one self-signed certificate
    // and leaves the decision to the normal checks (the trusted CAs); other challenges get the default too.
    ChallengeDisposition didReceiveChallenge(AuthenticationMethod method, const QList<QSslCertificate> &chain);
    // One certificate whose subject equals its issuer: yes; different: no; either name missing: unknown. Any
    // other number of certificates: no.
    static SelfSigned isSelfSigned(const QList<QSslCertificate> &chain);
    // Runs the server-trust step for every TLS connection of the manager. It never relaxes a check.
    void watchServerTrust(QNetworkAccessManager *manager);

private:
    void keepRequest(std::shared_ptr<QVXDeviceLoginRequest> request);

    QString m_qrbUsername;
    QString m_qrbPassword;
    bool m_skipHash = false;
    std::shared_ptr<QVXDeviceLoginRequest> m_loginRequest;
    QList<QPointer<QNetworkReply>> m_tasks;
    QSet<QUrl> m_ongoingURL;
    QList<LoginError> m_loginErrors;
};

} // namespace tarnel
