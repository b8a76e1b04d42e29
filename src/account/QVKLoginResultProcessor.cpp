#include "account/QVKLoginResultProcessor.h"

#include "account/CodecChoiceSink.h"
#include "account/LoginResult.h"
#include "account/QVXUserProfile.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace {
const tarnel::Logger kLog("QVKLoginResultProcessor");
}

QVKLoginResultProcessor::QVKLoginResultProcessor(std::shared_ptr<CodecChoiceSink> codecs) : m_codecs(std::move(codecs))
{
}

void QVKLoginResultProcessor::process(const LoginResult &result, const QString &host, std::optional<int> port,
                                      const QString &username, const QString &password)
{
    const bool tls = result.loginProtocol() == QLatin1String("tls");
    StandardDefaults().setInteger(kConnectionModeKey, tls ? 1 : 0);

    const QString replyPort = result.serverPort();
    const QString sipPort = replyPort.isEmpty() ? QString::fromLatin1(tls ? "5061" : "5060") : replyPort;
    SecureSuite().setString(kServerPortKey, sipPort);

    if (const std::shared_ptr<CodecChoiceSink> codecs = m_codecs ? m_codecs : CodecChoiceSink::installed())
        codecs->updateCodecWith(result.codecs());
    else
        kLog.warn("no codec store is installed; the site's codec choice is not kept");

    auto profile = std::make_shared<QVXUserProfile>(
        QVXUserProfile::userProfileFrom(result, host, port, username, password, true));
    profile->savePasswords();
    profile->saveUserProfile();
    didProcess(result, profile);
}
