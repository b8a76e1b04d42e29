#pragma once

#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace tarnel {

namespace chat {
class ChatEvents;
}
namespace chatstore {
class Context;
}

// The desktop notifications of live chat messages: which message is announced, what its notification
// says, and what the user's answer does (open the conversation; send the typed reply into it, as an answer
// to the announced message).
class ChatNotifications : public QObject
{
    Q_OBJECT

public:
    static inline const QString kCategory = QStringLiteral("allreply.action");
    static inline const QString kReplyAction = QStringLiteral("reply.action");
    static inline const QString kMessageSound = DesktopNotifications::kMessageSoundName;

    enum class Decision { NotAMessage, UserInConversation, SentByUser, SwitchedOff, Announce };

    // applicationActive: the program has the focus; openConversation: the conversation the chat room
    // shows (none); localContact: the chat engine's own contact (none while chat is not running).
    static Decision decide(const chatstore::QVMessagePtr &message, bool applicationActive,
                           const chatstore::QVConversation *openConversation, const chatstore::QVContact *localContact);
    // The notification of a message; none when the message has no conversation.
    static std::optional<DesktopNotification> notificationFor(const chatstore::QVMessage &message);

    // What the answers need of the screens and the chat engine; each may be left empty.
    struct Hooks {
        std::function<bool()> applicationActive; // empty: the application's state
        std::function<chatstore::QVConversationPtr()> openConversation;
        std::function<chatstore::QVContactPtr()> localContact;
        std::function<chatstore::Context *()> mainContext;
        // Bring the main window forward (the user answered a notification), with the desktop's activation token.
        std::function<void(const QString &activationToken)> bringForward;
        // Select the Chat row, show the Chat pane and the conversation in it.
        std::function<void(const chatstore::QVConversationPtr &)> showConversation;
        // The same, scrolled to the message the notification was about; used instead of showConversation when set.
        std::function<void(const chatstore::QVConversationPtr &, const chatstore::QVMessagePtr &)> showMessage;
        // Send the typed reply into the conversation, answering the message with that uid. Empty: through a
        // chat room manager of the conversation.
        std::function<void(const chatstore::QVConversationPtr &, const QString &text, const QString &replyToUid)>
            sendReply;
    };

    explicit ChatNotifications(DesktopNotifications *notifications, QObject *parent = nullptr);
    ~ChatNotifications() override;

    void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
    // Stops announcing (sign-out); answers that still come are ignored.
    void stop();

    // A live message was parsed (the object of "…message.through.socket.parsed").
    void messageParsed(const QVariant &object);
    void respond(const NotificationResponse &response);

private:
    QPointer<DesktopNotifications> m_notifications;
    Hooks m_hooks;
    bool m_stopped = false;
    QPointer<chat::ChatEvents> m_chatEvents;
};

} // namespace tarnel
