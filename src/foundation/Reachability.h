#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace tarnel {

// Whether the network can reach a host, in the classic four values: the numbers are part of log lines and of
// the probes' decisions, so they are fixed.
enum class ReachabilityStatus : int {
    NotDetermined = -1,
    NotReachable = 0,
    ReachableViaWWAN = 1,
    ReachableViaWiFi = 2,
};

inline bool isReachableStatus(ReachabilityStatus s)
{
    return s == ReachabilityStatus::ReachableViaWWAN || s == ReachabilityStatus::ReachableViaWiFi;
}

// Where reachability comes from. The program uses the system source (QNetworkInformation); tests install a
// ManualReachabilitySource and drive it by hand. A source lives on the main thread and emits statusChanged()
// there whenever the answer for any host may have changed.
class ReachabilitySource : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual ReachabilityStatus statusForHost(const QString &host) const = 0;

    // The source new monitors use: the override when one is installed, else the system source.
    static ReachabilitySource &shared();
    // Installs a process-wide override (nullptr removes it) and answers the previous one. Main thread only.
    static ReachabilitySource *setSharedOverride(ReachabilitySource *source);

signals:
    void statusChanged();
};

// Follows QNetworkInformation. The desktop backends know about the machine, not about hosts, so every host
// gets the same answer, but one: a loopback host (a site on this machine) needs no network, and stays
// reachable while the machine has none (glib's "local" connectivity of a machine with only loopback, a
// disconnected NetworkManager). When no backend loads (containers, CI machines without NetworkManager) the
// network is taken as reachable: otherwise nothing that waits for reachability would ever connect.
class SystemReachabilitySource : public ReachabilitySource
{
    Q_OBJECT
public:
    // backend: a backend name to load instead of the default choice (tests use a name that does not exist).
    explicit SystemReachabilitySource(const QString &backend = QString(), QObject *parent = nullptr);

    ReachabilityStatus statusForHost(const QString &host) const override;
    bool hasBackend() const { return m_hasBackend; }

    static SystemReachabilitySource &instance();

    // The answer for a host from what the backend says of the machine (QNetworkInformation::Reachability and
    // TransportMedium as their values).
    static ReachabilityStatus statusFor(int machineReachability, int transportMedium, const QString &host);
    // "localhost", a name below "localhost", 127.0.0.0/8 and ::1 (bracketed or not).
    static bool isLoopbackHost(const QString &host);

private:
    void refresh();

    bool m_hasBackend = false;
    int m_reachability = -1; // none: no backend
    int m_medium = 0;
    ReachabilityStatus m_status = ReachabilityStatus::ReachableViaWiFi;
};

// A source driven by hand: one status for every host, optionally overridden per host.
class ManualReachabilitySource : public ReachabilitySource
{
    Q_OBJECT
public:
    explicit ManualReachabilitySource(ReachabilityStatus initial = ReachabilityStatus::NotDetermined,
                                      QObject *parent = nullptr);

    ReachabilityStatus statusForHost(const QString &host) const override;

    void setStatus(ReachabilityStatus status);
    void setStatus(const QString &host, ReachabilityStatus status);
    void clearHostStatus(const QString &host);

private:
    ReachabilityStatus m_status;
    QHash<QString, ReachabilityStatus> m_perHost;
};

// Installs a source as the shared override for the lifetime of the guard.
class ScopedReachabilityOverride
{
public:
    explicit ScopedReachabilityOverride(ReachabilitySource *source)
        : m_previous(ReachabilitySource::setSharedOverride(source))
    {}
    ~ScopedReachabilityOverride() { ReachabilitySource::setSharedOverride(m_previous); }
    ScopedReachabilityOverride(const ScopedReachabilityOverride &) = delete;
    ScopedReachabilityOverride &operator=(const ScopedReachabilityOverride &) = delete;

private:
    ReachabilitySource *m_previous;
};

// The reachability of one host. After start() the handler hears the current status soon (always queued, never
// from inside start()), and then every change, on the main thread. stop() silences it at once, including a
// first report still pending. Create and use it on the main thread.
class Reachability : public QObject
{
    Q_OBJECT
public:
    using StatusHandler = std::function<void(ReachabilityStatus)>;

    // source: nullptr means the shared source as it is at construction.
    explicit Reachability(const QString &host, ReachabilitySource *source = nullptr, QObject *parent = nullptr);
    ~Reachability() override;

    const QString &host() const { return m_host; }
    void setStatusHandler(StatusHandler handler) { m_handler = std::move(handler); }

    void start();
    void stop();
    bool isRunning() const { return m_running; }

    // The status right now, read from the source (also while stopped).
    ReachabilityStatus status() const;
    bool isReachable() const { return isReachableStatus(status()); }

private:
    void sourceChanged();
    void report(ReachabilityStatus status);

    const QString m_host;
    QPointer<ReachabilitySource> m_source;
    StatusHandler m_handler;
    bool m_running = false;
    quint64 m_generation = 0;
    std::optional<ReachabilityStatus> m_lastReported; // since the last start()
    QMetaObject::Connection m_connection;
};

} // namespace tarnel
