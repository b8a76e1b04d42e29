#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "foundation/Error.h"
#include "ui/chat/gallery/FileExport.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

namespace tarnel {

namespace chatstore {
class StoreEvents;
}

// What plays a voice clip; the program's plays through Qt Multimedia, tests give their own.
class ClipPlayer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // False when the file cannot be played.
    virtual bool load(const QString &path) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual qint64 positionMs() const = 0;
    virtual qint64 durationMs() const = 0;
signals:
    void finished();
};

// Whether the file's content is of a sound or video kind the media player may be given (by its bytes, not its
// name: a picture named .m4a is refused). A voice clip's file comes from its sender.
bool isPlayableClipFile(const QString &path);
// The player the program plays clips with (Qt Multimedia); it refuses a file that is not sound.
std::unique_ptr<ClipPlayer> makeMediaClipPlayer();

// The room's voice-clip playback: one clip loaded at a time (playing another stops it), with a timer and a
// start time of its own, apart from the recorder's, so playing never touches a recording under way.
class VoiceClipPlayback : public QObject
{
    Q_OBJECT
public:
    explicit VoiceClipPlayback(QObject *parent = nullptr);
    ~VoiceClipPlayback() override;

    // Makes the player for each clip (default: Qt Multimedia's).
    void setPlayerFactory(std::function<std::unique_ptr<ClipPlayer>()> factory);

    // Plays (or resumes) the clip of a message whose file is at `path`; false when it is missing or unreadable,
    // in which case what played before plays on.
    bool play(const QString &uid, const QString &path);
    // Pauses the clip of `uid` when it is the one loaded.
    void pause(const QString &uid);
    void stop();

    QString loadedUid() const { return m_uid; }
    bool isPlaying() const { return m_player && !m_paused; }
    const QTimer &timer() const { return m_timer; }
    QDateTime startTime() const { return m_startTime; }
    // "mm:ss/mm:ss": position and length of the loaded clip.
    QString positionText() const;

signals:
    // The loaded clip changed ("" for none): a clip started, another replaced it, or playback ended.
    void loadedChanged(const QString &uid);
    void positionChanged(const QString &uid, const QString &text);

private:
    std::function<std::unique_ptr<ClipPlayer>()> m_factory;
    std::unique_ptr<ClipPlayer> m_player;
    QString m_uid;
    bool m_paused = false;
    QTimer m_timer;
    QDateTime m_startTime;
};

// The room's answers to the clicks on message bubbles that act on the message itself: resend, download,
// open, export, the picture preview and the map. The room hands each the message of the clicked bubble.
class MessageActions : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        // Saving: the save dialog proposes a name and answers the chosen path ("" when cancelled).
        std::function<void(const QString &proposedName, std::function<void(const QString &path)> chosen)> askSavePath;
        // Opening a file that runs code: the user's yes or no.
        std::function<void(const QString &name, std::function<void(bool open)> answer)> confirmOpen;
        // Hands a file to the desktop's default application.
        std::function<void(const QUrl &url)> openUrl;
        std::function<void(const QString &path, const QString &name)> showImage;
        std::function<void(double latitude, double longitude)> showMap;
        // Sends a stored message without attachment again (default: through the conversation's room manager).
        std::function<void(const chatstore::QVMessagePtr &message)> sendStoredMessage;
        std::function<QDateTime()> now;
    };

    explicit MessageActions(QObject *parent = nullptr);
    ~MessageActions() override;
    void setSources(Sources sources);

    // A failed message goes again under its uid, with the current time.
    void resend(const chatstore::QVMessagePtr &message);
    // Starts the download of the attachment unless it is on disk or already coming; true when one started. A
    // file the platform refused as larger than its bound is not asked for again: its refusal is told again.
    bool download(const chatstore::QVMessagePtr &message);
    // Why the file of `uid` is not downloaded ("" while nothing refused it).
    QString refusal(const QString &uid) const { return m_refused.value(uid); }
    bool isDownloading(const QString &uid) const { return m_downloading.contains(uid); }
    // Opens the attachment with the desktop's default application; a file that runs code asks first. One not
    // on disk is downloaded first, then opened.
    void openFile(const chatstore::QVMessagePtr &message);
    bool waitsToOpen(const QString &uid) const { return m_openList.contains(uid); }
    // The save dialog for the attachment, once it is on disk (its download starts first when needed).
    void exportAttachment(const chatstore::QVMessagePtr &message);
    bool waitsToExport(const QString &uid) const { return m_exportList.contains(uid); }
    // The picture in the preview once it is on disk; else its download starts.
    void showImage(const chatstore::QVMessagePtr &message);
    // The map preview at the message's place (nothing without one).
    void showMap(const chatstore::QVMessagePtr &message);

signals:
    // A download this object started ended.
    void downloadEnded(const QString &uid, bool succeeded);
    // The file is above what the platform lets anyone download: the reason, for the user, once per click that
    // asked for it (the first asks the server, later ones are told at once).
    void downloadRefused(const QString &uid, const QString &reason);
    // An export ended (the destination written, or "" with a failure); the copy runs off the main thread.
    void exported(const QString &path);
    void exportFailed(const QString &uid);

private:
    // A download of the file of the message `uid` ended, whoever started it (`error` says why one failed).
    void transferEnded(const QString &uid, bool succeeded, const Error &error = {});

    Sources m_sources;
    QSet<QString> m_downloading;
    QSet<QString> m_exportList;
    QSet<QString> m_openList; // downloads to open once on disk
    QHash<QString, QString> m_refused; // uid → why the platform will not let its file be downloaded
    std::unordered_map<QString, chatstore::QVMessagePtr> m_waiting;
    std::unique_ptr<chatstore::StoreEvents> m_storeEvents;
};

} // namespace tarnel
