/*
 * Two bus peers for notification tests, each on a private D-Bus connection named after the
 * object's address, so several can coexist in one process. RecordingNotificationServer exports its
 * slots and signals at the notifications path, and a client's Notify lands in m_shown. The test
 * drives the user's side through invokeAction, reply and close, which emit the signals the client
 * listens for. LauncherEntryListener subscribes to LauncherEntry Update signals from any sender
 * and keeps their count fields.
 */
#include "support/RecordingNotificationServer.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace tarnel::test {

RecordingNotificationServer::RecordingNotificationServer(const QString &address, QStringList capabilities)
    : m_connectionName(QStringLiteral("tarnel-test-notifications-%1").arg(quintptr(this))),
      m_capabilities(std::move(capabilities))
{
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_connectionName);
    if (!bus.isConnected())
        return;
    // Serving needs both the exported object and the well-known name; if the object cannot be
    // registered, the name is never requested.
    m_serving = bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals)
        && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

RecordingNotificationServer::~RecordingNotificationServer()
{
    // The bus connection's own thread tears its end down after disconnectFromBus returns: with the signals it
    // relays still connected, it would reach into this object as this object goes.
    disconnect();
    QDBusConnection bus(m_connectionName);
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(m_connectionName);
}

QStringList RecordingNotificationServer::GetCapabilities() { return m_capabilities; }

uint RecordingNotificationServer::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                                         const QString &summary, const QString &body, const QStringList &actions,
                                         const QVariantMap &hints, int expireTimeout)
{
    (void)appIcon;
    (void)expireTimeout;
    if (m_failing) {
        // In failing mode the error reply is sent by hand and setDelayedReply makes Qt drop the
        // returned 0, so the caller gets only the error and nothing is recorded.
        const QDBusMessage call = message();
        QDBusConnection(m_connectionName)
            .send(call.createErrorReply(QDBusError::Failed, QStringLiteral("refused by the test")));
        setDelayedReply(true);
        return 0;
    }
    Shown shown;
    // A new notification takes the next counter value, starting at 1; a replacement keeps the id
    // it replaces without advancing the counter. For example, two new ones get 1 and 2, and one
    // replacing 1 adds a second entry with id 1.
    shown.id = replacesId ? replacesId : m_nextId++;
    shown.replacesId = replacesId;
    shown.appName = appName;
    shown.summary = summary;
    shown.body = body;
    shown.actions = actions;
    shown.hints = hints;
    m_shown.push_back(shown);
    return shown.id;
}

void RecordingNotificationServer::CloseNotification(uint id) { close(id); }

QString RecordingNotificationServer::GetServerInformation(QString &vendor, QString &version, QString &protocolVersion)
{
    vendor = QStringLiteral("tarnel tests");
    version = QStringLiteral("1");
    protocolVersion = QStringLiteral("1.2");
    return QStringLiteral("recording notification server");
}

void RecordingNotificationServer::invokeAction(uint id, const QString &key, const QString &activationToken)
{
    if (!activationToken.isEmpty())
        emit ActivationToken(id, activationToken);
    emit ActionInvoked(id, key);
}

void RecordingNotificationServer::reply(uint id, const QString &text) { emit NotificationReplied(id, text); }

void RecordingNotificationServer::close(uint id)
{
    // Every open entry with the id is closed with one signal each, so a replaced id can emit
    // twice; an unknown or already closed id emits nothing. Reason 3 is sent whether the client or
    // the test closed it.
    for (auto &shown : m_shown) {
        if (shown.id == id && !shown.closed) {
            shown.closed = true;
            emit NotificationClosed(id, 3);
        }
    }
}

LauncherEntryListener::LauncherEntryListener(const QString &address)
    : m_connectionName(QStringLiteral("tarnel-test-launcher-%1").arg(quintptr(this)))
{
    QDBusConnection bus = QDBusConnection::connectToBus(address, m_connectionName);
    // The empty service and path match the signal from any sender and object.
    m_listening = bus.isConnected()
        && bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                       QStringLiteral("Update"), this, SLOT(onUpdate(QString, QVariantMap)));
}

LauncherEntryListener::~LauncherEntryListener() { QDBusConnection::disconnectFromBus(m_connectionName); }

void LauncherEntryListener::onUpdate(const QString &appUri, const QVariantMap &properties)
{
    // A missing count or count-visible reads as 0 or false.
    m_updates.push_back(Update{appUri, properties.value(QStringLiteral("count")).toLongLong(),
                               properties.value(QStringLiteral("count-visible")).toBool()});
}

} // namespace tarnel::test
