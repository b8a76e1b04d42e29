#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace tarnel::test {

// A desktop notification server of the test's own: it owns org.freedesktop.Notifications on the bus it is
// given (a private session bus, never the developer's), records every notification it is asked to show, and
// answers as a user would: a click on an action, an inline reply. Which capabilities it lists decides whether
// the client offers inline replies.
class RecordingNotificationServer : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Shown {
        uint id = 0;
        uint replacesId = 0; // the notification this one replaced (0: a new one)
        QString appName;
        QString summary;
        QString body;
        QStringList actions; // key, label, key, label…
        QVariantMap hints;
        bool closed = false;
    };

    // address: the bus to serve on; a connection of its own, so the server is another peer on the bus.
    explicit RecordingNotificationServer(const QString &address,
                                         QStringList capabilities = {QStringLiteral("body"),
                                                                     QStringLiteral("actions")});
    ~RecordingNotificationServer() override;

    bool isServing() const { return m_serving; }
    const std::vector<Shown> &shown() const { return m_shown; }
    void setFailing(bool failing) { m_failing = failing; }

    // The user's answers. A click may come with the desktop's activation token, sent just before it as
    // servers do.
    void invokeAction(uint id, const QString &key, const QString &activationToken = QString());
    void reply(uint id, const QString &text);
    void close(uint id);

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);
    void CloseNotification(uint id);
    QString GetServerInformation(QString &vendor, QString &version, QString &protocolVersion);

signals:
    void ActionInvoked(uint id, const QString &actionKey);
    void ActivationToken(uint id, const QString &activationToken);
    void NotificationClosed(uint id, uint reason);
    void NotificationReplied(uint id, const QString &text);

private:
    QString m_connectionName;
    QStringList m_capabilities;
    std::vector<Shown> m_shown;
    uint m_nextId = 1;
    bool m_serving = false;
    bool m_failing = false;
};

// Records the Unity LauncherEntry "Update" signals on a bus, as a dock does.
class LauncherEntryListener : public QObject
{
    Q_OBJECT

public:
    struct Update {
        QString appUri;
        qint64 count = 0;
        bool countVisible = false;
    };

    explicit LauncherEntryListener(const QString &address);
    ~LauncherEntryListener() override;

    bool isListening() const { return m_listening; }
    const std::vector<Update> &updates() const { return m_updates; }

private slots:
    void onUpdate(const QString &appUri, const QVariantMap &properties);

private:
    QString m_connectionName;
    std::vector<Update> m_updates;
    bool m_listening = false;
};

} // namespace tarnel::test
