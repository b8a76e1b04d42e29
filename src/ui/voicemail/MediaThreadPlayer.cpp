#include "ui/voicemail/MediaThreadPlayer.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "ui/voicemail/VideoPicture.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QMutex>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnel {
namespace {

const Logger kMediaThreadLog("MediaThread");

// The media thread and what the main thread knows of the back end (touched on the main thread only).
struct MediaThreadState {
    QThread *thread = nullptr;
    QObject *home = nullptr; // lives on the thread: where work for it is handed
    bool loading = false;
    bool ready = false;
    // Threads told to end (a quit) and not collected yet.
    std::vector<QThread *> ending;
};

MediaThreadState &mediaState()
{
    static MediaThreadState state;
    return state;
}

// With the application: a thread still running when its QThread is destroyed aborts the program, and one left
// running while the process exits may be loading GStreamer's GLib types as the libraries go (which aborts too).
// Its back end's load cannot be interrupted, so it is waited for, however long that takes; a quit through the
// application delegate has already waited for it with its windows hidden (MediaThreadPlayer::endMediaThread).
void stopMediaThread()
{
    MediaThreadState &state = mediaState();
    if (state.thread)
        state.ending.push_back(std::exchange(state.thread, nullptr));
    state.home = nullptr;
    state.loading = false;
    state.ready = false;
    for (QThread *thread : std::exchange(state.ending, {})) {
        thread->quit();
        if (!thread->wait(QDeadlineTimer(3000))) {
            kMediaThreadLog.info("the media thread is still at work: the exit waits for it");
            thread->wait();
        }
        delete thread;
    }
}

QObject *mediaHome()
{
    MediaThreadState &state = mediaState();
    if (!state.thread) {
        state.thread = new QThread;
        state.thread->setObjectName(QStringLiteral("media"));
        state.home = new QObject;
        state.home->moveToThread(state.thread);
        QObject::connect(state.thread, &QThread::finished, state.home, &QObject::deleteLater);
        state.thread->start();
        qAddPostRoutine(stopMediaThread);
    }
    return state.home;
}

} // namespace

// What the worker reaches the player through: cleared when the player goes (main thread only).
struct MediaThreadPlayer::Link {
    MediaThreadPlayer *front = nullptr;
};

// The latest frame on its way to be made a picture on the media thread, and the latest picture on its way to
// the main thread, each with whether its hand-over is already queued.
struct MediaThreadPlayer::Frames {
    QMutex mutex;
    QVideoFrame frame;
    bool converting = false;
    QImage picture;
    bool handing = false;
};

// Lives on the media thread with Qt's player, its audio output and its video sink.
class MediaThreadPlayer::Worker : public QObject
{
public:
    explicit Worker(std::shared_ptr<Link> link) : m_link(std::move(link)) {}
    ~Worker() override
    {
        // The player first: it holds the output and the sink.
        delete m_player;
        delete m_output;
        delete m_sink;
    }

    void start()
    {
        m_sink = new QVideoSink;
        m_output = new QAudioOutput;
        // Frames come on the back end's streaming thread, which must not wait: the latest is kept and made a
        // picture on this thread.
        connect(
            m_sink, &QVideoSink::videoFrameChanged, this,
            [this](const QVideoFrame &frame) {
                {
                    QMutexLocker lock(&m_frames->mutex);
                    m_frames->frame = frame;
                    if (std::exchange(m_frames->converting, true))
                        return;
                }
                runInThreadOf(this, [this] { convertLatest(); });
            },
            Qt::DirectConnection);
        makePlayer();
    }

    QMediaPlayer &player() { return *m_player; }

