#include "account/QVXLoginResultProcessor.h"

#include "account/QVXLoginError.h"
#include "foundation/Log.h"

namespace tarnel {

void QVXLoginResultProcessor::processLoginResult(const LoginResult &result, const QString &host,
                                                 std::optional<int> port, const QString &username,
                                                 const QString &password)
{
    m_loginResult = &result;
    process(result, host, port, username, password);
    // The delegate may have let go of this processor while it was told; nothing here is touched after that
    // unless the caller still holds it (the login maker does, for the length of the call).
    m_loginResult = nullptr;
}

void QVXLoginResultProcessor::process(const LoginResult &result, const QString &, std::optional<int>, const QString &,
                                      const QString &)
{
    tarnel::Logger(name()).info("processLoginResult");
    didFail(result, tarnel::login::makeLoginError(QVXLoginErrorNotProcessed));
}

void QVXLoginResultProcessor::didProcess(const LoginResult &result, const std::shared_ptr<QVXUserProfile> &profile)
{
    if (m_delegate)
        m_delegate->processorDidProcessLoginResultWithUserProfile(this, result, profile);
}

void QVXLoginResultProcessor::didFail(const LoginResult &result, const tarnel::Error &error)
{
    if (m_delegate)
        m_delegate->processorDidProcessLoginResultWithError(this, result, error);
}

} // namespace tarnel
