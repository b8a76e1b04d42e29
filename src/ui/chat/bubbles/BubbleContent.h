#pragma once

#include "chatstore/StoreTypes.h"

#include <QColor>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace tarnel {

namespace chatstore {
class QVMessage;
class SqliteStore;
}

namespace bubbles {

// The role under which a message list answers a row's BubbleContent (its models add it; the delegate reads it).
inline constexpr int kBubbleContentRole = Qt::UserRole + 100;

enum class BubbleKind { text = 0, image = 1, clip = 3, location = 4, file = 5, system = 100 };

// The delivery state of an own message, first match wins: read by the remote side, delivered, state 1 sent,
// state 2 failed, anything else still sending.
enum class QVKMessageDeliveryState { read = 0, delivered = 1, sent = 2, failed = 3, sending = 4 };
QVKMessageDeliveryState deliveryStateOf(bool isReadByRemote, bool isDelivered, int state);
QVKMessageDeliveryState deliveryState(const chatstore::QVMessage &message);

// The sender-name palette: 15 colours, the first ten adaptive (a lighter variant on a dark background).
inline constexpr int kNameColorCount = 15;
// The palette index of a user id: the MD5 digest's last two hexadecimal characters read as a decimal number
// (digits only: "42" is 42, "7c" is 7, "c7" is 0), modulo 15. It depends on the user id alone, so a sender
// keeps the colour across runs and display-name changes.
int nameColorIndex(const QString &userId);
QColor nameColor(int index, bool darkBackground);

// The size text of an attachment: bytes divided by 1024 while at least 1024 (B, kB, MB ... PB), rounded to two
// decimals, at least one decimal written: "500.0 B", "1.5 kB", "117.74 MB". No size: "0". A number that is no
// size a file can have (negative, not whole, not finite, above kLargestFileSize) shows none: "".
inline constexpr double kLargestFileSize = 9007199254740992.0; // 2^53 bytes (8 PB): every byte count below is exact
QString fileSizeText(const chatstore::NumberValue &bytes);
// A clip length as "mm:ss" from whole seconds; minutes wrap at 60 (no hour field).
QString clipLengthText(qint64 seconds);
// What a voice-clip bubble shows before playing: "00:00/" and the length ("00:00" when unknown).
QString clipDurationLabel(std::optional<qint64> seconds);
// The length of a clip file in whole seconds, read from its header (RIFF/WAVE, and through FFmpeg the MPEG-4
// audio of our own clips and other containers); nullopt when the file cannot be read or is of no kind known
// here. Reads the disk: never on the main thread.
std::optional<qint64> clipSecondsOfFile(const QString &path);

// The file-type picture of an attachment by its local file's extension: "file_cell_icon_pdf", "…_audio",
// "…_video", "…_text", else (also without a path or extension) "file_cell_icon_binary".
QString fileTypeImageName(const QString &localFilePath);

// What a quote of a message shows, the same in a bubble's quoted panel and in the composer's reply panel: who
// wrote it ("You" for the user's own), a line by its kind (its text; a picture's or file's name; the clip and
// place texts of the message strings), and a picture: the thumbnail (or the picture itself) when on disk, else
// the file-type picture of an attachment. A system line, or a message of an unknown kind, has no text.
struct ReplyPreview {
    QString name;
    QString userId; // the author's user id (the user's own for "You"), for the name colour and avatar
    QString text;
    QString picturePath;
    QString typeImageName; // a file's type picture when there is no picture on disk
};
// `localUserId`: the user's own id (the author of outgoing messages).
ReplyPreview replyPreviewOf(const chatstore::QVMessage &replied, const QString &localUserId);

// Where the whole of a message text lies whose row holds only its start (BubbleContent::wholeText).
struct StoredText {
    std::weak_ptr<chatstore::SqliteStore> store;
    chatstore::ObjectId message;
    bool operator==(const StoredText &other) const
    {
        return message == other.message && !store.owner_before(other.store) && !other.store.owner_before(store);
    }
};
// Reads the whole text of such a message off the main thread and hands it to `done` on the main thread (not at
// all when `receiver` is gone by then); an empty text when it can no longer be read.
void readWholeText(const StoredText &where, QObject *receiver, std::function<void(const QString &)> done);

// Everything one bubble draws, read from the store once when its row is loaded or changed (never while
// painting). Compared as a whole, so a row changes exactly when something it draws changed.
struct BubbleContent {
    QString uid;
    BubbleKind kind = BubbleKind::text;
    bool incoming = false;
    // The message text; of a very long one only the start its row was fetched with (still more than a bubble
    // shows), and wholeText says where the whole is.
    QString text;
    std::optional<StoredText> wholeText;
    QDateTime time;
    // The time as the bubble shows it (local time, the locale's short format), worked out once when the row is
    // read: every measure and paint of a bubble shows it, and each local-time conversion asks the system's
    // time zone again. Null in a content made by hand: timeShown() works it out.
    QString timeText;
    // The sender line: incoming messages of a group with a known sender only.
    bool showsSender = false;
    QString senderName;
    QString senderUserId;
    int senderColor = 0;
    // Own messages only.
    bool showsStatus = false;
    QVKMessageDeliveryState delivery = QVKMessageDeliveryState::sending;
    bool forwarded = false;
    // The quoted message: its preview when stored and of a kind with a text, the "preview unavailable" line
    // (no name, picture or avatar) when not stored.
    bool hasReply = false;
    QString replyUid;
    QString replyText;
    QString replyName;
    QString replyUserId;
    QString replyPicturePath;
    QString replyTypeImageName;
    // The attachment: its file when on disk, its thumbnail when on disk, its name, size text and type picture.
    bool hasAttachment = false;
    QString filePath;
    QString thumbnailPath;
    QString fileName;
    QString sizeText;
    QString typeImageName;
    // A voice clip's length as stored with its attachment, in whole seconds (none until it was measured).
    std::optional<qint64> clipSeconds;
    std::optional<double> latitude;
    std::optional<double> longitude;

    // The file a picture bubble shows: the attachment when on disk, else its thumbnail, else none.
    QString picturePath() const { return filePath.isEmpty() ? thumbnailPath : filePath; }
    bool downloaded() const { return !filePath.isEmpty(); }
    // The hover toolbar never shows over a failed or still-sending own message, nor over a system line.
    bool allowsToolbar() const;
    // The status text after the time ("" for failed, sending and incoming messages).
    QString statusText() const;
    // What a screen reader says of the bubble, in the order it is drawn: the sender line, "Forwarded", the quoted
    // message, the text (the part a bubble shows) or the attachment's kind and name, the time and the delivery
    // state. Built from these fields alone, so cheap enough to answer on each request.
    QString accessibleText() const;

    // The time as shown: timeText, or worked out from time when the content has none.
    QString timeShown() const { return timeText.isNull() ? timeTextOf(time) : timeText; }
    static QString timeTextOf(const QDateTime &time);

    static BubbleContent of(const chatstore::QVMessage &message);

    bool operator==(const BubbleContent &) const = default;
};

} // namespace bubbles
} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::bubbles::BubbleContent)
