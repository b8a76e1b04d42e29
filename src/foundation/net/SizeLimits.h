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

// The most of a download's body held in memory at once: the network thread stops reading from the socket
// while this much waits for the main thread to write it to its file.
inline constexpr qint64 kDownloadBufferBytes = 1024 * 1024;

qint64 largestRestReply();
qint64 largestPanelMessage();

} // namespace tarnel::net
