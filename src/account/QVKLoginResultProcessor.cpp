/*
 * Turns a device-login result into a stored SIP account. refusalOf screens the typed host, the
 * reply's servers, its field types, its SIP port and the extension, and the first one it refuses
 * becomes the error handed to didFail. Only when nothing is refused does process write the
 * connection mode and SIP port, pass the codec text to a sink and save the user profile before
 * calling didProcess. The checks run in a fixed order, so a reply with several problems reports
 * the earliest one.
 */
#include "account/QVKLoginResultProcessor.h"

#include "account/CodecChoiceSink.h"
#include "account/LoginResult.h"
#include "account/QVXLoginError.h"
#include "account/QVXUserProfile.h"
#include "account/ServiceUrls.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace tarnel {

namespace {

const tarnel::Logger kQVKLoginResultProcessorLog("QVKLoginResultProcessor");

// Decimal digits only (no sign, no space), 1 to 65535.
bool isSipPort(const QString &text)
{
    // Five characters at most keeps the value at or below 99999 before toInt, so the int cannot
    // overflow; "0" and "70000" are then refused by the range check.
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    const int port = text.toInt();
    return port >= 1 && port <= 65535;
}

} // namespace

// What the record would take from the reply must be usable before anything is stored: the servers become REST,
// SIP and probe hosts, the extension names the account's files and settings.
tarnel::Error QVKLoginResultProcessor::refusalOf(const LoginResult &result, const QString &host,
                                                 const QString &username)
{
    // The typed host is checked first: an unusable one fails as an invalid server, not as a
    // problem of the reply.
    if (!tarnel::isServiceHost(host)) {
        kQVKLoginResultProcessorLog.warn("the typed server is not a host");
        return tarnel::login::makeLoginError(QVXLoginErrorInvalidServer);
    }
    const std::pair<const char *, QString> servers[] = {{"primary", result.primaryServer()},
                                                        {"backup", result.backupServer()}};
    for (const auto &[which, server] : servers) {
        // An empty server means the reply named none and is allowed; only a present value that is
        // not a host fails.
        if (!server.isEmpty() && !tarnel::isServiceHost(server)) {
            kQVKLoginResultProcessorLog.warn("the reply's {} server is not a host; the sign-in fails", which);
            return tarnel::login::makeLoginError(QVXLoginErrorInvalidReplyServer);
        }
    }
    // A value of the wrong type would read as absent and quietly change the account (a default SIP port, no
    // module); a port outside 1–65535 would be registered with.
    if (const QString field = result.malformedField(); !field.isEmpty()) {
        kQVKLoginResultProcessorLog.warn("the reply's {} has the wrong type; the sign-in fails", field);
        return tarnel::login::makeLoginError(QVXLoginErrorInvalidReplyValue, field);
    }
    // An empty port is allowed here and is later stored as 5060 or 5061.
    if (const QString port = result.serverPort(); !port.isEmpty() && !isSipPort(port)) {
        kQVKLoginResultProcessorLog.warn("the reply's SIP port is not a port number; the sign-in fails");
        return tarnel::login::makeLoginError(QVXLoginErrorInvalidReplyValue, QStringLiteral("serverPort"));
    }
    const QString replied = result.userExtension();
    // When the reply names no extension, the typed user name is checked in its place.
    if (!QVXUserProfile::isUsableExtension(replied.isEmpty() ? username : replied)) {
        kQVKLoginResultProcessorLog.warn("the {} extension cannot name the account's files; the sign-in fails",
                                         replied.isEmpty() ? "typed" : "replied");
        return tarnel::login::makeLoginError(QVXLoginErrorInvalidExtension);
    }
    return {};
}

QVKLoginResultProcessor::QVKLoginResultProcessor(std::shared_ptr<CodecChoiceSink> codecs) : m_codecs(std::move(codecs))
{}

void QVKLoginResultProcessor::process(const LoginResult &result, const QString &host, std::optional<int> port,
                                      const QString &username, const QString &password)
{
    if (const tarnel::Error refusal = refusalOf(result, host, username)) {
        didFail(result, refusal);
        return;
    }

    // Only the exact, case-sensitive text "tls" selects TLS; any other or absent protocol stores
    // 0.
    const bool tls = result.loginProtocol() == QLatin1String("tls");
    StandardDefaults().setInteger(kConnectionModeKey, tls ? 1 : 0);

    const QString replyPort = result.serverPort();
    // Example: no port with protocol "tls" stores "5061"; a port of "5080" is stored as given,
    // whatever the protocol.
    const QString sipPort = replyPort.isEmpty() ? QString::fromLatin1(tls ? "5061" : "5060") : replyPort;
    SecureSuite().setString(kServerPortKey, sipPort);

    // The sink given to the constructor wins over the installed one; with neither, the codec
    // choice is dropped and the sign-in still goes on.
    if (const std::shared_ptr<CodecChoiceSink> codecs = m_codecs ? m_codecs : CodecChoiceSink::installed())
        codecs->updateCodecWith(result.codecs());
    else
        kQVKLoginResultProcessorLog.warn("no codec store is installed; the site's codec choice is not kept");

    auto profile =
        std::make_shared<QVXUserProfile>(QVXUserProfile::userProfileFrom(result, host, port, username, password, true));
    // The passwords and the profile are saved before didProcess, so the record is already stored
    // when it is called.
    profile->savePasswords();
    profile->saveUserProfile();
    didProcess(result, profile);
}

} // namespace tarnel
