#include "ui/desktop/DesktopNotifications.h"

#include "foundation/Log.h"
#include "ui/desktop/Workspaces.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QWidget>

namespace tarnel {
namespace {

const Logger kDesktopNotificationsLog("Notifications");

} // namespace

DesktopNotifications::DesktopNotifications(const QDBusConnection &bus, QObject *parent) : QObject(parent), m_bus(bus)
{
    if (!m_bus.isConnected())
        return;
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), this,
                  SLOT(onActivationToken(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationReplied"), this,
                  SLOT(onNotificationReplied(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
    // A server that starts (or is replaced, or goes) is heard of, so its capabilities are asked for then and not
    // at each notification.
    auto *watcher = new QDBusServiceWatcher(kService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) { serverOwnerChanged(newOwner); });
}

DesktopNotifications::~DesktopNotifications() = default;

DesktopNotifications::SoundPlan DesktopNotifications::soundPlan(const DesktopNotification &notification,
                                                                const QStringList &capabilities, bool applicationActive)
{
    SoundPlan plan;
    const bool serverPlaysSounds = capabilities.contains(kSoundCapability);
    if (notification.silent || applicationActive) {
        if (serverPlaysSounds)
            plan.hints.insert(QStringLiteral("suppress-sound"), true);
        return plan;
    }
    if (serverPlaysSounds) {
        if (!notification.soundName.isEmpty())
            plan.hints.insert(QStringLiteral("sound-name"), notification.soundName);
        return plan;
    }
    plan.ownSound = notification.soundName == kMessageSoundName ? AlertSound::Message : AlertSound::Default;
    return plan;
}

QString DesktopNotifications::bodyFor(const QString &text, const QStringList &capabilities)
{
    return capabilities.contains(kBodyMarkupCapability) ? text.toHtmlEscaped() : text;
}

bool DesktopNotifications::applicationActive() const
{
    return m_applicationActive ? m_applicationActive() : QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void DesktopNotifications::playOwnSound(const std::optional<AlertSound> &sound)
{
    if (!sound)
        return;
    if (!m_soundPlayer)
        m_soundPlayer = std::make_shared<QtAlertSoundPlayer>();
    m_soundPlayer->play(*sound);
}

void DesktopNotifications::registerCategory(const QString &category, const NotificationTextAction &action)
{
    m_categories.insert(category, action);
}

void DesktopNotifications::add(const DesktopNotification &notification, std::function<void(bool)> done)
{
    if (!m_bus.isConnected()) {
        // Nothing shown to replace: a tag's sound still comes once in a burst.
        DesktopNotification alone = notification;
        alone.silent = notification.silent || quietTag(notification.tag, true);
        playOwnSound(soundPlan(alone, QStringList(), applicationActive()).ownSound);
        if (done)
            done(false);
        return;
    }
    if (!notification.tag.isEmpty()) {
        Tagged &tagged = m_tags[notification.tag];
        if (tagged.sending) {
            // The newest replaces what waits: it goes once the server has answered for the one before.
            tagged.waiting = notification;
            if (done)
                tagged.waitingDone.push_back(std::move(done));
            return;
        }
        tagged.sending = true;
    }
    withCapabilities([this, notification, done = std::move(done)]() mutable { send(notification, std::move(done)); });
}

bool DesktopNotifications::quietTag(const QString &tag, bool replacing)
{
    if (tag.isEmpty())
        return false;
    Tagged &tagged = m_tags[tag];
    const qint64 now = QDeadlineTimer::current().deadline();
    if (replacing && tagged.soundAt >= 0 && now - tagged.soundAt < m_tagQuietMs)
        return true;
    tagged.soundAt = now;
    return false;
}

void DesktopNotifications::tagAnswered(const QString &tag)
{
    const auto it = m_tags.find(tag);
    if (it == m_tags.end())
        return;
    if (!it->waiting) {
        it->sending = false;
        return;
    }
    DesktopNotification next = std::move(*it->waiting);
    it->waiting.reset();
    auto waitingDone = std::exchange(it->waitingDone, {});
    send(next, [waitingDone = std::move(waitingDone)](bool ok) {
        for (const auto &done : waitingDone)
            done(ok);
    });
}

void DesktopNotifications::withCapabilities(std::function<void()> then)
{
    if (m_capabilitiesKnown) {
        then();
        return;
    }
    m_waitingForCapabilities.push_back(std::move(then));
    if (m_askingCapabilities)
        return;
    m_askingCapabilities = true;
    ++m_capabilityRequests;
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QStringList> reply = *w;
        // Without an answer there are no capabilities until the server's name changes owner: a server that
        // starts after us is asked then, not at every notification before it.
        if (reply.isError())
            kDesktopNotificationsLog.info("no notification server answers: {}", reply.error().name());
        m_capabilities = reply.isError() ? QStringList() : reply.value();
        m_serverAnswered = !reply.isError();
        m_capabilitiesKnown = !m_askAgain;
        m_askAgain = false;
        m_askingCapabilities = false;
        auto waiting = std::move(m_waitingForCapabilities);
        m_waitingForCapabilities.clear();
        for (auto &then : waiting)
            then();
    });
}

void DesktopNotifications::serverOwnerChanged(const QString &newOwner)
{
    kDesktopNotificationsLog.info("the notification server {}", newOwner.isEmpty() ? "is gone" : "is there");
    // A question under way was answered by the server before this one (or by none): its answer stands for the
    // notifications waiting for it, and the next notification asks again.
    if (m_askingCapabilities) {
        m_askAgain = true;
        return;
    }
    if (newOwner.isEmpty()) {
        // Gone: nothing to ask until a server appears.
        m_capabilities.clear();
        m_serverAnswered = false;
        m_capabilitiesKnown = true;
        return;
    }
    m_capabilitiesKnown = false;
}

void DesktopNotifications::send(const DesktopNotification &notification, std::function<void(bool)> done)
{
    QStringList actions{kDefaultAction, QStringLiteral("Open")};
    QVariantMap hints;
    const auto category = m_categories.constFind(notification.category);
    if (category != m_categories.constEnd() && m_capabilities.contains(kInlineReplyCapability)) {
        actions << kInlineReplyAction << category->title;
        hints.insert(QStringLiteral("x-kde-reply-placeholder-text"), category->placeholder);
        hints.insert(QStringLiteral("x-kde-reply-submit-button-text"), category->buttonTitle);
    }
    const uint replaces = notification.tag.isEmpty() ? 0 : m_tags.value(notification.tag).shown;
    DesktopNotification shown = notification;
    // Without a server nothing is shown to replace, yet the tag's burst is still one sound per quiet period.
    shown.silent = notification.silent || quietTag(notification.tag, replaces != 0 || !m_serverAnswered);
    const SoundPlan sound = soundPlan(shown, m_capabilities, applicationActive());
    hints.insert(sound.hints);
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tarnel"));
    // Played at once, whatever the server then answers: a server that refuses still leaves the user a sound.
    playOwnSound(sound.ownSound);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Tarnel") << replaces << QStringLiteral("tarnel") << notification.title
         << bodyFor(notification.subtitle, m_capabilities) << actions << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notification, done = std::move(done)](QDBusPendingCallWatcher *w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                const bool ok = !reply.isError();
                if (ok) {
                    m_shown.insert(reply.value(), notification);
                    if (!notification.tag.isEmpty())
                        m_tags[notification.tag].shown = reply.value();
                }
                if (done)
                    done(ok);
                if (!notification.tag.isEmpty())
                    tagAnswered(notification.tag);
            });
}

