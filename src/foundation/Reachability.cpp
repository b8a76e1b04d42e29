/*
 * Tells whether the network, or one host over it, is reachable. ReachabilitySource::shared gives a
 * test override if one is set and alive, otherwise the SystemReachabilitySource that follows
 * QNetworkInformation. Reachability watches one host through a source, listens to its
 * statusChanged while running, and calls its handler only when that host's status differs from the
 * last one reported. A generation counter discards a queued first report left over from an earlier
 * start.
 */
#include "foundation/Reachability.h"

#include "foundation/Log.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkInformation>
#include <QThread>

namespace tarnel {
namespace {

const Logger kReachabilityLog("Reachability");

// A QPointer, so an override that is destroyed clears itself and shared() falls back to the system
// source.
QPointer<ReachabilitySource> &overrideSlot()
{
    static QPointer<ReachabilitySource> slot;
    return slot;
}

// Online and Site count as reachable: a cellular medium gives WWAN and any other medium, unknown
// included, gives WiFi. Local counts as not reachable.
ReachabilityStatus fromNetworkInformation(QNetworkInformation::Reachability reachability,
                                         QNetworkInformation::TransportMedium medium)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online:
    case QNetworkInformation::Reachability::Site:
        return medium == QNetworkInformation::TransportMedium::Cellular ? ReachabilityStatus::ReachableViaWWAN
                                                                         : ReachabilityStatus::ReachableViaWiFi;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local: return ReachabilityStatus::NotReachable;
    case QNetworkInformation::Reachability::Unknown: break;
    }
    return ReachabilityStatus::NotDetermined;
}

} // namespace

// ---- ReachabilitySource ----

ReachabilitySource &ReachabilitySource::shared()
{
    if (ReachabilitySource *o = overrideSlot().data())
        return *o;
    return SystemReachabilitySource::instance();
}

// Returns the previous override so a caller can put it back; passing null removes the override.
ReachabilitySource *ReachabilitySource::setSharedOverride(ReachabilitySource *source)
{
    ReachabilitySource *previous = overrideSlot().data();
    overrideSlot() = source;
    return previous;
}

// ---- SystemReachabilitySource ----

SystemReachabilitySource::SystemReachabilitySource(const QString &backend, QObject *parent) : ReachabilitySource(parent)
{
    // An empty name loads any backend that supports reachability; otherwise only the named one is
    // tried.
    const bool loaded = backend.isEmpty()
        ? QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)
        : QNetworkInformation::loadBackendByName(backend);
    QNetworkInformation *info = loaded ? QNetworkInformation::instance() : nullptr;
    // Without a backend, m_hasBackend stays false and m_status keeps the value it was declared
    // with, which statusForHost then gives for every host.
    if (!info || !info->supports(QNetworkInformation::Feature::Reachability)) {
        kReachabilityLog.info("No network information backend{}{}; treating the network as reachable",
                              backend.isEmpty() ? "" : " named ", backend);
        return;
    }
    m_hasBackend = true;
    kReachabilityLog.info("Following network information backend \"{}\"", info->backendName());
    connect(info, &QNetworkInformation::reachabilityChanged, this, &SystemReachabilitySource::refresh);
    connect(info, &QNetworkInformation::transportMediumChanged, this, &SystemReachabilitySource::refresh);
    // The raw values are kept so statusFor can derive each host's status, and refresh can tell a
    // real change.
    m_reachability = int(info->reachability());
    m_medium = int(info->transportMedium());
    m_status = fromNetworkInformation(info->reachability(), info->transportMedium());
}

SystemReachabilitySource &SystemReachabilitySource::instance()
{
    // A QPointer, so if the application object deletes it, the next call makes a new one.
    static QPointer<SystemReachabilitySource> shared;
    if (!shared) {
        // Tied to the application so it never outlives the event loop it reports on.
        shared = new SystemReachabilitySource(QString(), QCoreApplication::instance());
    }
    return *shared;
}

ReachabilityStatus SystemReachabilitySource::statusForHost(const QString &host) const
{
    if (!m_hasBackend)
        return m_status;
    return statusFor(m_reachability, m_medium, host);
}

