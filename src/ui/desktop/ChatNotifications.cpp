#include "ui/desktop/ChatNotifications.h"

#include "chat/ChatEvents.h"
#include "chat/QVKChatRoomManager.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/PeerText.h"
#include "foundation/UserDefaults.h"
#include "ui/common/ScreenEvents.h"

#include <QGuiApplication>

namespace tarnel {
namespace {

const Logger kChatNotificationsLog("ChatNotifications");

// The conversation's preview (its detailText) as the announced message makes it. That message is the newest one
// received, yet not always the conversation's last message: messages stamped with the same time keep the first of
// them as the last (a burst parsed in one batch, a server's whole seconds), and a burst's notification would
// preview an earlier message than the one it announces. A message older than the conversation's last (one that
// arrived late) leaves the preview to the last.
QString previewOf(const chatstore::QVConversation &conversation, const chatstore::QVMessage &message)
{
    const chatstore::QVMessagePtr last = conversation.lastMessage();
    if (!last || last->objectID() == message.objectID() || message.time() < last->time())
        return conversation.detailText();
    if (!dynamic_cast<const chatstore::QVGroupConversation *>(&conversation))
        return chatstore::QVConversation::previewText(message);
    // A group's, as QVGroupConversation::detailText makes it: "name: body", a system notice's text alone.
    const chatstore::QVContactPtr sender = message.senderContact();
    if (sender && sender->isSystemContact())
        return message.text();
    QString name;
    if (sender)
        name = sender->objectID() == chatstore::EntityEnvironment::current()->localContactId()
            ? QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("You"))
            : PeerText::isolated(sender->displayName());
    return name + QStringLiteral(": ") + chatstore::QVConversation::previewText(message);
}

} // namespace

ChatNotifications::Decision ChatNotifications::decide(const chatstore::QVMessagePtr &message, bool applicationActive,
                                                      const chatstore::QVConversation *openConversation,
                                                      const chatstore::QVContact *localContact)
{
    if (!message)
        return Decision::NotAMessage;
    const auto conversation = message->inConversation();
    if (applicationActive && openConversation && conversation
        && openConversation->objectID() == conversation->objectID())
        return Decision::UserInConversation;
    const auto sender = message->senderContact();
    const chatstore::NumberValue incoming = message->isIncoming();
    // Our own message from another device; an unknown direction is announced.
    if (localContact && sender && sender->objectID() == localContact->objectID() && incoming.hasValue()
        && !incoming.boolValue())
        return Decision::SentByUser;
    if (conversation) {
        const QString key = conversation->notificationOffKey();
        if (!key.isEmpty() && SecureSuite().boolValue(key))
            return Decision::SwitchedOff;
    }
    return Decision::Announce;
}

std::optional<DesktopNotification> ChatNotifications::notificationFor(const chatstore::QVMessage &message)
{
    const auto conversation = message.inConversation();
    if (!conversation)
        return std::nullopt;
    DesktopNotification n;
    if (const auto *group = dynamic_cast<const chatstore::QVGroupConversation *>(conversation.get()))
        n.title = group->displayGroupName();
    else if (const auto remote = conversation->remoteContact())
        n.title = remote->displayName();
    n.subtitle = previewOf(*conversation, message);
    n.category = kCategory;
    n.identifier = message.uid();
    n.soundName = kMessageSound;
    // One notification per conversation: a newer message replaces the one shown, and a burst chimes once.
    n.tag = QStringLiteral("conversation-%1").arg(conversation->objectID().row);
    return n;
}

ChatNotifications::ChatNotifications(DesktopNotifications *notifications, QObject *parent)
    : QObject(parent), m_notifications(notifications)
{
    if (m_notifications) {
        m_notifications->registerCategory(kCategory,
                                          NotificationTextAction{kReplyAction, QStringLiteral("Reply"),
                                                                 QStringLiteral("Send"),
                                                                 QStringLiteral("Input text here")});
        connect(m_notifications, &DesktopNotifications::responded, this, &ChatNotifications::respond);
    }
    m_chatEvents = new chat::ChatEvents(this);
    connect(m_chatEvents, &chat::ChatEvents::messageThroughSocketParsed, this,
            [this](const chatstore::QVMessagePtr &message) { messageParsed(QVariant::fromValue(message)); });
}

ChatNotifications::~ChatNotifications() = default;

void ChatNotifications::stop()
{
    m_stopped = true;
    delete m_chatEvents;
}

void ChatNotifications::messageParsed(const QVariant &object)
{
    if (m_stopped)
        return;
    const auto message = object.canConvert<chatstore::QVMessagePtr>() ? object.value<chatstore::QVMessagePtr>()
                                                                      : chatstore::QVMessagePtr();
    const bool active = m_hooks.applicationActive ? m_hooks.applicationActive()
                                                  : QGuiApplication::applicationState() == Qt::ApplicationActive;
    const auto open = m_hooks.openConversation ? m_hooks.openConversation() : chatstore::QVConversationPtr();
    const auto local = m_hooks.localContact ? m_hooks.localContact() : chatstore::QVContactPtr();
    const Decision decision = decide(message, active, open.get(), local.get());
    switch (decision) {
    case Decision::NotAMessage: return;
    case Decision::UserInConversation:
        kChatNotificationsLog.debug("user currently in that conversation, won't show notification");
        return;
    case Decision::SentByUser: kChatNotificationsLog.debug("message sent by user, won't show notification"); return;
    case Decision::SwitchedOff: return;
    case Decision::Announce: break;
    }
    kChatNotificationsLog.debug("show notification");
    emit ScreenEvents::shared().chatDataDidUpdate();
    const auto notification = notificationFor(*message);
    if (!notification || !m_notifications)
        return;
    m_notifications->add(*notification, [](bool ok) {
        if (!ok)
            kChatNotificationsLog.info("Fail to deliver user notification");
    });
}

void ChatNotifications::respond(const NotificationResponse &response)
{
    if (m_stopped)
        return;
    // Whatever the notification was about, the user turned to the program: its window comes forward, also when
    // it was hidden or minimised.
    if (m_hooks.bringForward)
        m_hooks.bringForward(response.activationToken);
    if (!m_hooks.mainContext)
        return;
    chatstore::Context *context = m_hooks.mainContext();
    const auto local = m_hooks.localContact ? m_hooks.localContact() : chatstore::QVContactPtr();
    if (!context || !local)
        return;
    // Voicemail notifications, and messages gone from the store, end here.
    const auto message = chatstore::QVMessage::messageWithUid(response.identifier, local.get(), context);
    const auto conversation = message ? message->inConversation() : chatstore::QVConversationPtr();
    if (!conversation)
        return;
    if (m_hooks.showMessage)
        m_hooks.showMessage(conversation, message);
    else if (m_hooks.showConversation)
        m_hooks.showConversation(conversation);
    if (response.actionIdentifier != kReplyAction || response.text.isEmpty())
        return;
    kChatNotificationsLog.info("quick reply to message {}", message->uid());
    if (m_hooks.sendReply) {
        m_hooks.sendReply(conversation, response.text, message->uid());
        return;
    }
    chat::QVKChatRoomManager room(conversation);
    room.sendMessage(response.text, std::nullopt, message->uid(), false);
}

} // namespace tarnel
