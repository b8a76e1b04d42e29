#pragma once

#include "account/QVXBaseLoginMaker.h"
#include "foundation/net/QVXNetworkRequest.h"


#include <memory>
#include <optional>

namespace tarnel {

class QVXCheckServiceVersionRequest;
class QVXDeviceLoginRequest;

// One sign-in against a platform site over REST: point the shared agent at the site, read its version file,
// refuse a platform below version 4, send the device login, and hand a successful reply to the result
// processor. The delegate hears exactly one outcome per attempt (or the two-factor question, when it can
// ask it). Main thread only.
class QVXLoginMaker : public QVXBaseLoginMaker, public QVXNetworkRequestDelegate
{
    Q_OBJECT

public:
    explicit QVXLoginMaker(std::shared_ptr<QVXLoginResultProcessor> processor = nullptr, QObject *parent = nullptr);
    ~QVXLoginMaker() override;

    // Starts an attempt, replacing any running one (which then reports nothing). A missing server, extension
    // or password, or a server that names no usable host, ends the attempt with a failure.
    void loginToHost(const QString &host, std::optional<int> port, const QString &username, const QString &password,
                     bool skipHashingPassword) override;
    // Sends the device login again with the verification code (the password always hashed).
    void validateLogin(const QString &code) override;
    void resendVerificationCode() override;
    void voipTokenUpdated(const QString &voipToken) override;
    void voipTokenDidTimeout() override;

    QString host() const { return m_host; }
    std::optional<int> port() const { return m_port; }
    virtual QString username() const { return m_username; }
    virtual QString password() const { return m_password; }
    virtual bool skipHashingPassword() const { return m_skipHashingPassword; }
    QString voipToken() const { return m_voipToken; }
    void setVoipToken(const QString &token) { m_voipToken = token; }

    // A successful device login goes to the result processor, unless it brought no usable network token.
    void processLoginResult(QVXDeviceLoginRequest *request, const QString &token);
    // The two-factor step, when the reply asks for it.
    void handleTFARequest(QVXDeviceLoginRequest *request);

    // The requests' outcomes.
    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

protected:
    // Sends the device login with the stored user name and password.
    void sendDeviceLogin(const QString &code, const QString &voipToken, bool skipHashing);
    void stopRequests();

private:
    void versionDidArrive(QVXCheckServiceVersionRequest *request);
    void deviceLoginDidArrive(QVXDeviceLoginRequest *request);

    QString m_host;
    std::optional<int> m_port;
    QString m_username;
    QString m_password;
    bool m_skipHashingPassword = false;
    QString m_voipToken;

    std::shared_ptr<QVXCheckServiceVersionRequest> m_versionRequest;
    std::shared_ptr<QVXDeviceLoginRequest> m_loginRequest;
};

} // namespace tarnel
