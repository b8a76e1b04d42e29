#pragma once

#include "ui/desktop/AlertSounds.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QWidget;

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnel {

// A text-input action offered by a notification category ("Reply" on a chat message).
struct NotificationTextAction {
    QString identifier;
    QString title;
    QString buttonTitle;
    QString placeholder;
};

// One desktop notification. `identifier` is ours (a message uid, a fresh UUID) and comes back with the
// user's answer; the desktop's own numeric id stays inside DesktopNotifications.
struct DesktopNotification {
    QString identifier;
    QString title;
    QString subtitle;
    QString category;    // "" or a category registered with registerCategory()
    QString soundName;   // freedesktop sound name; "" for the server's default sound
    bool silent = false; // no sound at all
    // Notifications of one tag (a conversation's) are one on the desktop: a newer one replaces the one shown
    // (freedesktop's replaces_id) instead of adding another; "" for a notification of its own.
    QString tag;
};

// The user's answer to a notification.
struct NotificationResponse {
    QString identifier;
    QString actionIdentifier; // kDefaultAction for a click on the notification, else the action's identifier
    QString text;             // typed text of an inline reply
    QString activationToken;  // the desktop's leave to bring a window forward ("" when it gave none)
};

// Desktop notifications through org.freedesktop.Notifications on the session bus. A category's text-input
// action becomes an inline reply where the server lists the "inline-reply" capability; elsewhere the
// notification only carries its default action, which opens what it announces. Calls never block: the
// server may be slow or absent, and the program's window must not wait for it.
//
// Sounds: a server that lists the "sound" capability plays them (the sound-name hint names the sound); where it
// does not, or where there is no server, the program plays its own alert sound. While the program is the
// active application a notification only shows, silently, as the user is already looking at it.
//
// A tag's notifications are one at a time: while the server has not yet answered for the last one, only the
// newest waiting is kept and then sent, replacing the one shown; a replacement is silent while the shown one
// chimed less than kTagQuietMs ago. A burst of messages in one conversation is one notification and one sound.
// Without a server the same holds, as though each replaced the one before: one sound per quiet period.
//
// The server's capabilities are asked for once, at the first notification; again only after the server's name
// changes owner on the bus (a server started, replaced or gone), never per notification.
class DesktopNotifications : public QObject
{
    Q_OBJECT

public:
    static inline const QString kService = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
    static inline const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
    static inline const QString kDefaultAction = QStringLiteral("default");
    static inline const QString kInlineReplyAction = QStringLiteral("inline-reply");
    static inline const QString kInlineReplyCapability = QStringLiteral("inline-reply");
    static inline const QString kSoundCapability = QStringLiteral("sound");
    static inline const QString kBodyMarkupCapability = QStringLiteral("body-markup");
    static inline const QString kMessageSoundName = QStringLiteral("message-new-instant");
    static constexpr qint64 kTagQuietMs = 10000;

    // Where the sound of a notification comes from: the hints given to the server, and the sound the program
    // plays itself (none when the server plays it or when there is to be no sound).
    struct SoundPlan {
        QVariantMap hints;
        std::optional<AlertSound> ownSound;
    };
    // capabilities: what the server listed (empty without a server).
    static SoundPlan soundPlan(const DesktopNotification &notification, const QStringList &capabilities,
                               bool applicationActive);

    // The body as sent to a server with these capabilities: one that reads markup gets it escaped, so a text a
    // peer wrote ("<img src=…>", "<b>") shows as written and loads nothing.
    static QString bodyFor(const QString &text, const QStringList &capabilities);

    explicit DesktopNotifications(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                  QObject *parent = nullptr);
    ~DesktopNotifications() override;

    void registerCategory(const QString &category, const NotificationTextAction &action);
    // The program's own sounds go to this player (by default Qt Multimedia's, made at the first sound).
    void setSoundPlayer(std::shared_ptr<AlertSoundPlayer> player) { m_soundPlayer = std::move(player); }
    // Whether the program is the active application (by default the application's state).
    void setApplicationActive(std::function<bool()> active) { m_applicationActive = std::move(active); }

    // Shows the notification; done (optional) gets whether the server took it.
    void add(const DesktopNotification &notification, std::function<void(bool)> done = {});

    // Shows the window (a hidden or minimised one too) in front and gives it the focus. On Wayland the
    // compositor grants the focus only with the token of the user's action (the notification server's
    // "ActivationToken"); elsewhere, or without one, the window is raised and activated as it is.
    static void bringForward(QWidget *window, const QString &activationToken = QString());

    // What the server said it can do; empty until it answered (or when there is no server).
    const QStringList &capabilities() const { return m_capabilities; }
    // How many times the server was asked for its capabilities (tests).
    int capabilityRequests() const { return m_capabilityRequests; }
    // How long a tag's later notifications stay silent after one chimed (tests lengthen it: a burst under a
    // sanitizer outlasts the default).
    void setTagQuietMs(qint64 ms) { m_tagQuietMs = ms; }

signals:
    void responded(const tarnel::NotificationResponse &response);

private slots:
    void onActionInvoked(uint id, const QString &actionKey);
    void onActivationToken(uint id, const QString &activationToken);
    void onNotificationReplied(uint id, const QString &text);
    void onNotificationClosed(uint id, uint reason);

private:
    void withCapabilities(std::function<void()> then);
    // The server's name changed owner: what it can do is asked again at the next notification.
    void serverOwnerChanged(const QString &newOwner);
    void send(const DesktopNotification &notification, std::function<void(bool)> done);
    // The server answered for a tag's notification: the newest waiting one goes next, or the tag is free.
    void tagAnswered(const QString &tag);
    // Whether a tag's notification is to be silent (replacing one that chimed less than kTagQuietMs ago); when
    // not, its sound is taken as now.
    bool quietTag(const QString &tag, bool replacing);
    bool applicationActive() const;
    void playOwnSound(const std::optional<AlertSound> &sound);

    QDBusConnection m_bus;
    QStringList m_capabilities;
    bool m_capabilitiesKnown = false;
    bool m_askingCapabilities = false;
    bool m_askAgain = false; // the server's owner changed while a question was under way
    bool m_serverAnswered = false; // the last question for the capabilities had an answer
    int m_capabilityRequests = 0;
    qint64 m_tagQuietMs = kTagQuietMs;
    std::vector<std::function<void()>> m_waitingForCapabilities;
    QHash<QString, NotificationTextAction> m_categories;
    QHash<uint, DesktopNotification> m_shown;
    // By tag: the notification shown, when its sound was (monotonic ms), and the newest one waiting for the
    // server's answer to the one before (with whoever waits to hear how it went).
    struct Tagged {
        uint shown = 0;
        qint64 soundAt = -1;
        bool sending = false;
        std::optional<DesktopNotification> waiting;
        std::vector<std::function<void(bool)>> waitingDone;
    };
    QHash<QString, Tagged> m_tags;
    QHash<uint, QString> m_activationTokens; // sent just before the action they belong to
    std::shared_ptr<AlertSoundPlayer> m_soundPlayer;
    std::function<bool()> m_applicationActive;
};

} // namespace tarnel
