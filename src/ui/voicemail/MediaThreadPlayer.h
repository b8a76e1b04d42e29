#pragma once

#include <QMediaPlayer>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class QImage;
class QThread;

namespace tarnel {

// A media player whose Qt Multimedia player lives on the media thread (one that all such players share), driven
// from the main thread. Qt's GStreamer back end does its slow parts on the thread that calls it: loading the
// back end and its plug-ins with the first player, connecting to the sound server whenever a file is set, and
// waiting for the pipeline to settle when it stops or goes. Here the main thread only hands the commands over
// and hears back what the player reports: the getters return the last report, and each change is signalled as
// QMediaPlayer signals it. The pictures of a video file are made into images on the media thread and handed
// over as pictureChanged (the latest one: whatever came while the main thread was busy is skipped).
class MediaThreadPlayer : public QObject
{
    Q_OBJECT
public:
    explicit MediaThreadPlayer(QObject *parent = nullptr);
    ~MediaThreadPlayer() override;

    // Loads Qt Multimedia's back end and the plug-ins a player uses on the media thread, ahead of the first
    // player: a screen that may play soon asks for it when it is shown. Once is enough; later calls do nothing.
    static void prepareBackEnd();
    // Whether the back end is loaded (prepareBackEnd() has finished).
    static bool backEndReady();
    // The thread the players live on (made with the first player or prepareBackEnd()).
    static QThread *mediaThread();
    // Quitting: ends the media thread once the work in its hands is over (loading the back end cannot be cut
    // short) and then calls `done` on the main thread, without holding the main thread meanwhile; at once
    // when there is none. The program never exits under it (at exit it is waited for, however long).
    static void endMediaThread(std::function<void()> done);

    void setSource(const QUrl &source);
    QUrl source() const { return m_source; }
    void play();
    void pause();
    void stop();
    void setPosition(qint64 ms);

    QMediaPlayer::PlaybackState playbackState() const { return m_state; }
    QMediaPlayer::MediaStatus mediaStatus() const { return m_status; }
    qint64 duration() const { return m_duration; }
    qint64 position() const { return m_position; }
    bool hasVideo() const { return m_hasVideo; }
    QMediaPlayer::Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }

signals:
    void playbackStateChanged(QMediaPlayer::PlaybackState state);
    void mediaStatusChanged(QMediaPlayer::MediaStatus status);
    void durationChanged(qint64 ms);
    void positionChanged(qint64 ms);
    void hasVideoChanged(bool video);
    void errorOccurred(QMediaPlayer::Error error, const QString &text);
    // The latest picture of a video file (a null image when the player clears its picture).
    void pictureChanged(const QImage &picture);

private:
    class Worker;
    struct Link;
    struct Frames;
    friend class Worker;

    void handOver(std::function<void(QMediaPlayer &)> command);
    // What the worker reports, on the main thread.
    void heardState(QMediaPlayer::PlaybackState state);
    void heardStatus(QMediaPlayer::MediaStatus status);
    void heardDuration(qint64 ms);
    void heardPosition(qint64 ms);
    void heardVideo(bool video);
    void heardError(QMediaPlayer::Error error, const QString &text, bool occurred);

    Worker *m_worker = nullptr;
    std::shared_ptr<Link> m_link;
    QUrl m_source;
    QMediaPlayer::PlaybackState m_state = QMediaPlayer::StoppedState;
    QMediaPlayer::MediaStatus m_status = QMediaPlayer::NoMedia;
    qint64 m_duration = 0;
    qint64 m_position = 0;
    bool m_hasVideo = false;
    QMediaPlayer::Error m_error = QMediaPlayer::NoError;
    QString m_errorString;
};

} // namespace tarnel
