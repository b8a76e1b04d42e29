/*
 * Plays voice clips and carries out the actions on a message's attachment. VoiceClipPlayback keeps
 * at most one ClipPlayer, made by a replaceable factory, and a one-second timer that reports the
 * clip's position as text until the clip finishes or is stopped. MessageActions tracks attachments
 * by message uid in sets: downloads it started, opens and exports waiting for a download, and size
 * refusals from the platform. Store download events come back through transferEnded, which drops
 * the waiting entry and then opens or exports the file, or reports the refusal or failure. Most
 * steps end quietly when the Sources callback they need is unset.
 */
#include "ui/chat/gallery/MessageActions.h"

#include "chat/QVKChatRoomManager.h"
#include "chatstore/Context.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/StoreEvents.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/net/QVXNetworkError.h"

#include <QAudioOutput>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPointer>

namespace tarnel {

using namespace chatstore;

namespace {
const Logger kMessageActionsLog("Chat");
}

namespace {

class QtClipPlayer final : public ClipPlayer
{
public:
    QtClipPlayer()
    {
        m_player.setAudioOutput(&m_output);
        // End of media becomes finished(), which VoiceClipPlayback connects to its stop(), so a
        // clip played to the end unloads itself.
        connect(&m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::EndOfMedia)
                emit finished();
        });
    }
    bool load(const QString &path) override
    {
        // Readability and content type are checked before the player sees the path, so a refused
        // file never reaches the decoder.
        if (!QFileInfo(path).isReadable() || !isPlayableClipFile(path))
            return false;
        m_player.setSource(QUrl::fromLocalFile(path));
        // load() fails when the player already reports an error once the source is set.
        return m_player.error() == QMediaPlayer::NoError;
    }
    void play() override { m_player.play(); }
    void pause() override { m_player.pause(); }
    void stop() override { m_player.stop(); }
    qint64 positionMs() const override { return m_player.position(); }
    qint64 durationMs() const override { return m_player.duration(); }

private:
    QMediaPlayer m_player;
    QAudioOutput m_output;
};

// Example: 125000 ms is 125 s, giving "02:05"; 3725000 ms is 62 min 5 s, which also gives "02:05";
// a negative value is clamped to 0 and gives "00:00".
QString clipClockText(qint64 ms)
{
    // Minutes wrap at 60, as the bubbles' clip lengths do.
    const qint64 seconds = std::max<qint64>(0, ms / 1000);
    return QStringLiteral("%1:%2")
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// This existence test at the attachment's local path is what "on disk" means for every action
// below.
bool attachmentOnDisk(const QVAttachment &attachment) { return QFileInfo::exists(attachment.localFileURL()); }

} // namespace

// ---- Voice clips

bool isPlayableClipFile(const QString &path)
{
    // The media player decodes whatever it is handed (a large picture took hundreds of megabytes and "played").
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchContent);
    // Matching goes by the MIME type detected from content; application/ogg is matched through
    // inheritance, so types derived from it pass too.
    const QString name = type.name();
    return name.startsWith(QLatin1String("audio/")) || name.startsWith(QLatin1String("video/"))
        || type.inherits(QStringLiteral("application/ogg"));
}

std::unique_ptr<ClipPlayer> makeMediaClipPlayer() { return std::make_unique<QtClipPlayer>(); }

VoiceClipPlayback::VoiceClipPlayback(QObject *parent)
    : QObject(parent), m_factory(makeMediaClipPlayer)
{
    // Each tick reports the position only while a clip is loaded; stop() halts the timer.
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        if (m_player)
            emit positionChanged(m_uid, positionText());
    });
}

VoiceClipPlayback::~VoiceClipPlayback() = default;

void VoiceClipPlayback::setPlayerFactory(std::function<std::unique_ptr<ClipPlayer>()> factory)
{
    m_factory = std::move(factory);
}

bool VoiceClipPlayback::play(const QString &uid, const QString &path)
{
    // The same uid resumes the loaded player without reloading its file, and the start time is
    // left as it was.
    if (m_player && uid == m_uid) {
        m_player->play();
        m_paused = false;
        return true;
    }
    if (!QFileInfo::exists(path))
        return false;
    // A fresh player is built and loaded before the current one is touched, so a failed load
    // leaves the current clip untouched.
    std::unique_ptr<ClipPlayer> player = m_factory();
    if (!player || !player->load(path)) {
        kMessageActionsLog.warn("voice clip {} cannot be played", uid.toStdString());
        return false;
    }
    // The clip before ends here: one player, one timer.
    if (m_player) {
        // Disconnecting first keeps the old player's finished() from calling stop() on its
        // replacement.
        m_player->disconnect(this);
        m_player->stop();
    }
    m_player = std::move(player);
    m_uid = uid;
    m_paused = false;
    connect(m_player.get(), &ClipPlayer::finished, this, &VoiceClipPlayback::stop);
    m_player->play();
    // The start time is set only when a clip is loaded, not on resume.
    m_startTime = QDateTime::currentDateTimeUtc();
    m_timer.start();
    emit loadedChanged(m_uid);
    return true;
}

