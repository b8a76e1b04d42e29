#pragma once

#include "calling/AppCoreDelegate.h"
#include "calling/CallManagerCustomizer.h"
#include "calling/SipAccount.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel {

// The calling engine of one sign-in: owns the SIP core, configures and starts it, registers the account,
// drives the core from a 20 ms timer on the main thread, and places, answers and ends calls. The core's
// callbacks become announcements through AppCoreDelegate.
//
// The shell makes one manager per sign-in: CallManager(extension), createAndStart(customizer), then when the
// profile has a SIP user, password and server registerSip(SipAccount::fromStoredSettings(...)); at sign-out it
// calls stop() before dropping the manager, so a second sign-in in the same process never runs two cores.
class CallManager : public QObject
{
    Q_OBJECT
public:
    static inline const QString kUserDidMakeCall = QStringLiteral("QVKUserDidMakeCall");
    // The logging switch of the logging screen (password suite): 0 or missing = SIP library logging on.
    static inline const QString kLoggingSettingsKey = QStringLiteral("QVKLoggingSettingsKey");
    static inline const QString kCallLogDatabaseName = QStringLiteral("call_log.db");
    static constexpr int kDefaultIterateIntervalMs = 20;
    static constexpr int kMaxCalls = 10;
    static constexpr int kMediaPortMin = 10000;
    static constexpr int kMediaPortMax = 20000;

    explicit CallManager(const QString &userIdentifier, QObject *parent = nullptr);
    ~CallManager() override;

    // The started core; null before createAndStart() succeeded and after stop().
    std::shared_ptr<linphone::Core> core() const { return m_core; }
    AppCoreDelegate *coreDelegate() const { return m_coreDelegate.get(); }
    QString userIdentifier() const { return m_userIdentifier; }
    bool isIterating() const { return m_iterateTimer.isActive(); }

    // Creates the core from "linphonerc" and "linphonerc-factory", configures it, starts it and starts the
    // iteration timer. Does nothing on a manager that already has a core; a failure leaves no core.
    void createAndStart(const CallManagerCustomizer &customizer);

    // Sets up the SIP account (identity sip:user@server:port, server address and route sip:server:port, TLS in
    // TLS mode) and makes it the default; the registration then runs in the core and reports through
    // "LPRegistrationStateChanged". Refused (false, nothing changed) without a core or with an empty user or an
    // unusable server or port.
    bool registerSip(const SipAccount &account);
    bool registerSip(const QString &user, const QString &password, const QString &server, const QString &port,
                     SipConnectionMode mode = SipConnectionMode::Udp);
    // Switches the default account's registration off (the server sees an un-REGISTER); false without one.
    bool unregister();
    // Removes every account and every authentication record from the core.
    void clearAccounts();
    // Moves the registered account to another host (same user, password, port and mode): unregisters, clears
    // and registers again. A host already in use changes nothing. False when there is nothing to move or the
    // host is unusable.
    bool reRegister(const QString &host);
    // The account given to the last successful registerSip() (the shell's fail-over reads its host).
    std::optional<SipAccount> registeredAccount() const { return m_account; }

    // Ends this sign-in's engine: the timer, the observers and the core (which unregisters on the way out).
    // Safe to call twice; the destructor calls it.
    void stop();

    // Places a call. With a default account the target is normalised against its domain (a number or a user
    // becomes a SIP address there) and the display name set on it; without one the text goes to the core as
    // it is. Posts "QVKUserDidMakeCall" when the core made a call. transfer is accepted and not used.
    std::shared_ptr<linphone::Call> call(const QString &to, const QString &displayName = QString(),
                                         bool transfer = false, bool withVideo = false);
    // Answers a call that is still ringing (IncomingReceived) with the camera on or off; others are left alone.
    void accept(const std::shared_ptr<linphone::Call> &call, bool isVideo);
    // Terminates the call whatever its state.
    void end(const std::shared_ptr<linphone::Call> &call);
    // This user's call logs (reference key = user identifier), newest first; empty without a core.
    std::vector<std::shared_ptr<linphone::CallLog>> callLogs() const;

    // Tests and benchmarks shorten or lengthen the iteration period; takes effect at once.
    void setIterateInterval(int ms);
    // Where "linphonerc", "linphonerc-factory" and an optional "rootca.pem" are looked up; the program's
    // built-in copies by default.
    void setResourceDirectory(const QString &dir) { m_resourceDir = dir; }

    // One setting of the core. Each is applied on its own so that one failure never skips the others.
    struct ConfigStep {
        QString name;
        std::function<bool()> apply; // false or an exception = failed
    };
    // Applies every step, logs each failure, and answers the names of the failed ones.
    static QStringList applyEach(const std::vector<ConfigStep> &steps);

    // The call-log rule: logs whose reference key equals the user (none for an empty user), newest start
    // first, equal start dates in the input's order.
    template <typename Log, typename RefKeyOf, typename StartOf>
    static std::vector<Log> selectUserCallLogs(const std::vector<Log> &logs, const QString &user, RefKeyOf refKeyOf,
                                               StartOf startOf)
    {
        std::vector<Log> kept;
        if (user.isEmpty())
            return kept;
        for (const Log &log : logs)
            if (refKeyOf(log) == user)
                kept.push_back(log);
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const Log &a, const Log &b) { return startOf(a) > startOf(b); });
        return kept;
    }

    // The certificate authorities the SIP core trusts, as PEM text: the system's, the shipped "rootca.pem"
    // when present, and those of the program's "trusted CA file" setting (a private site's own CA).
    static QByteArray trustedCertificates(const QString &shippedRootCa);

private:
    void iterate();
    bool prepareConfigFiles(QString *userConfig, QString *factoryConfig) const;
    bool configureCore(const std::shared_ptr<linphone::Core> &core, const CallManagerCustomizer &customizer);

    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<AppCoreDelegate> m_coreDelegate;
    QString m_userIdentifier;
    QTimer m_iterateTimer;
    QString m_resourceDir;
    std::optional<SipAccount> m_account;
};

} // namespace tarnel
