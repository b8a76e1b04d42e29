#pragma once

#include <QString>

namespace tarnel::net {

// How much a peer may make the program hold in memory at once. A REST reply read into memory (not one written
// to a file) and a panel-server message beyond its limit are refused: the request fails, the message closes
// its connection. Settings of the standard store, in bytes; a missing or non-positive value reads as the
// default, which is well above the largest real reply (a phonebook of 20,000 records is about 8 MB).
extern const QString kLargestRestReplyKey;    // "largest REST reply"
extern const QString kLargestPanelMessageKey; // "largest panel message"
inline constexpr qint64 kLargestRestReplyDefault = 32 * 1024 * 1024;
inline constexpr qint64 kLargestPanelMessageDefault = 16 * 1024 * 1024;

// A reply that lists the whole account (the chat start reply: every group the user is in, each with every
// member, about 60 bytes a member) grows with the account, not with one list: an account in 205 groups, five
// of them of 40,000 members, sends 37 MB. A request that reads such a reply may hold this much, enough for an
// account in 200 groups of 40,000 members each (about 480 MB); its own setting, "largest account reply", is
// never below the REST reply limit.
extern const QString kLargestAccountReplyKey; // "largest account reply"
inline constexpr qint64 kLargestAccountReplyDefault = 512 * 1024 * 1024;

// The most of a download's body held in memory at once: the network thread stops reading from the socket
// while this much waits for the main thread to write it to its file.
inline constexpr qint64 kDownloadBufferBytes = 1024 * 1024;

qint64 largestRestReply();
qint64 largestAccountReply();
qint64 largestPanelMessage();

} // namespace tarnel::net
