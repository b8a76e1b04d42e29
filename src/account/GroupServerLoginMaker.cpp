/*
 * Prepares the group device login and reports, without changing the outcome, whether a TLS peer
 * presented a single self-signed certificate. loginQRBServersWithUsername stores the credentials
 * and calls voipTokenDidTimeout, which, like voipTokenUpdated, builds a QVXDeviceLoginRequest and
 * keeps it through keepRequest, which stamps the skip-hash flag on it. watchServerTrust links a
 * network manager's encrypted and sslErrors signals to didReceiveChallenge, which logs the
 * isSelfSigned verdict and always answers default handling.
 */
#include "account/GroupServerLoginMaker.h"

#include "account/QVXDeviceLoginRequest.h"
#include "foundation/Console.h"
#include "foundation/Log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

namespace tarnel {

namespace {

const tarnel::Logger kGroupServerLoginMakerLog("GroupServerLoginMaker");

// A distinguished name compared the way certificate names are normalised: per attribute, values with their
// white space collapsed and case folded.
QMap<QByteArray, QStringList> normalisedName(const QSslCertificate &cert, bool issuer)
{
    // Keyed by attribute, so two names match only when they hold the same attributes with the same
    // normalised values, in the same order within each attribute.
    QMap<QByteArray, QStringList> name;
    const QList<QByteArray> attributes = issuer ? cert.issuerInfoAttributes() : cert.subjectInfoAttributes();
    for (const QByteArray &attribute : attributes) {
        QStringList values = issuer ? cert.issuerInfo(attribute) : cert.subjectInfo(attribute);
        // simplified trims the ends and collapses inner runs of white space to one space, and
        // toCaseFolded folds case, so "Root  CA" and "root ca" compare equal.
        for (QString &v : values)
            v = v.simplified().toCaseFolded();
        name.insert(attribute, values);
    }
    return name;
}

// The words of the log line; unknown, and any value outside the enum, fall through to the final
// return.
const char *text(GroupServerLoginMaker::SelfSigned s)
{
    switch (s) {
    case GroupServerLoginMaker::SelfSigned::yes: return "true";
    case GroupServerLoginMaker::SelfSigned::no: return "false";
    case GroupServerLoginMaker::SelfSigned::unknown: break;
    }
    return "unknown";
}

} // namespace

GroupServerLoginMaker::GroupServerLoginMaker(std::shared_ptr<QVXLoginResultProcessor> processor, QObject *parent)
    : QVXLoginMaker(std::move(processor), parent)
{}

void GroupServerLoginMaker::loginQRBServersWithUsername(const QString &username, const QString &password, bool skipHash)
{
    // The errors of an earlier attempt are cleared before the new credentials replace the old
    // ones.
    m_loginErrors.clear();
    m_qrbUsername = username;
    m_qrbPassword = password;
    m_skipHash = skipHash;
    // Builds the request without a VoIP token at once; a later voipTokenUpdated replaces it with
    // one that carries the token.
    voipTokenDidTimeout();
}

void GroupServerLoginMaker::voipTokenDidTimeout()
{
    // With either credential empty, the kept request stays as it was and only a console line
    // reports it.
    if (m_qrbUsername.isEmpty() || m_qrbPassword.isEmpty()) {
        tarnel::console::printLine(QStringLiteral("Cannot get request parameter"));
        return;
    }
    keepRequest(std::make_shared<QVXDeviceLoginRequest>(m_qrbUsername, m_qrbPassword));
}

void GroupServerLoginMaker::voipTokenUpdated(const QString &voipToken)
{
    if (m_qrbUsername.isEmpty() || m_qrbPassword.isEmpty()) {
        tarnel::console::printLine(QStringLiteral("Cannot get request parameter"));
        return;
    }
    keepRequest(QVXDeviceLoginRequest::withVoipToken(m_qrbUsername, m_qrbPassword, voipToken));
}

void GroupServerLoginMaker::keepRequest(std::shared_ptr<QVXDeviceLoginRequest> request)
{
    // Set on every request, with or without a token, so the flag of the last sign-in call applies
    // to both forms.
    request->setSkipHashingPassword(m_skipHash);
    m_loginRequest = std::move(request);
}

GroupServerLoginMaker::SelfSigned GroupServerLoginMaker::isSelfSigned(const QList<QSslCertificate> &chain)
{
    if (chain.size() != 1)
        return SelfSigned::no;
    const QSslCertificate &cert = chain.first();
    const auto subject = normalisedName(cert, false);
    const auto issuer = normalisedName(cert, true);
    // A certificate with no subject or issuer attributes cannot be compared, so the answer is
    // unknown rather than a match of two empty names.
    if (subject.isEmpty() || issuer.isEmpty())
        return SelfSigned::unknown;
    return subject == issuer ? SelfSigned::yes : SelfSigned::no;
}

GroupServerLoginMaker::ChallengeDisposition
GroupServerLoginMaker::didReceiveChallenge(AuthenticationMethod method, const QList<QSslCertificate> &chain)
{
    // Only a server-trust challenge with a chain has anything to log; it still gets the same
    // disposition as every other challenge.
    if (method != AuthenticationMethod::serverTrust || chain.isEmpty())
        return ChallengeDisposition::performDefaultHandling;
    kGroupServerLoginMakerLog.info("is self-signed: {}", text(isSelfSigned(chain)));
    // The certificate is judged by the normal checks, never accepted because it was presented.
    return ChallengeDisposition::performDefaultHandling;
}

void GroupServerLoginMaker::watchServerTrust(QNetworkAccessManager *manager)
{
    if (!manager)
        return;
    // Fires for each reply whose TLS handshake passed; the connection has this object as context,
    // so it ends when this object is destroyed.
    connect(manager, &QNetworkAccessManager::encrypted, this, [this](QNetworkReply *reply) {
        didReceiveChallenge(AuthenticationMethod::serverTrust, reply->sslConfiguration().peerCertificateChain());
    });
    // A chain that failed the checks is logged as well; the list of errors itself is not read.
    connect(manager, &QNetworkAccessManager::sslErrors, this, [this](QNetworkReply *reply, const QList<QSslError> &) {
        // Reported, and left failed: nothing here calls ignoreSslErrors.
        didReceiveChallenge(AuthenticationMethod::serverTrust, reply->sslConfiguration().peerCertificateChain());
    });
}

} // namespace tarnel
