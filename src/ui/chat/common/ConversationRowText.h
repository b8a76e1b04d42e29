#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"

#include <QString>

#include <functional>

namespace tarnel::chatlist {

// A text with the part a search found in it, as a row shows it (the match bold, the rest plain).
struct HighlightedText {
    QString text;
    int matchStart = -1; // -1: nothing to mark, the text shows plain
    int matchLength = 0;
    friend bool operator==(const HighlightedText &, const HighlightedText &) = default;
};

// `text` with the first occurrence of `search` marked (letter case and character width ignored). A match
// that starts after `lead` characters loses the text before (start - lead) and gets "..." in front, so
// `lead` characters stay before it. A text that does not contain the search text (a one-to-one name shown
// from the phonebook while the search compared the contact's own name) shows whole and plain.
HighlightedText highlighted(const QString &text, const QString &search, int lead);

// A text as one line of a row shows it: every line or paragraph break (and a tab) a blank, so the positions of
// its characters stay those of the text; of a text longer than kPreviewChars, the first kPreviewChars (short of
// a character's second half) and "…".
QString oneLine(const QString &text);

// The lead of a name in the list's search results, and of a found message's text.
inline constexpr int kNameHighlightLead = 10;
inline constexpr int kMessageHighlightLead = 20;

// What the unread bubble says: nothing for 0 (no bubble), else the count in full digits (250 stays 250).
QString unreadBubbleText(qint64 count);

// The row's time: the last message's time as "dd/MM/yy HH:mm" in the local time zone (today's messages too),
// with the delivery mark of the user's own message right after it; empty without a last message or time.
QString rowTimeText(const chatstore::QVMessage *lastMessage, bool withDeliveryMark = true);
// The mark of an own message: read, else delivered, else sent (state 1), else none; none for an incoming one.
QString deliveryMark(const chatstore::QVMessage &message);

// The row's preview: the unsent draft ("✏️ Draft: …") when there is one, even when the last message is
// newer; else the last message as the list previews it; a single blank without either.
QString rowPreviewText(const chatstore::QVConversation &conversation);
// The same with the conversation's last message given (as lastMessageForList answers it). Of a long message
// text only the start shows: at most kPreviewChars characters, then "…".
QString rowPreviewText(const chatstore::QVConversation &conversation, const chatstore::QVMessage *lastMessage);
inline constexpr int kPreviewChars = 1000;

// The conversation's last message for a list row: a text longer than the store's bound is read only in part
// (chatstore::FetchRequest::boundedTextColumns), so listing conversations never reads a whole quarter-megabyte
// message on the main thread. Null without one.
chatstore::QVMessagePtr lastMessageForList(const chatstore::QVConversation &conversation);

// What the conversation's detailText says (its last message previewed, no sender's name), from the start of
// `lastMessage` as lastMessageForList answers it: at most kPreviewChars characters of a long text, then "…".
// Empty without a last message.
QString lastMessageDetailText(const chatstore::QVMessage *lastMessage);

// The name a row shows: a group's room name, else its group id; a person's phonebook name (`phonebookName`
// of the remote user id; may be empty), else the contact's nickname, else the user id, else "No name".
QString rowName(const chatstore::QVConversation &conversation,
                const std::function<QString(const QString &userId)> &phonebookName);

// The name the list's search compares: a group's room name, a person's display name; empty (never found)
// for a conversation without either.
QString searchName(const chatstore::QVConversation &conversation);

} // namespace tarnel::chatlist
