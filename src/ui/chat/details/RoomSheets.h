#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace tarnel {

struct SessionServices;
class QVKChatRoomPresentAnimator;

// The side sheets the chat room opens over itself: the conversation's details (group or one-to-one) and
// the forward target picker. One sheet at a time; the presenter keeps the returned animator until the sheet
// is dismissed.
namespace roomsheets {

struct DetailsOutcome {
    // The user left the group (the room takes no more input).
    std::function<void(const chatstore::QVConversationPtr &group)> leftGroup;
    // The conversation was cleared and deleted (the room shows nothing).
    std::function<void()> cleared;
};

// The details sheet of the conversation, over `room`; none for no conversation.
QVKChatRoomPresentAnimator *presentDetails(QWidget *room, const chatstore::QVConversationPtr &conversation,
                                           const SessionServices &services, DetailsOutcome outcome);

// The forward target picker for `message`, over `room`; choosing a conversation sends the message there
// as a forward.
QVKChatRoomPresentAnimator *presentForward(QWidget *room, const chatstore::QVMessagePtr &message,
                                           const SessionServices &services);

// The chat layer's forward of a stored message into `target`: a text goes as a new text marked forwarded,
// a picture, file or location as the room manager forwards them. False when nothing could be sent; then
// `refusal` says why when the user can be told (a file over the upload limit).
bool forwardMessage(const chatstore::QVMessage &message, const chatstore::QVConversationPtr &target,
                    QString *refusal = nullptr);

} // namespace roomsheets
} // namespace tarnel