ReachabilityStatus SystemReachabilitySource::statusFor(int machineReachability, int transportMedium,
                                                       const QString &host)
{
    const auto reachability = QNetworkInformation::Reachability(machineReachability);
    const ReachabilityStatus machine =
        fromNetworkInformation(reachability, QNetworkInformation::TransportMedium(transportMedium));
    if (machine == ReachabilityStatus::NotReachable && isLoopbackHost(host))
        return ReachabilityStatus::ReachableViaWiFi;
    return machine;
}

bool SystemReachabilitySource::isLoopbackHost(const QString &host)
{
    // " [::1] " becomes "::1", and "LocalHost." becomes "localhost". A name that is not an address
    // gives a null QHostAddress, so only "localhost" and its subdomains count among names.
    QString name = host.trimmed().toLower();
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

void SystemReachabilitySource::refresh()
{
    QNetworkInformation *info = QNetworkInformation::instance();
    if (!info)
        return;
    const int reachability = int(info->reachability());
    const int medium = int(info->transportMedium());
    // Emits whenever either raw value changes, even when the derived status stays the same;
    // Reachability filters out repeats.
    if (reachability == m_reachability && medium == m_medium)
        return;
    const ReachabilityStatus now = fromNetworkInformation(info->reachability(), info->transportMedium());
    kReachabilityLog.info("Network reachability changed from {} to {} (machine {} to {})", int(m_status), int(now),
                          m_reachability, reachability);
    m_reachability = reachability;
    m_medium = medium;
    m_status = now;
    emit statusChanged();
}

// ---- ManualReachabilitySource ----

ManualReachabilitySource::ManualReachabilitySource(ReachabilityStatus initial, QObject *parent)
    : ReachabilitySource(parent), m_status(initial)
{}

ReachabilityStatus ManualReachabilitySource::statusForHost(const QString &host) const
{
    // An entry for the host takes precedence; any other host gets the global status.
    return m_perHost.value(host, m_status);
}

void ManualReachabilitySource::setStatus(ReachabilityStatus status)
{
    m_status = status;
    // Emits even when the status is unchanged.
    emit statusChanged();
}

void ManualReachabilitySource::setStatus(const QString &host, ReachabilityStatus status)
{
    m_perHost.insert(host, status);
    emit statusChanged();
}

void ManualReachabilitySource::clearHostStatus(const QString &host)
{
    // Emits only when an entry was actually removed.
    if (m_perHost.remove(host))
        emit statusChanged();
}

// ---- Reachability ----

Reachability::Reachability(const QString &host, ReachabilitySource *source, QObject *parent)
    : QObject(parent), m_host(host), m_source(source ? source : &ReachabilitySource::shared())
{}

Reachability::~Reachability() { stop(); }

ReachabilityStatus Reachability::status() const
{
    // The source is held by QPointer, so after it is destroyed every status is NotDetermined.
    return m_source ? m_source->statusForHost(m_host) : ReachabilityStatus::NotDetermined;
}

void Reachability::start()
{
    if (m_running)
        return;
    m_running = true;
    // Cleared so the first report after a restart is delivered even when the status equals the
    // last one before stop.
    m_lastReported.reset();
    // The queued first report compares against this number, so it is dropped if stop, or stop and
    // start again, comes before it runs.
    const quint64 generation = ++m_generation;
    if (m_source)
        m_connection = connect(m_source.data(), &ReachabilitySource::statusChanged, this, &Reachability::sourceChanged);
    // The first report always comes from the event loop: a caller that starts a monitor may not be ready to
    // hear from it before start() returns.
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            // A change heard in the meantime already told the handler the current status.
            if (!m_running || generation != m_generation || m_lastReported)
                return;
            report(status());
        },
        Qt::QueuedConnection);
}

void Reachability::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // Invalidates the pending first report of this run.
    ++m_generation;
    disconnect(m_connection);
}

void Reachability::sourceChanged()
{
    if (!m_running)
        return;
    const ReachabilityStatus now = status();
    // An unset optional never equals a status, so the first change after start is always reported.
    if (now == m_lastReported)
        return;
    report(now);
}

void Reachability::report(ReachabilityStatus status)
{
    m_lastReported = status;
    if (m_handler) {
        // The handler may stop or even drop this monitor; keep the callable alive for the call.
        const StatusHandler handler = m_handler;
        handler(status);
    }
}

} // namespace tarnel
