#pragma once

#include "chat/ImageHelpers.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/StoreTypes.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace tarnel::chat {

// A coordinate in degrees, as a location message carries it.
struct ChatLocation {
    double latitude = 0;
    double longitude = 0;
};

// What the user sends from one conversation. Every outgoing message is first created as a row on the
// store's background (child) context, handed to the main context by its object id and only then sent
// through the chat manager: to the group's room (type 1) or to the remote contact (type 0). The manager
// keeps its conversation for its whole life; the chat room screen makes a new one per conversation.
//
// Main thread only. Managed objects never cross contexts: only object ids and uids do. The chat manager
// must be running (its local contact and store); otherwise nothing is created.
class QVKChatRoomManager
{
public:
    explicit QVKChatRoomManager(chatstore::QVConversationPtr conversation);

    chatstore::QVConversationPtr conversation() const { return m_conversation; }

    // The chat room's send action. Without attachment URLs the text (not trimmed) goes as a text message
    // answering replyTo, and an empty text sends nothing. With URLs no text message goes: each URL, in order,
    // becomes one attachment message carrying the whole text and the answered message. A file named exactly
    // "jpg", "jpeg" or "png" (upper case does not count) that loads as an image is sent re-encoded as an
    // image with a 200 x 200 thumbnail; anything else is sent as a file, its bytes unchanged. The files are
    // written to the attachment's local files and uploaded; the chat manager sends the message when the
    // upload succeeds. A file that cannot be read stores nothing; one whose local file cannot be written
    // leaves its message failed, for the user to retry.
    //
    // The files are opened here (one removed right after, like a pasted picture the composer lets go, is still
    // read) but read, decoded and written on Qt's thread pool; their messages are stored afterwards on the
    // main thread. The sends of one conversation keep the order they were made in (a text after a file goes
    // after it) and go on when this object is gone (the room closed); none is stored once the chat manager
    // has stopped.
    void sendMessage(const QString &text, const QList<QUrl> &attachmentURLs, const chatstore::QVMessage *replyTo);

    // A text or location message (a location without text stores no text: kind 4), optionally answering
    // the message with uid replyTo, created and then sent. Nothing happens without a running chat manager.
    void sendMessage(const std::optional<QString> &text, const std::optional<ChatLocation> &location,
                     const QString &replyTo, bool isForwarded);

    // The same message created but not sent. The completion gets the new message's object id (null when
    // none was made) on the background context's queue, or at once on the calling thread when the chat
    // manager is not running; it must move to the main context itself.
    using CreateCompletion = std::function<void(chatstore::ObjectId)>;
    void createMessage(const std::optional<QString> &text, const std::optional<ChatLocation> &location,
                       const QString &replyTo, bool isForwarded, CreateCompletion completion);

    // Sends a stored message (of the main context) again into this conversation, marked as forwarded, with
    // its text and never as a reply: a location with its coordinate, an image or file from its local file as a
    // new attachment message (uploaded first, like a picked file). A message with neither attachment nor
    // location sends nothing (text forwards go through sendMessage), and neither does an attachment whose
    // file is not on this machine (never downloaded) or an image that does not load as JPEG or PNG. A file over
    // the platform's upload limit (when the chat init reply stated one) is refused before anything is stored,
    // with the composer's "too large" text in `refusal`. False when nothing goes out for a reason known here.
    bool forwardMessage(const chatstore::QVMessage *message, QString *refusal = nullptr);

    // Sends a stored message (of the main context) over the chat connection, first or again: the stanza's
    // id is the message's uid, and its later state changes are the chat manager's. Nothing is sent when
    // no address results for the conversation's room or remote contact.
    void sendStoredMessage(const chatstore::QVMessage *message) const;

private:
    // One attachment message from the file at path: an image (re-encoded as imageType, PNG when none) when
    // imageType is given and it decodes, else the file's bytes; imageOnly sends nothing for a file that does
    // not decode (a forwarded picture).
    void sendAttachment(const QString &path, std::optional<ImageFileType> imageType, bool imageOnly,
                        const QString &fileName, bool isForwarded, const QString &text, const QString &replyTo);
    static void sendStoredMessage(const chatstore::QVMessage *message, const chatstore::QVConversation &conversation);

    chatstore::QVConversationPtr m_conversation;
};

} // namespace tarnel::chat