void VoiceClipPlayback::pause(const QString &uid)
{
    // A pause for a clip that is not the loaded one is ignored.
    if (!m_player || uid != m_uid)
        return;
    m_player->pause();
    m_paused = true;
}

void VoiceClipPlayback::stop()
{
    if (!m_player)
        return;
    m_timer.stop();
    m_startTime = QDateTime();
    m_player->disconnect(this);
    m_player->stop();
    // The player may be the sender of the signal that ends it.
    m_player.release()->deleteLater();
    m_uid.clear();
    m_paused = false;
    // The uid is cleared before the signal, so a listener reading loadedUid() sees no clip.
    emit loadedChanged(QString());
}

QString VoiceClipPlayback::positionText() const
{
    if (!m_player)
        return QString();
    // Example: 65 s into a 3 min clip gives "01:05/03:00".
    return clipClockText(m_player->positionMs()) + QLatin1Char('/') + clipClockText(m_player->durationMs());
}

// ---- Actions on messages

MessageActions::MessageActions(QObject *parent) : QObject(parent), m_storeEvents(std::make_unique<StoreEvents>())
{
    // A failed end is left to downloadFailed so transferEnded gets the error; taken from here, the
    // uid would be dropped from m_downloading without the error, and a later downloadFailed for it
    // would be ignored.
    connect(m_storeEvents.get(), &StoreEvents::downloadEnded, this, [this](const QString &uid, bool succeeded) {
        if (succeeded)
            transferEnded(uid, true);
    });
    // A failure comes with its reason.
    connect(m_storeEvents.get(), &StoreEvents::downloadFailed, this,
            [this](const QString &uid, const Error &error) { transferEnded(uid, false, error); });
}

MessageActions::~MessageActions() { m_storeEvents.reset(); }

void MessageActions::setSources(Sources sources) { m_sources = std::move(sources); }

// The message gets the current time and its context is saved before sending; one with an
// attachment re-uploads it, else the injected sender is used, else the conversation's room
// manager.
void MessageActions::resend(const QVMessagePtr &message)
{
    if (!message)
        return;
    // The now source lets the time be fixed from outside; without it the UTC clock is used.
    message->setTime(m_sources.now ? m_sources.now() : QDateTime::currentDateTimeUtc());
    if (Context *context = message->managedObjectContext())
        context->save();
    kMessageActionsLog.info("resend {}", message->uid().toStdString());
    if (const QVAttachmentPtr attachment = message->attachment()) {
        attachment->uploadToServer();
        return;
    }
    if (m_sources.sendStoredMessage) {
        m_sources.sendStoredMessage(message);
        return;
    }
    if (const QVConversationPtr conversation = message->inConversation())
        chat::QVKChatRoomManager(conversation).sendStoredMessage(message.get());
}

bool MessageActions::download(const QVMessagePtr &message)
{
    const QVAttachmentPtr attachment = message ? message->attachment() : nullptr;
    // False, and nothing started, for no attachment, a file already on disk, or a download of this
    // uid already under way.
    if (!attachment || attachmentOnDisk(*attachment) || m_downloading.contains(message->uid()))
        return false;
    if (const auto refused = m_refused.constFind(message->uid()); refused != m_refused.cend()) {
        // The same request would bring the same refusal: told again without asking, and nothing waits for it.
        m_openList.remove(message->uid());
        m_exportList.remove(message->uid());
        emit downloadRefused(message->uid(), refused.value());
        return false;
    }
    // The message is held in m_waiting so transferEnded can still open or export it when the
    // download ends.
    m_downloading.insert(message->uid());
    m_waiting[message->uid()] = message;
    attachment->downloadToDisk();
    return true;
}