void DesktopNotifications::onActionInvoked(uint id, const QString &actionKey)
{
    const auto it = m_shown.constFind(id);
    if (it == m_shown.constEnd())
        return;
    // A server with inline replies may also report the reply action itself; the text comes with
    // NotificationReplied, so that report carries nothing to act on.
    const QString token = m_activationTokens.take(id);
    if (actionKey == kInlineReplyAction)
        return;
    emit responded(NotificationResponse{it->identifier, actionKey, QString(), token});
}

void DesktopNotifications::onActivationToken(uint id, const QString &activationToken)
{
    if (m_shown.contains(id))
        m_activationTokens.insert(id, activationToken);
}

void DesktopNotifications::bringForward(QWidget *window, const QString &activationToken)
{
    if (!window)
        return;
    window = window->window();
    // Qt's Wayland backend hands this variable to the compositor at the next activation and clears it.
    if (!activationToken.isEmpty() && QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    // To where the user clicked the notification: the workspace they are on.
    bringWindowToUser(window);
}

void DesktopNotifications::onNotificationReplied(uint id, const QString &text)
{
    const auto it = m_shown.constFind(id);
    if (it == m_shown.constEnd())
        return;
    const auto category = m_categories.constFind(it->category);
    if (category == m_categories.constEnd())
        return;
    emit responded(NotificationResponse{it->identifier, category->identifier, text, m_activationTokens.take(id)});
}

void DesktopNotifications::onNotificationClosed(uint id, uint reason)
{
    (void)reason;
    if (const auto it = m_shown.constFind(id); it != m_shown.constEnd() && !it->tag.isEmpty()) {
        // The tag's next notification is a new one, with its sound.
        const auto tagged = m_tags.find(it->tag);
        if (tagged != m_tags.end() && tagged->shown == id) {
            tagged->shown = 0;
            tagged->soundAt = -1;
        }
    }
    m_shown.remove(id);
    m_activationTokens.remove(id);
}

} // namespace tarnel