    // Each file gets a player of its own. The back end's pipeline reports a file it cannot read more than once
    // (the decoder's error, then its type finder's), and what is still on its way when the next file is set
    // would be told as that file's error: the next file would say it cannot be played while it plays. A new
    // player leaves whatever the old one had still to say behind. The main thread hears the new player's
    // state from the start, as a player that has just been made.
    void setSource(const QUrl &source)
    {
        if (!m_player->source().isEmpty() || m_player->error() != QMediaPlayer::NoError) {
            m_player->disconnect(this);
            delete std::exchange(m_player, nullptr);
            makePlayer();
            report([](MediaThreadPlayer &front) {
                front.heardError(QMediaPlayer::NoError, QString(), false);
                front.heardState(QMediaPlayer::StoppedState);
                front.heardStatus(QMediaPlayer::NoMedia);
                front.heardPosition(0);
                front.heardDuration(0);
                front.heardVideo(false);
            });
        }
        m_player->setSource(source);
    }

private:
    void makePlayer()
    {
        m_player = new QMediaPlayer;
        m_player->setAudioOutput(m_output);
        m_player->setVideoSink(m_sink);
        connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
            report([state](MediaThreadPlayer &front) { front.heardState(state); });
        });
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            report([status](MediaThreadPlayer &front) { front.heardStatus(status); });
        });
        connect(m_player, &QMediaPlayer::durationChanged, this,
                [this](qint64 ms) { report([ms](MediaThreadPlayer &front) { front.heardDuration(ms); }); });
        connect(m_player, &QMediaPlayer::positionChanged, this,
                [this](qint64 ms) { report([ms](MediaThreadPlayer &front) { front.heardPosition(ms); }); });
        connect(m_player, &QMediaPlayer::hasVideoChanged, this,
                [this](bool video) { report([video](MediaThreadPlayer &front) { front.heardVideo(video); }); });
        // A new source clears the error without an occurrence. An error is told with its occurrence, in one
        // report: the main thread never holds an error's text without having heard it occur.
        connect(m_player, &QMediaPlayer::errorChanged, this, [this] {
            if (m_player->error() == QMediaPlayer::NoError)
                report([](MediaThreadPlayer &front) { front.heardError(QMediaPlayer::NoError, QString(), false); });
        });
        connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString &text) {
            report([error, text](MediaThreadPlayer &front) { front.heardError(error, text, true); });
        });
    }

    void convertLatest()
    {
        QVideoFrame frame;
        {
            QMutexLocker lock(&m_frames->mutex);
            frame = std::exchange(m_frames->frame, QVideoFrame());
            m_frames->converting = false;
        }
        const QImage picture = pictureOfFrame(frame);
        {
            QMutexLocker lock(&m_frames->mutex);
            m_frames->picture = picture;
            if (std::exchange(m_frames->handing, true))
                return;
        }
        runOnMainThread([frames = m_frames, link = m_link] {
            QImage latest;
            {
                QMutexLocker lock(&frames->mutex);
                latest = std::exchange(frames->picture, QImage());
                frames->handing = false;
            }
            if (link->front)
                emit link->front->pictureChanged(latest);
        });
    }

    void report(std::function<void(MediaThreadPlayer &)> apply)
    {
        runOnMainThread([link = m_link, apply = std::move(apply)] {
            if (link->front)
                apply(*link->front);
        });
    }

    std::shared_ptr<Link> m_link;
    std::shared_ptr<Frames> m_frames = std::make_shared<Frames>();
    QVideoSink *m_sink = nullptr;
    QAudioOutput *m_output = nullptr;
    QMediaPlayer *m_player = nullptr;
};

MediaThreadPlayer::MediaThreadPlayer(QObject *parent) : QObject(parent), m_link(std::make_shared<Link>())
{
    m_link->front = this;
    m_worker = new Worker(m_link);
    m_worker->moveToThread(mediaThread());
    Worker *worker = m_worker;
    runInThreadOf(worker, [worker] { worker->start(); });
}

MediaThreadPlayer::~MediaThreadPlayer()
{
    // The worker stops and takes the pipeline down on its own thread, after what was handed to it before.
    m_link->front = nullptr;
    m_worker->deleteLater();
}