void MessageActions::transferEnded(const QString &uid, bool succeeded, const Error &error)
{
    // Ends for an empty uid or for a download not started through download() are ignored, so each
    // started download is handled once.
    if (uid.isEmpty() || !m_downloading.remove(uid))
        return;
    // The message is taken out of m_waiting before any signal, so a handler that calls download()
    // again starts from a clean entry.
    const QVMessagePtr message = m_waiting[uid];
    m_waiting.erase(uid);
    emit downloadEnded(uid, succeeded);
    // Only the too-large network error is remembered; the next download() of this uid answers from
    // m_refused without asking the server.
    if (!succeeded && error.is(QVXNetworkRequestErrorDomain, QVXNetworkErrorDataLengthExceedsMaximum)) {
        // Only the log knew: the user clicked and saw nothing. Said once, with the bound in it; the waiting
        // open or export goes with it.
        m_refused.insert(uid, error.localizedDescription);
        m_openList.remove(uid);
        m_exportList.remove(uid);
        emit downloadRefused(uid, error.localizedDescription);
        return;
    }
    // The open request is dropped whether or not the download succeeded; only a success opens the
    // file, and a failed open is not reported.
    if (m_openList.remove(uid) && succeeded)
        openFile(message);
    if (!m_exportList.remove(uid))
        return;
    // A waiting export either runs now or reports exportFailed.
    if (succeeded)
        exportAttachment(message);
    else
        emit exportFailed(uid);
}

void MessageActions::openFile(const QVMessagePtr &message)
{
    const QVAttachmentPtr attachment = message ? message->attachment() : nullptr;
    // Without openUrl nothing happens at all, not even a download.
    if (!attachment || !m_sources.openUrl)
        return;
    if (!attachmentOnDisk(*attachment)) {
        // Not here yet: it comes first, then opens (once, however often the user asks meanwhile).
        m_openList.insert(message->uid());
        // download() may answer at once from m_refused, which removes this uid from m_openList
        // again.
        if (!m_downloading.contains(message->uid()))
            download(message);
        return;
    }
    const QString path = attachment->localFileURL();
    const QUrl url = QUrl::fromLocalFile(path);
    // A file needing confirmation is never opened when confirmOpen is unset.
    if (!openNeedsConfirmation(path)) {
        m_sources.openUrl(url);
        return;
    }
    if (!m_sources.confirmOpen)
        return;
    // openUrl is captured by value, so the answer uses the function set when the question was
    // asked, not this object.
    m_sources.confirmOpen(QFileInfo(path).fileName(), [open = m_sources.openUrl, url](bool yes) {
        if (yes)
            open(url);
    });
}

void MessageActions::exportAttachment(const QVMessagePtr &message)
{
    const QVAttachmentPtr attachment = message ? message->attachment() : nullptr;
    if (!attachment)
        return;
    if (!attachmentOnDisk(*attachment)) {
        // Once: repeated clicks while it comes wait for the same download and open one dialog.
        if (m_exportList.contains(message->uid()))
            return;
        // download() may answer at once from m_refused, which removes this uid from m_exportList
        // again.
        m_exportList.insert(message->uid());
        if (!m_downloading.contains(message->uid()))
            download(message);
        return;
    }
    if (!m_sources.askSavePath)
        return;
    const QString source = attachment->localFileURL();
    const QString uid = message->uid();
    // Proposed in its reduced form, the form it has on disk: a "/" or "../" in a sender's name moves the dialog.
    const QString name = Paths::safeFileName(attachment->fileName(), QFileInfo(source).fileName());
    // The dialog may answer after this object is gone; the guard drops such an answer.
    QPointer<MessageActions> self(this);
    m_sources.askSavePath(name, [self, source, uid](const QString &path) {
        // An empty path means the dialog was cancelled.
        if (path.isEmpty() || !self)
            return;
        // Copied off the main thread; the copy is not opened: the user opens what was saved when they choose to.
        runFileCopy<CopyEnd>(
            self, 1, [source, path](CopyProgress &progress) { return exportFileTo(source, path, &progress); },
            [self, path, uid](const CopyEnd &end) {
                // Any copy end other than Copied or Failed emits nothing.
                if (end == CopyEnd::Copied)
                    emit self->exported(path);
                else if (end == CopyEnd::Failed)
                    emit self->exportFailed(uid);
            });
    });
}

void MessageActions::showImage(const QVMessagePtr &message)
{
    const QVAttachmentPtr attachment = message ? message->attachment() : nullptr;
    if (!attachment)
        return;
    // Nothing is queued to show the picture once it arrives; another click shows it.
    if (!attachmentOnDisk(*attachment)) {
        kMessageActionsLog.info("picture of {} not on disk, downloading", message->uid().toStdString());
        download(message);
        return;
    }
    // "photo.png" is the proposed name when the attachment's name cannot be used.
    if (m_sources.showImage)
        m_sources.showImage(attachment->localFileURL(),
                            Paths::safeFileName(attachment->fileName(), QStringLiteral("photo.png")));
}

void MessageActions::showMap(const QVMessagePtr &message)
{
    // Both coordinates must be present; a message with only one shows no map.
    if (!message || !message->latitude().hasValue() || !message->longitude().hasValue() || !m_sources.showMap)
        return;
    m_sources.showMap(message->latitude().doubleValue(), message->longitude().doubleValue());
}

} // namespace tarnel
