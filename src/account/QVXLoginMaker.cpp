/*
 * Drives one sign-in attempt in two steps. First it checks the input and points the shared network
 * agent at the site's REST base URL, then it reads the site's version. If the version is accepted,
 * it sends the device login built from the stored credentials. Both requests report back through
 * the request-delegate callbacks, which match the reporting request against the two held pointers.
 * A two-factor reply leads to a code prompt, and validateLogin and the VoIP token callbacks resend
 * the device login. A reply that carries a token goes to the result processor.
 */
#include "account/QVXLoginMaker.h"

#include "account/QVXBaseURL.h"
#include "account/QVXCheckServiceVersionRequest.h"
#include "account/QVXDeviceLoginRequest.h"
#include "account/QVXLoginError.h"
#include "foundation/Log.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/net/QVXNetworkAgent.h"

namespace tarnel {

namespace {

const tarnel::Logger kQVXLoginMakerLog("QVXLoginMaker");

// The site's root: the REST base URL without its path.
QUrl siteRoot(const QUrl &baseURL)
{
    QUrl root;
    root.setScheme(baseURL.scheme());
    root.setHost(baseURL.host());
    root.setPort(baseURL.port());
    return root;
}

} // namespace

QVXLoginMaker::QVXLoginMaker(std::shared_ptr<QVXLoginResultProcessor> processor, QObject *parent)
    : QVXBaseLoginMaker(std::move(processor), parent)
{}

// Stops both requests before the members go, so neither can report back into a destroyed maker.
QVXLoginMaker::~QVXLoginMaker() { stopRequests(); }

void QVXLoginMaker::stopRequests()
{
    // Each request is stopped and then released. After the release, a late callback from an old
    // request matches neither pointer and is ignored.
    if (m_versionRequest)
        m_versionRequest->stop();
    if (m_loginRequest)
        m_loginRequest->stop();
    m_versionRequest.reset();
    m_loginRequest.reset();
}

void QVXLoginMaker::loginToHost(const QString &host, std::optional<int> port, const QString &username,
                                const QString &password, bool skipHashingPassword)
{
    // The previous attempt is ended first, so its replies cannot finish this one.
    stopRequests();
    beginAttempt();

    // The screen is busy until it hears back, so nothing here may end without an outcome.
    if (host.isEmpty() || username.isEmpty() || password.isEmpty()) {
        // Names the first missing field, checked in the order server, extension, password.
        kQVXLoginMakerLog.warn("sign-in without {}",
                               host.isEmpty()           ? "server"
                                   : username.isEmpty() ? "extension"
                                                        : "password");
        // An empty server reports as an invalid server. An empty extension or password reports as
        // missing credentials.
        finishWithErrorLater(tarnel::login::makeLoginError(host.isEmpty() ? QVXLoginErrorInvalidServer
                                                                          : QVXLoginErrorMissingCredentials));
        return;
    }

    // Stored for the steps after the version check: sendDeviceLogin reads the user name and
    // password, and processLoginResult hands all of them on.
    m_host = host;
    m_port = port;
    m_username = username;
    m_password = password;
    m_skipHashingPassword = skipHashingPassword;

    const QUrl baseURL = QVXBaseURL::baseURLWithHost(host, port);
    if (!baseURL.isValid()) {
        kQVXLoginMakerLog.warn("the server field names no usable host");
        finishWithErrorLater(tarnel::login::makeLoginError(QVXLoginErrorInvalidServer));
        return;
    }
    QVXNetworkAgent *agent = QVXNetworkAgent::sharedInstance();
    // A copy of the current config, with only the base URL changed. It is set before any request
    // starts because the device login request is built without a URL of its own.
    QVXNetworkConfig config = agent->currentConfig(); // keeps the agent's timings
    config.setBaseURL(baseURL);
    agent->configure(config);

    // The version check is the only request that is given an explicit URL, and that URL is the
    // site root rather than the REST base.
    m_versionRequest = std::make_shared<QVXCheckServiceVersionRequest>(siteRoot(baseURL));
    m_versionRequest->setDelegate(this);
    m_versionRequest->start();
}

// Replaces only the login request; a version request still held stays as it is. Every call builds
// a fresh request from the stored user name and password.
void QVXLoginMaker::sendDeviceLogin(const QString &code, const QString &voipToken, bool skipHashing)
{
    if (m_loginRequest)
        m_loginRequest->stop();
    resumeAttempt();
    m_loginRequest = std::make_shared<QVXDeviceLoginRequest>(m_username, m_password, code, voipToken);
    m_loginRequest->setSkipHashingPassword(skipHashing);
    m_loginRequest->setDelegate(this);
    m_loginRequest->start();
}

// Sends the code with the VoIP token kept from the two-factor reply, and always passes false, so
// the password is hashed.
void QVXLoginMaker::validateLogin(const QString &code) { sendDeviceLogin(code, m_voipToken, false); }

// A resend is the same request the token timeout sends: no code and no VoIP token.
void QVXLoginMaker::resendVerificationCode() { voipTokenDidTimeout(); }

void QVXLoginMaker::voipTokenUpdated(const QString &voipToken)
{
    // Keeps the hashing choice made in loginToHost.
    sendDeviceLogin(QString(), voipToken, m_skipHashingPassword);
}

void QVXLoginMaker::voipTokenDidTimeout() { sendDeviceLogin(QString(), QString(), m_skipHashingPassword); }

void QVXLoginMaker::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    // Dispatch is by identity. A request that is neither of the held ones, for example one stopped
    // by a newer attempt, is ignored.
    if (m_versionRequest && request == m_versionRequest.get())
        versionDidArrive(m_versionRequest.get());
    else if (m_loginRequest && request == m_loginRequest.get())
        deviceLoginDidArrive(m_loginRequest.get());
}