void MediaThreadPlayer::prepareBackEnd()
{
    MediaThreadState &state = mediaState();
    if (state.loading || state.ready)
        return;
    state.loading = true;
    QObject *home = mediaHome();
    runInThreadOf(home, [thread = state.thread] {
        {
            // The first player loads the back end; its audio output the sound devices and the sink's
            // plug-in, the video sink the frames' plug-ins. Made in this order to go in the reverse one.
            QVideoSink sink;
            QAudioOutput output;
            QMediaPlayer player;
            player.setAudioOutput(&output);
            player.setVideoSink(&sink);
        }
        runOnMainThread([thread] {
            // Only for the thread that is still the players' (not one ended by a quit meanwhile).
            MediaThreadState &state = mediaState();
            if (state.thread != thread)
                return;
            state.loading = false;
            state.ready = true;
        });
    });
}

bool MediaThreadPlayer::backEndReady() { return mediaState().ready; }

void MediaThreadPlayer::endMediaThread(std::function<void()> done)
{
    MediaThreadState &state = mediaState();
    QThread *thread = std::exchange(state.thread, nullptr);
    if (!thread) {
        done();
        return;
    }
    // A player made from now on starts a thread of its own; this one is collected once it has ended, or by
    // the exit's post routine should the program end first.
    state.home = nullptr;
    state.loading = false;
    state.ready = false;
    state.ending.push_back(thread);
    // Heard on the main thread once the thread's loop has ended, its work in hand done.
    QObject::connect(
        thread, &QThread::finished, QCoreApplication::instance(),
        [thread, done = std::move(done)] {
            std::vector<QThread *> &ending = mediaState().ending;
            if (const auto at = std::find(ending.begin(), ending.end(), thread); at != ending.end()) {
                ending.erase(at);
                thread->wait();
                delete thread;
            }
            done();
        },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    thread->quit();
}

QThread *MediaThreadPlayer::mediaThread() { return mediaHome()->thread(); }

void MediaThreadPlayer::handOver(std::function<void(QMediaPlayer &)> command)
{
    Worker *worker = m_worker;
    runInThreadOf(worker, [worker, command = std::move(command)] { command(worker->player()); });
}

void MediaThreadPlayer::setSource(const QUrl &source)
{
    m_source = source;
    Worker *worker = m_worker;
    runInThreadOf(worker, [worker, source] { worker->setSource(source); });
}

void MediaThreadPlayer::play()
{
    handOver([](QMediaPlayer &player) { player.play(); });
}

void MediaThreadPlayer::pause()
{
    handOver([](QMediaPlayer &player) { player.pause(); });
}

void MediaThreadPlayer::stop()
{
    handOver([](QMediaPlayer &player) { player.stop(); });
}

void MediaThreadPlayer::setPosition(qint64 ms)
{
    handOver([ms](QMediaPlayer &player) { player.setPosition(ms); });
}

void MediaThreadPlayer::heardState(QMediaPlayer::PlaybackState state)
{
    if (std::exchange(m_state, state) != state)
        emit playbackStateChanged(state);
}

void MediaThreadPlayer::heardStatus(QMediaPlayer::MediaStatus status)
{
    if (std::exchange(m_status, status) != status)
        emit mediaStatusChanged(status);
}

void MediaThreadPlayer::heardDuration(qint64 ms)
{
    if (std::exchange(m_duration, ms) != ms)
        emit durationChanged(ms);
}

void MediaThreadPlayer::heardPosition(qint64 ms)
{
    if (std::exchange(m_position, ms) != ms)
        emit positionChanged(ms);
}

void MediaThreadPlayer::heardVideo(bool video)
{
    if (std::exchange(m_hasVideo, video) != video)
        emit hasVideoChanged(video);
}

void MediaThreadPlayer::heardError(QMediaPlayer::Error error, const QString &text, bool occurred)
{
    m_error = error;
    m_errorString = text;
    if (occurred)
        emit errorOccurred(error, text);
}

} // namespace tarnel
