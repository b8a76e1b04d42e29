/*
 * Carries one sign-in attempt from a subclass's steps to exactly one success or failure report on
 * the delegate. The result processor calls back into this maker, which passes its answers on
 * through finishWithProfile or finishWithError. claimOutcome lets only the first of these reach
 * the delegate in each attempt, and m_attemptId lets delayed failures see that a newer attempt has
 * begun. The delegate is held as a raw pointer plus a weak_ptr to its m_alive token, so a
 * destroyed delegate is skipped rather than called.
 */
#include "account/QVXBaseLoginMaker.h"

#include "account/QVXLoginError.h"
#include "account/QVXUserProfile.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/QVXMessageSettings.h"

#include <QTimer>

#include <cstring>

namespace tarnel {

namespace {

// Log lines name the maker's class as written, without its namespace.
const char *logTag(const QObject *maker)
{
    const char *name = maker->metaObject()->className();
    // A qualified name contains "::", so the text after the last ':' is the bare class name;
    // "ns::Maker" gives "Maker".
    const char *scope = std::strrchr(name, ':');
    return scope ? scope + 1 : name;
}

} // namespace

QVXLoginMakerDelegate::QVXLoginMakerDelegate() : m_alive(std::make_shared<char>(0)) {}
// Each delegate, copies included, gets its own token, so destroying a copy never makes the
// original look dead; the copy-assignment operator likewise keeps the existing token.
QVXLoginMakerDelegate::QVXLoginMakerDelegate(const QVXLoginMakerDelegate &) : m_alive(std::make_shared<char>(0)) {}
QVXLoginMakerDelegate::~QVXLoginMakerDelegate() = default;

QVXBaseLoginMaker::QVXBaseLoginMaker(std::shared_ptr<QVXLoginResultProcessor> processor, QObject *parent)
    : QObject(parent), m_processor(processor ? std::move(processor) : std::make_shared<QVXLoginResultProcessor>())
{
    m_processor->setDelegate(this);
    tarnel::NotificationCenter::defaultCenter().addObserver(
        kVoipTokenUpdatedNotification, this, [this](const tarnel::Notification &n) { didUpdateVoIPToken(n); });
}

QVXBaseLoginMaker::~QVXBaseLoginMaker()
{
    // Detaches only if the processor still points back here; a processor now delegating to another
    // object keeps that object.
    if (m_processor && m_processor->delegate() == this)
        m_processor->setDelegate(nullptr);
    // When the timer is already gone, data() yields null and the delete does nothing.
    delete m_retrieveVoIPTokenTimer.data();
}

QVXLoginMakerDelegate *QVXBaseLoginMaker::delegate() const { return liveDelegate(); }

void QVXBaseLoginMaker::setDelegate(QVXLoginMakerDelegate *delegate)
{
    m_delegate = delegate;
    // The weak_ptr expires once the delegate, and with it its token, is destroyed; liveDelegate()
    // then answers null.
    m_delegateAlive = delegate ? std::weak_ptr<char>(delegate->m_alive) : std::weak_ptr<char>();
}

QVXLoginMakerDelegate *QVXBaseLoginMaker::liveDelegate() const
{
    return m_delegate && !m_delegateAlive.expired() ? m_delegate : nullptr;
}

void QVXBaseLoginMaker::loginToHost(const QString &, std::optional<int>, const QString &, const QString &, bool) {}
void QVXBaseLoginMaker::validateLogin(const QString &) {}
void QVXBaseLoginMaker::resendVerificationCode() {}
void QVXBaseLoginMaker::voipTokenUpdated(const QString &) {}
void QVXBaseLoginMaker::voipTokenDidTimeout() {}

void QVXBaseLoginMaker::didUpdateVoIPToken(const tarnel::Notification &)
{
    // Without a running wait, the notification is ignored.
    if (!m_retrieveVoIPTokenTimer)
        return;
    m_retrieveVoIPTokenTimer->stop();
    // The timer is deleted before voipTokenUpdated runs, so the wait has already ended when the
    // subclass hears the token.
    delete m_retrieveVoIPTokenTimer.data();
    voipTokenUpdated(QVXMessageSettings::stringForKey(kVoipTokenKey));
}

void QVXBaseLoginMaker::processorDidProcessLoginResultWithUserProfile(QVXLoginResultProcessor *, const LoginResult &,
                                                                      const std::shared_ptr<QVXUserProfile> &profile)
{
    tarnel::Logger(logTag(this)).info("login did success");
    finishWithProfile(profile);
}

void QVXBaseLoginMaker::processorDidProcessLoginResultWithError(QVXLoginResultProcessor *, const LoginResult &,
                                                                const tarnel::Error &error)
{
    tarnel::Logger(logTag(this)).info("login did fail: {}", error.toString());
    finishWithError(error);
}

void QVXBaseLoginMaker::beginAttempt()
{
    // Always a new id, so any finishWithErrorLater still queued for an earlier attempt is dropped.
    ++m_attemptId;
    m_state = State::Running;
}

void QVXBaseLoginMaker::resumeAttempt()
{
    // A later step of an attempt that has ended starts a fresh one; one that waits for a code goes on.
    if (m_state == State::Finished || m_state == State::Idle)
        ++m_attemptId;
    m_state = State::Running;
}

bool QVXBaseLoginMaker::claimOutcome()
{
    // The first caller in an attempt wins; later callers get false until a new attempt begins.
    if (m_state == State::Finished)
        return false;
    m_state = State::Finished;
    return true;
}

void QVXBaseLoginMaker::finishWithProfile(const std::shared_ptr<QVXUserProfile> &profile)
{
    if (!claimOutcome())
        return;
    if (QVXLoginMakerDelegate *d = liveDelegate())
        d->loginDidSuccessWithUserProfile(this, profile);
}

void QVXBaseLoginMaker::finishWithError(const tarnel::Error &error)
{
    if (!claimOutcome())
        return;
    if (QVXLoginMakerDelegate *d = liveDelegate())
        d->loginDidFailWithError(this, error);
}

void QVXBaseLoginMaker::finishWithErrorLater(const tarnel::Error &error)
{
    const quint64 attempt = m_attemptId;
    // With this as the context object, Qt drops the call if the maker is deleted first; the id
    // check drops it if a new attempt started in the meantime.
    QTimer::singleShot(0, this, [this, attempt, error] {
        if (attempt == m_attemptId)
            finishWithError(error);
    });
}

void QVXBaseLoginMaker::askForVerificationCode(const QString &email, int expiration)
{
    // The lambdas capture by reference, which holds only because askDelegate calls them at once
    // and keeps none.
    askDelegate([&](QVXLoginMakerDelegate *d) { return d->loginDidRequireTFAWithEmail(this, email, expiration); },
                tarnel::login::makeLoginError(QVXLoginErrorTwoFactorUnsupported));
}

void QVXBaseLoginMaker::reportWrongCode(const tarnel::Error &error)
{
    askDelegate([&](QVXLoginMakerDelegate *d) { return d->tfaDidFailForWrongCode(this, error); }, error);
}

void QVXBaseLoginMaker::askDelegate(const std::function<bool(QVXLoginMakerDelegate *)> &optionalMember,
                                    const tarnel::Error &fallback)
{
    if (m_state == State::Finished)
        return;
    QVXLoginMakerDelegate *d = liveDelegate();
    // Without a live delegate nobody can supply a code; the attempt stays as it was and nothing is
    // reported.
    if (!d)
        return;
    // Set before the call, so a delegate that calls validateLogin from inside its answer resumes
    // this attempt instead of starting a new one.
    m_state = State::AwaitingCode;
    if (optionalMember(d))
        return;
    // The delegate cannot ask for a code: the attempt ends here rather than leaving the screen waiting.
    m_state = State::Running;
    tarnel::Logger(logTag(this)).warn("the delegate cannot take the two-factor step: {}", fallback.toString());
    finishWithError(fallback);
}

} // namespace tarnel
