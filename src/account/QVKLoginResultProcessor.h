#pragma once

#include "account/QVXLoginResultProcessor.h"

namespace tarnel {

class CodecChoiceSink;

// The desktop's result processor: stores how the SIP account connects (mode and port), hands the codec choice
// to the calling engine, and builds, saves and seals the signed-in account record. A result whose servers are
// no hosts (tarnel::serviceHost), whose extension fails QVXUserProfile::isUsableExtension, whose SIP port is
// not 1–65535 or that holds a value of the wrong type (LoginResult::malformedField) fails the sign-in before
// anything is stored.
class QVKLoginResultProcessor : public QVXLoginResultProcessor
{
public:
    // Standard domain, integer: 1 for SIP over TLS, else 0.
    static inline const QString kConnectionModeKey = QStringLiteral("com.corvanta.tarnel.connection.mode");
    // Secure suite, text: the SIP port the shell registers with.
    static inline const QString kServerPortKey = QStringLiteral("com.corvanta.tarnel.server.port");

    // The codec choice goes to `codecs`, or to the installed CodecChoiceSink when none is given.
    explicit QVKLoginResultProcessor(std::shared_ptr<CodecChoiceSink> codecs = nullptr);

    // Why the result cannot become an account (typed host and user name given); no error when it can.
    static tarnel::Error refusalOf(const LoginResult &result, const QString &host, const QString &username);

protected:
    void process(const LoginResult &result, const QString &host, std::optional<int> port, const QString &username,
                 const QString &password) override;
    const char *name() const override { return "QVKLoginResultProcessor"; }

private:
    std::shared_ptr<CodecChoiceSink> m_codecs;
};

} // namespace tarnel
