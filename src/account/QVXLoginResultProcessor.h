#pragma once

#include "foundation/Error.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarnel {

class LoginResult;
class QVXLoginResultProcessor;
class QVXUserProfile;

// What a result processor tells its login maker. Called on the main thread, once per processed result.
class QVXLoginResultProcessorDelegate
{
public:
    virtual ~QVXLoginResultProcessorDelegate() = default;
    // processor:didProcessLoginResult:withUserProfile:
    virtual void processorDidProcessLoginResultWithUserProfile(QVXLoginResultProcessor *processor,
                                                               const LoginResult &result,
                                                               const std::shared_ptr<QVXUserProfile> &profile) = 0;
    // processor:didProcessLoginResult:withError:
    virtual void processorDidProcessLoginResultWithError(QVXLoginResultProcessor *processor, const LoginResult &result,
                                                         const tarnel::Error &error) = 0;
};

// Turns a successful device login into the signed-in account. This base keeps nothing and builds nothing: it
// tells its delegate that the result was not processed, so an attempt made with it still ends. The desktop's
// processor is QVKLoginResultProcessor.
class QVXLoginResultProcessor
{
public:
    QVXLoginResultProcessor() = default;
    QVXLoginResultProcessor(const QVXLoginResultProcessor &) = delete;
    QVXLoginResultProcessor &operator=(const QVXLoginResultProcessor &) = delete;
    virtual ~QVXLoginResultProcessor() = default;

    // The result being processed; only while processLoginResult runs.
    const LoginResult *loginResult() const { return m_loginResult; }

    // Weak: the login maker sets itself here and clears it when it goes.
    QVXLoginResultProcessorDelegate *delegate() const { return m_delegate; }
    void setDelegate(QVXLoginResultProcessorDelegate *delegate) { m_delegate = delegate; }

    void processLoginResult(const LoginResult &result, const QString &host, std::optional<int> port,
                            const QString &username, const QString &password);

protected:
    // The work of a processor; it ends by telling the delegate (through the two helpers) exactly once.
    virtual void process(const LoginResult &result, const QString &host, std::optional<int> port,
                         const QString &username, const QString &password);
    virtual const char *name() const { return "QVXLoginResultProcessor"; }

    void didProcess(const LoginResult &result, const std::shared_ptr<QVXUserProfile> &profile);
    void didFail(const LoginResult &result, const tarnel::Error &error);

private:
    QVXLoginResultProcessorDelegate *m_delegate = nullptr;
    const LoginResult *m_loginResult = nullptr;
};

} // namespace tarnel
