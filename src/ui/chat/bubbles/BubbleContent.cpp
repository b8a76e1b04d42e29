/*
 * Turns a stored message into the plain BubbleContent a bubble draws, and provides the helpers
 * that content relies on: delivery state, sender-name colour, size, clip-length and file-type
 * texts, and the preview of a quoted message. BubbleContent::of reads the message, its
 * conversation, its quoted message and its attachment once. It keeps file paths only for files
 * that already exist, so painting later needs no store access. Texts too long for a row are read
 * whole later by readWholeText, which runs the read on the thread pool and hands the result back
 * on the main thread. clipSecondsOfFile reads the disk.
 */
#include "ui/chat/bubbles/BubbleContent.h"

#include "account/QVUtilities.h"
#include "chat/MessageStanza.h"
#include "chatstore/Context.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/SqliteStore.h"
#include "foundation/Crypto.h"
#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "ui/chat/bubbles/BubbleText.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/composer/AacFile.h"
#include "ui/common/DateTimeText.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QStringList>

#include <array>
#include <cmath>

namespace tarnel::bubbles {

using namespace chatstore;

// The checks run from the furthest state back, so a message that is both delivered and read
// reports read. An unknown state number, 0 included, counts as still sending.
QVKMessageDeliveryState deliveryStateOf(bool isReadByRemote, bool isDelivered, int state)
{
    if (isReadByRemote)
        return QVKMessageDeliveryState::read;
    if (isDelivered)
        return QVKMessageDeliveryState::delivered;
    if (state == 1)
        return QVKMessageDeliveryState::sent;
    if (state == 2)
        return QVKMessageDeliveryState::failed;
    return QVKMessageDeliveryState::sending;
}

QVKMessageDeliveryState deliveryState(const QVMessage &message)
{
    return deliveryStateOf(message.isReadByRemote().boolValue(), message.isDelivered().boolValue(),
                           message.state().intValue());
}

int nameColorIndex(const QString &userId)
{
    // The digest is read from index 30 on, so only the last two characters of a 32-character
    // hexadecimal digest count, and the loop stops at the first non-digit. With characters 30 and
    // 31 being "9" and "5", value is 95 and the index is 95 % 15 = 5.
    const QString digest = MD5(userId);
    int value = 0;
    for (int i = 30; i < digest.size() && digest.at(i).isDigit(); ++i)
        value = value * 10 + digest.at(i).digitValue();
    return value % kNameColorCount;
}

QColor nameColor(int index, bool darkBackground)
{
    // Blue, red, pink, grey, teal, green, brown, orange, yellow, purple as adaptive colours (light, dark), then
    // fixed green, brown, magenta, orange and purple.
    static const std::array<std::pair<QRgb, QRgb>, kNameColorCount> colours{{
        {0xff007aff, 0xff0a84ff},
        {0xffff3b30, 0xffff453a},
        {0xffff2d55, 0xffff375f},
        {0xff8e8e93, 0xff98989d},
        {0xff30b0c7, 0xff40c8e0},
        {0xff34c759, 0xff30d158},
        {0xffa2845e, 0xffac8e68},
        {0xffff9500, 0xffff9f0a},
        {0xffffcc00, 0xffffd60a},
        {0xffaf52de, 0xffbf5af2},
        {0xff00ff00, 0xff00ff00},
        {0xff996633, 0xff996633},
        {0xffff00ff, 0xffff00ff},
        {0xffff8000, 0xffff8000},
        {0xff800080, 0xff800080},
    }};
    // The index is clamped into the table, so an out-of-range index such as -1 or 99 gets the
    // first or last entry instead of making at() throw.
    const auto &entry = colours.at(std::size_t(std::clamp(index, 0, kNameColorCount - 1)));
    return QColor::fromRgb(darkBackground ? entry.second : entry.first);
}

QString fileSizeText(const NumberValue &bytes)
{
    // A missing size yields "0", unlike an impossible one, which yields an empty string.
    if (!bytes.hasValue())
        return QStringLiteral("0");
    double v = bytes.doubleValue();
    // The sender's number, whatever it is: what is no count of bytes a file can have shows no size at all.
    if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v > kLargestFileSize)
        return QString();
    static const std::array<const char *, 9> units{"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    std::size_t unit = 0;
    // Each step divides by 1024 until the value is below 1024 or the units run out. For example,
    // 3145728 bytes steps twice to 3 and is written "3.0 MB".
    while (v >= 1024 && unit < units.size() - 1) {
        v /= 1024;
        ++unit;
    }
    // The value is rounded to hundredths, printed with two decimals, and one trailing zero is
    // dropped. So 2560 bytes gives "2.5 kB" and 1280 bytes gives "1.25 kB".
    v = std::round(v * 100) / 100;
    QString number = QString::number(v, 'f', 2);
    if (number.endsWith(QLatin1Char('0')))
        number.chop(1);
    return number + QLatin1Char(' ') + QLatin1String(units.at(unit)) + QLatin1Char('B');
}

QString clipLengthText(qint64 seconds)
{
    // Negative lengths show as 00:00. 3725 seconds gives 62 minutes, wrapped to 2, and 5 seconds:
    // "02:05".
    seconds = std::max<qint64>(seconds, 0);
    return QStringLiteral("%1:%2")
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString clipDurationLabel(std::optional<qint64> seconds)
{
    // The elapsed part is always 00:00 here; while a clip plays, the delegate shows its own
    // position text in place of this label.
    return QStringLiteral("00:00/") + (seconds ? clipLengthText(*seconds) : QStringLiteral("00:00"));
}

std::optional<qint64> clipSecondsOfFile(const QString &path)
{
    QFile file(path);
    // An empty path, or a file that cannot be opened, gives no length.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray head = file.read(12);
    // A file that does not start with a 12-byte RIFF header naming WAVE is handed by path to
    // audioFileMilliseconds, so this handle is closed first. Its milliseconds are truncated to
    // whole seconds.
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "WAVE") {
        file.close();
        const std::optional<qint64> ms = audioFileMilliseconds(path);
        return ms ? std::optional<qint64>(*ms / 1000) : std::nullopt;
    }
    // Reads the four bytes at `at` as an unsigned little-endian number, the byte order RIFF uses.
    auto le32 = [](const QByteArray &b, int at) {
        return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16
            | quint32(quint8(b[at + 3])) << 24;
    };
    quint32 byteRate = 0;
    // Walk the chunks: "fmt " gives the byte rate, "data" the length of the samples.
    for (int chunks = 0; chunks < 64; ++chunks) {
        const QByteArray header = file.read(8);
        if (header.size() < 8)
            return std::nullopt;
        // The size counts only the chunk body, not its 8-byte header. An odd size is followed by
        // one pad byte, hence the size % 2 in each skip.
        const quint32 size = le32(header, 4);
        if (header.startsWith("fmt ")) {
            // Only the 16 bytes read here count; the rest is skipped, never read into memory (a received
            // header may claim a chunk of 4 GB).
            const QByteArray fmt = file.read(std::min<quint32>(size, 16));
            // A fmt chunk shorter than 16 bytes ends the walk here, which also keeps size - 16
            // below from wrapping around.
            if (fmt.size() < 16)
                return std::nullopt;
            // In the fmt body, the byte rate sits at offset 8.
            byteRate = le32(fmt, 8);
            if (!file.seek(file.pos() + (size - 16) + size % 2))
                return std::nullopt;
        } else if (header.startsWith("data")) {
            // A data chunk that comes before any fmt chunk, or a byte rate of zero, gives no
            // length rather than a division by zero.
            if (byteRate == 0)
                return std::nullopt;
            // Whole seconds, rounded down: 441000 bytes at 88200 bytes a second give 5.
            return qint64(size / byteRate);
        } else if (!file.seek(file.pos() + size + size % 2)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

QString fileTypeImageName(const QString &localFilePath)
{
    // Only the suffix after the last dot counts; an empty path is passed on as an empty extension.
    const QString extension = localFilePath.isEmpty() ? QString() : QFileInfo(localFilePath).suffix();
    switch (QVUtilities::fileTypeForExtension(extension)) {
    case QVFileTypePDF: return QStringLiteral("file_cell_icon_pdf");
    case QVFileTypeAudio: return QStringLiteral("file_cell_icon_audio");
    case QVFileTypeVideo: return QStringLiteral("file_cell_icon_video");
    case QVFileTypeText: return QStringLiteral("file_cell_icon_text");
    default: return QStringLiteral("file_cell_icon_binary");
    }
}

bool BubbleContent::allowsToolbar() const
{
    if (kind == BubbleKind::system)
        return false;
    // Incoming messages show no status, so they always allow the toolbar. Own messages allow it
    // only once they are sent, delivered or read.
    return !showsStatus || (delivery != QVKMessageDeliveryState::failed && delivery != QVKMessageDeliveryState::sending);
}

QString BubbleContent::statusText() const
{
    if (!showsStatus)
        return QString();
    switch (delivery) {
    case QVKMessageDeliveryState::read: return chatText(QStringLiteral("com.corvanta.chat.message.state.read"));
    case QVKMessageDeliveryState::delivered: return chatText(QStringLiteral("com.corvanta.chat.message.state.delivered"));
    case QVKMessageDeliveryState::sent: return chatText(QStringLiteral("com.corvanta.chat.message.state.sent"));
    default: return QString();
    }
}

QString BubbleContent::accessibleText() const
{
    // A quoted message is said by its start only: the reader has the whole in its own bubble.
    constexpr int kQuotedChars = 200;
    // Quoted and body texts go through shownText, so what is spoken is the same start a bubble
    // draws, capped at kQuotedChars for a quote.
    const auto said = [](const QString &text, int maxChars) { return shownText(text, maxChars).text; };
    QStringList parts;
    if (showsSender && !senderName.isEmpty())
        parts << senderName;
    if (forwarded)
        parts << chatText(QStringLiteral("com.corvanta.chat.bubble.forwarded"));
    // A reply without a name is the "preview unavailable" case set by of(), so it is spoken
    // without an author.
    if (hasReply && replyName.isEmpty())
        parts << chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.replyToUnnamed"))
                     .arg(said(replyText, kQuotedChars));
    else if (hasReply)
        parts << chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.replyTo"))
                     .arg(replyName, said(replyText, kQuotedChars));
    switch (kind) {
    case BubbleKind::image:
        parts << chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.picture")).arg(fileName);
        break;
    case BubbleKind::file:
        // An attachment whose size was unknown or impossible has an empty sizeText and is spoken
        // by name only.
        parts << (sizeText.isEmpty()
                      ? chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.fileWithoutSize")).arg(fileName)
                      : chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.file")).arg(fileName, sizeText));
        break;
    case BubbleKind::clip: parts << chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.clip")); break;
    case BubbleKind::location: parts << chatText(QStringLiteral("com.corvanta.chat.room.location")); break;
    case BubbleKind::text:
    case BubbleKind::system: break;
    }
    if (const QString shown = said(text, kShownTextChars).trimmed(); !shown.isEmpty())
        parts << shown;
    // The status text follows the time directly, just as the footer draws them.
    if (time.isValid())
        parts << timeShown() + statusText();
    // Failed and sending have no status text, so each is spoken as a part of its own.
    if (showsStatus && delivery == QVKMessageDeliveryState::failed)
        parts << chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.failed"));
    else if (showsStatus && delivery == QVKMessageDeliveryState::sending)
        parts << chatText(QStringLiteral("com.corvanta.chat.bubble.accessible.sending"));
    return parts.join(QStringLiteral(", "));
}

static QString existingFile(const QString &path)
{
    // A path is kept only if a file exists there now. Otherwise the empty string leads the painter
    // to show a placeholder or a download button.
    return !path.isEmpty() && QFileInfo::exists(path) ? path : QString();
}

ReplyPreview replyPreviewOf(const QVMessage &replied, const QString &localUserId)
{
    ReplyPreview p;
    // An incoming message whose sender contact is unknown keeps an empty name and user id.
    if (replied.isIncoming().boolValue()) {
        if (const QVContactPtr sender = replied.senderContact()) {
            p.name = sender->displayName();
            p.userId = sender->userId();
        }
    } else {
        p.name = QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("You"));
        p.userId = localUserId;
    }
    // A system message keeps its author but gets no text, which makes BubbleContent::of drop the
    // quote panel.
    if (dynamic_cast<const QVSystemMessage *>(&replied))
        return p;
    switch (replied.dataType()) {
    // The start of a very long text as fetched (a quote shows one line of it).
    case MessageDataType::Text: p.text = replied.loadedText(); break;
    case MessageDataType::Image:
    case MessageDataType::File:
        // A message of these kinds without an attachment gets no text either, so it shows no quote
        // panel.
        if (const QVAttachmentPtr a = replied.attachment()) {
            const QString stored = a->fileName();
            if (!stored.isEmpty())
                p.text = Paths::safeFileName(stored, QStringLiteral("Unknown"));
            // Built without making the message's folders: a quote never writes to the disk.
            if (a->hasThumbnail().boolValue())
                p.picturePath = existingFile(QVAttachment::thumbnailFilePath(replied.uid(), stored));
            // The picture is chosen in this order: the stored thumbnail, then the file itself when
            // its MIME type is an image, then a file-type picture named from the extension, which
            // needs no file on disk.
            if (p.picturePath.isEmpty() && a->mimeType().startsWith(QLatin1String("image/")))
                p.picturePath = existingFile(QVAttachment::attachmentFilePath(replied.uid(), stored));
            if (p.picturePath.isEmpty())
                p.typeImageName = fileTypeImageName(QVAttachment::attachmentFilePath(replied.uid(), stored));
        }
        break;
    case MessageDataType::AudioClip:
        p.text = QVXLocalizationDefs::LocalizedStringInMessage(QStringLiteral("com.corvanta.message-audio-clip"));
        break;
    case MessageDataType::Location:
        p.text = QStringLiteral("\U0001F4CD")
            + QVXLocalizationDefs::LocalizedStringInMessage(
                     QStringLiteral("com.corvanta.zelvo.chat-room.attachment.location"));
        break;
    // Unknown kinds leave the text empty, so they show no quote panel.
    default: break;
    }
    return p;
}

void readWholeText(const StoredText &where, QObject *receiver, std::function<void(const QString &)> done)
{
    // The guard is a QPointer taken on the calling thread and checked only back on the main
    // thread. A receiver destroyed while the read runs is therefore never called.
    QPointer<QObject> guard(receiver);
    runOnThreadPool([where, guard, done = std::move(done)] {
        QString text;
        // The store is held weakly; if it is gone by the time the read runs, done still runs, with
        // an empty text.
        if (const auto store = where.store.lock()) {
            const chatstore::Value value = store->readStoredValue(where.message, chatstore::MessageCol::text);
            // Any stored value that is not a string also gives an empty text.
            if (const auto *stored = std::get_if<QString>(&value))
                text = *stored;
        }
        runOnMainThread([guard, done, text] {
            if (guard)
                done(text);
        });
    });
}

QString BubbleContent::timeTextOf(const QDateTime &time)
{
    // An invalid time gives a null string. A valid one is converted to local time before only its
    // time of day is formatted.
    return time.isValid() ? QLocale().toString(time.toLocalTime().time(), shortTimeFormat()) : QString();
}

BubbleContent BubbleContent::of(const QVMessage &message)
{
    BubbleContent c;
    c.uid = message.uid();
    // Other kinds take their number straight from dataType, which must match BubbleKind's values
    // 0, 1, 3, 4 and 5. System messages are recognised by their class instead.
    c.kind = dynamic_cast<const QVSystemMessage *>(&message) ? BubbleKind::system : BubbleKind(message.dataType());
    c.incoming = message.isIncoming().boolValue();
    // As fetched: the start of a very long text, so that loading the row never reads the whole of it.
    bool whole = true;
    // loadedText clears whole when the row holds only the start of the text. The store and object
    // id kept in wholeText let showWholeText read the rest later. A message outside any context
    // keeps only the start.
    c.text = message.loadedText(&whole);
    if (!whole)
        if (const chatstore::Context *context = message.managedObjectContext())
            c.wholeText = StoredText{context->store(), message.objectID()};
    c.time = message.time();
    c.timeText = timeTextOf(c.time);
    c.forwarded = message.isForwarded().boolValue();
    const QVConversationPtr conversation = message.inConversation();
    if (c.incoming) {
        const QVContactPtr sender = message.senderContact();
        // Only incoming messages in a group conversation with a known sender get the sender line
        // and its palette index.
        if (sender && std::dynamic_pointer_cast<QVGroupConversation>(conversation)) {
            c.showsSender = true;
            c.senderName = sender->displayName();
            c.senderUserId = sender->userId();
            c.senderColor = nameColorIndex(c.senderUserId);
        }
    } else {
        // Own messages always show their status; incoming ones never do.
        c.showsStatus = true;
        c.delivery = deliveryState(message);
    }
    if (!message.replyTo().isEmpty() && conversation) {
        const QVContactPtr local = conversation->localContact();
        // The quoted message is looked up by uid in the same context, relative to the
        // conversation's local contact.
        const auto replied = QVMessage::messageWithUid(message.replyTo(), local.get(), message.managedObjectContext());
        if (replied) {
            // Without a local contact, the user id for "You" is empty, which paints the name in
            // the plain text colour.
            const ReplyPreview preview = replyPreviewOf(*replied, local ? local->userId() : QString());
            // A quote of a kind without a line (a system line) shows no panel at all.
            if (!preview.text.isEmpty()) {
                c.hasReply = true;
                c.replyUid = replied->uid();
                c.replyText = preview.text;
                c.replyName = preview.name;
                c.replyUserId = preview.userId;
                c.replyPicturePath = preview.picturePath;
                c.replyTypeImageName = preview.typeImageName;
            }
        } else {
            // Answered before it reached this store (or deleted since): said so, in place of a quote.
            c.hasReply = true;
            c.replyText = chatText(QStringLiteral("com.corvanta.chat.message.preview.unavailable"));
        }
    }
    if (const QVAttachmentPtr attachment = message.attachment()) {
        c.hasAttachment = true;
        const QString stored = attachment->fileName();
        // Shown as the name the file has on disk: no bidi overrides ("\u202Egnp.sh" is a ".sh"), no "../"; a file
        // that came without a name shows as the gallery shows it, never as a size alone.
        c.fileName = Paths::safeFileName(stored, QStringLiteral("Unknown"));
        // The paths are built without making the message's folders: loading a row never writes to the disk.
        const QString local = QVAttachment::attachmentFilePath(c.uid, stored);
        // filePath stays empty until the file is on disk; downloaded() and picturePath() both read
        // it.
        c.filePath = existingFile(local);
        // A thumbnail is looked for only when a picture's file is not on disk, since picturePath
        // prefers the file.
        if (c.kind == BubbleKind::image && c.filePath.isEmpty())
            c.thumbnailPath = existingFile(QVAttachment::thumbnailFilePath(c.uid, stored));
        c.sizeText = fileSizeText(attachment->fileSize());
        c.typeImageName = fileTypeImageName(local);
        // Durations are stored in milliseconds, and negative ones are dropped. For example, 61500
        // ms gives 61 seconds.
        if (const NumberValue ms = attachment->duration(); ms.hasValue() && ms.integerValue() >= 0)
            c.clipSeconds = ms.integerValue() / 1000;
        // Senders put the file's name in the body of a file message; the bubble shows it once, in its file row.
        if (c.text == stored)
            c.text.clear();
    }
    // Both coordinates must be present. A place that fails isPlaceOnEarth keeps no coordinates.
    if (message.latitude().hasValue() && message.longitude().hasValue()) {
        const double latitude = message.latitude().doubleValue();
        const double longitude = message.longitude().doubleValue();
        if (chat::isPlaceOnEarth(latitude, longitude)) {
            c.latitude = latitude;
            c.longitude = longitude;
        } else if (c.kind == BubbleKind::location) {
            // Stored before such places were refused: shown as the text it carries.
            c.kind = BubbleKind::text;
        }
    }
    // The location's stock body text is cleared, so only a real caption shows under the map. This
    // runs after the demotion above, so a demoted message keeps its text.
    if (c.kind == BubbleKind::location && c.text == QVMessage::locationBodyText())
        c.text.clear();
    return c;
}

} // namespace tarnel::bubbles
