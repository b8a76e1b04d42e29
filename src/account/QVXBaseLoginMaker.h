#pragma once

#include "account/QVXLoginResultProcessor.h"
#include "foundation/Error.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

namespace tarnel {

class QVXBaseLoginMaker;
class QVXUserProfile;
struct Notification;

// What the sign-in screen hears of one attempt: exactly one of success or failure, on the main thread. The two
// two-factor members are optional: a delegate that does not provide one keeps the default, which answers
// false, and the maker then ends the attempt with a failure instead. A delegate destroyed before the outcome
// is simply not called.
class QVXLoginMakerDelegate
{
public:
    QVXLoginMakerDelegate();
    QVXLoginMakerDelegate(const QVXLoginMakerDelegate &);
    QVXLoginMakerDelegate &operator=(const QVXLoginMakerDelegate &) { return *this; }
    virtual ~QVXLoginMakerDelegate();

    // loginMaker:loginDidSuccessWithUserProfile: — the record is signed in and already saved, passwords too.
    virtual void loginDidSuccessWithUserProfile(QVXBaseLoginMaker *maker,
                                                const std::shared_ptr<QVXUserProfile> &profile) = 0;
    // loginMaker:loginDidFailWithError: — the error's text is meant for the user.
    virtual void loginDidFailWithError(QVXBaseLoginMaker *maker, const tarnel::Error &error) = 0;
    // loginMaker:loginDidRequireTFAWithEmail:verificationCodeExpiration: — answer true when provided; the
    // attempt then waits for validateLogin().
    virtual bool loginDidRequireTFAWithEmail(QVXBaseLoginMaker *, const QString & /*email*/, int /*expiration*/)
    {
        return false;
    }
    // loginMaker:tfaDidFailForWrongCode: — answer true when provided; the attempt then waits for another code.
    virtual bool tfaDidFailForWrongCode(QVXBaseLoginMaker *, const tarnel::Error &) { return false; }

private:
    friend class QVXBaseLoginMaker;
    std::shared_ptr<char> m_alive;
};

// What every login maker shares: the delegate, the result processor (whose delegate the maker is), the
// VoIP-token wait, and the rule that each attempt ends in exactly one outcome for the delegate.
// Main thread only. The screen makes one maker per attempt; deleting a maker mid-attempt silences it.
class QVXBaseLoginMaker : public QObject, public QVXLoginResultProcessorDelegate
{
    Q_OBJECT

public:
    // Posted when the desktop learns a new VoIP token; the token itself is in the account suite.
    static inline const QString kVoipTokenUpdatedNotification =
        QStringLiteral("com.corvanta.update.local.voip.token.notification");
    static inline const QString kVoipTokenKey = QStringLiteral("com.corvanta.zelvo.key.voip.token");
    static inline const QString kVoipTokenRegisteredKey =
        QStringLiteral("com.corvanta.zelvo.key.is.voip.token.registered");

    // The processor (a plain QVXLoginResultProcessor when none is given) gets this maker as its delegate.
    explicit QVXBaseLoginMaker(std::shared_ptr<QVXLoginResultProcessor> processor = nullptr, QObject *parent = nullptr);
    ~QVXBaseLoginMaker() override;

    QVXLoginMakerDelegate *delegate() const;
    void setDelegate(QVXLoginMakerDelegate *delegate);
    const std::shared_ptr<QVXLoginResultProcessor> &loginResultProcessor() const { return m_processor; }
    QTimer *retrieveVoIPTokenTimer() const { return m_retrieveVoIPTokenTimer; }

    // The attempt and its later steps; this base does nothing.
    virtual void loginToHost(const QString &host, std::optional<int> port, const QString &username,
                             const QString &password, bool skipHashingPassword);
    virtual void validateLogin(const QString &code);
    virtual void resendVerificationCode();
    virtual void voipTokenUpdated(const QString &voipToken);
    virtual void voipTokenDidTimeout();

    // The VoIP-token wait: both act only while the wait timer runs.
    void didUpdateVoIPToken(const tarnel::Notification &notification);

    void processorDidProcessLoginResultWithUserProfile(QVXLoginResultProcessor *processor, const LoginResult &result,
                                                       const std::shared_ptr<QVXUserProfile> &profile) override;
    void processorDidProcessLoginResultWithError(QVXLoginResultProcessor *processor, const LoginResult &result,
                                                 const tarnel::Error &error) override;

protected:
    // One attempt's bookkeeping. An attempt that has told its outcome tells nothing more; a new attempt
    // (or a later step such as a verification code) opens the way again.
    void beginAttempt();
    void resumeAttempt();

    // Each answers the delegate at most once per attempt and is the last thing its caller does, since the
    // delegate may delete this maker while it is being told.
    void finishWithProfile(const std::shared_ptr<QVXUserProfile> &profile);
    void finishWithError(const tarnel::Error &error);
    // The same, later on the main thread and only if this attempt is still the current one.
    void finishWithErrorLater(const tarnel::Error &error);
    // The two-factor steps: the delegate's optional member when it provides it, else a failure that ends the
    // attempt (a screen that cannot ask for a code must not be left waiting).
    void askForVerificationCode(const QString &email, int expiration);
    void reportWrongCode(const tarnel::Error &error);

private:
    enum class State { Idle, Running, AwaitingCode, Finished };

    QVXLoginMakerDelegate *liveDelegate() const;
    bool claimOutcome();
    // Calls an optional member of the delegate while the attempt waits for a code; a delegate without it
    // (the member answers false) ends the attempt with `fallback`.
    void askDelegate(const std::function<bool(QVXLoginMakerDelegate *)> &optionalMember, const tarnel::Error &fallback);

    QVXLoginMakerDelegate *m_delegate = nullptr;
    std::weak_ptr<char> m_delegateAlive;
    std::shared_ptr<QVXLoginResultProcessor> m_processor;
    QPointer<QTimer> m_retrieveVoIPTokenTimer;
    State m_state = State::Idle;
    quint64 m_attemptId = 0;
};

} // namespace tarnel