void QVXLoginMaker::versionDidArrive(QVXCheckServiceVersionRequest *request)
{
    const QString version = request->version();
    // Only the major number counts, so "3.9" is refused and "4.0" goes on. A missing version logs
    // "(none)", and an empty one puts "?" into the error text.
    if (request->majorVersionNumber() < 4) {
        kQVXLoginMakerLog.warn("the site runs version {}; version 4 or later is needed",
                               version.isNull() ? QStringLiteral("(none)") : version);
        finishWithError(tarnel::login::makeLoginError(QVXLoginErrorUnsupportedVersion,
                                                      version.isEmpty() ? QStringLiteral("?") : version));
        return;
    }
    // From 4.2 on a mobile client would first wait for a VoIP token. The desktop has none to wait for, so the
    // request is the one without a token for every version.
    sendDeviceLogin(QString(), QString(), m_skipHashingPassword);
}

void QVXLoginMaker::deviceLoginDidArrive(QVXDeviceLoginRequest *request)
{
    // The checks run in order: a two-factor demand first, then a rejected code, then the token.
    if (request->requireTwoFactorAuth()) {
        handleTFARequest(request);
        return;
    }
    // A wrong code is only possible when a code was sent. A first login with an empty code falls
    // through to processLoginResult even if the flag is set.
    if (!request->code().isEmpty() && request->verificationCodeInvalid()) {
        reportWrongCode(tarnel::login::makeLoginError(QVXLoginErrorWrongVerificationCode));
        return;
    }
    processLoginResult(request, request->token());
}

void QVXLoginMaker::qvxRequestDidFail(QVXNetworkRequest *request)
{
    // Failures from requests that are no longer held end nothing.
    const bool isLogin = m_loginRequest && request == m_loginRequest.get();
    if (!isLogin && !(m_versionRequest && request == m_versionRequest.get()))
        return;
    // A failed login whose body is a JSON object asking for two-factor still becomes the code
    // prompt rather than a failure.
    if (isLogin && m_loginRequest->responseJSON().isObject() && m_loginRequest->requireTwoFactorAuth()) {
        handleTFARequest(m_loginRequest.get());
        return;
    }
    kQVXLoginMakerLog.info("{} failed: {}", isLogin ? "device login" : "version check",
                           request->responseError().toString());
    // The request's own error is passed on unchanged.
    finishWithError(request->responseError());
}

void QVXLoginMaker::handleTFARequest(QVXDeviceLoginRequest *request)
{
    if (!request->requireTwoFactorAuth())
        return;
    // Kept so that validateLogin can send the code with the same token.
    m_voipToken = request->voipToken();
    askForVerificationCode(request->targetEmail(), request->verificationCodeExpiration());
}

void QVXLoginMaker::processLoginResult(QVXDeviceLoginRequest *request, const QString &token)
{
    // A sign-in without a token would leave a record that looks signed in while every request fails.
    if (token.isEmpty()) {
        kQVXLoginMakerLog.warn("the device login reply has no usable token");
        finishWithError(tarnel::login::makeLoginError(QVXLoginErrorMissingToken));
        return;
    }
    // Set before the processor runs, whatever the processor's outcome.
    QVXMessageSettings::setBOOL(true, kVoipTokenRegisteredKey);
    // Held for the call: the delegate may let go of this maker, and with it the processor, while it is told.
    const std::shared_ptr<QVXLoginResultProcessor> processor = loginResultProcessor();
    processor->processLoginResult(*request, m_host, m_port, m_username, m_password);
}

} // namespace tarnel
