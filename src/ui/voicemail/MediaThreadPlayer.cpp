#include "ui/voicemail/MediaThreadPlayer.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QOpenGLContext>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>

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
    bool pictures = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiting;
};

MediaThreadState &mediaState()
{
    static MediaThreadState state;
    return state;
}

// With the application: a thread still running when its QThread is destroyed aborts the program.
void stopMediaThread()
{
    MediaThreadState &state = mediaState();
    if (!state.thread)
        return;
    state.thread->quit();
    if (state.thread->wait(QDeadlineTimer(3000)))
        delete state.thread;
    else
        kMediaThreadLog.warn("the media thread does not end: it is left running");
    state.thread = nullptr;
    state.home = nullptr;
    state.loading = false;
    state.waiting.clear();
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

// The latest picture on its way to the main thread, and whether a hand-over for it is already queued.
struct MediaThreadPlayer::Frames {
    QMutex mutex;
    QVideoFrame latest;
    bool queued = false;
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
        connect(m_player, &QMediaPlayer::hasVideoChanged, this, [this](bool video) {
            report([video](MediaThreadPlayer &front) { front.heardVideo(video); });
        });
        // A new source clears the error without an occurrence.
        connect(m_player, &QMediaPlayer::errorChanged, this, [this] {
            report([error = m_player->error(), text = m_player->errorString()](MediaThreadPlayer &front) {
                front.heardError(error, text, false);
            });
        });
        connect(m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString &text) {
            report([error, text](MediaThreadPlayer &front) { front.heardError(error, text, true); });
        });
        // Pictures come on the back end's streaming thread: only the latest is kept, and one hand-over at a
        // time is queued for it.
        connect(
            m_sink, &QVideoSink::videoFrameChanged, this,
            [frames = m_frames, link = m_link](const QVideoFrame &frame) {
                QMutexLocker lock(&frames->mutex);
                frames->latest = frame;
                if (std::exchange(frames->queued, true))
                    return;
                lock.unlock();
                runOnMainThread([frames, link] {
                    QVideoFrame latest;
                    {
                        QMutexLocker lock(&frames->mutex);
                        latest = std::exchange(frames->latest, QVideoFrame());
                        frames->queued = false;
                    }
                    if (link->front && link->front->m_sink)
                        link->front->m_sink->setVideoFrame(latest);
                });
            },
            Qt::DirectConnection);
    }

    QMediaPlayer &player() { return *m_player; }

private:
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
    runInThreadOf(mediaHome(), [] {
        {
            // The first player loads the back end; its audio output the sound devices and the sink's
            // plug-in, the video sink the pictures' plug-ins. Made in this order to go in the reverse one.
            QVideoSink sink;
            QAudioOutput output;
            QMediaPlayer player;
            player.setAudioOutput(&output);
            player.setVideoSink(&sink);
        }
        runOnMainThread([] {
            MediaThreadState &state = mediaState();
            state.loading = false;
            state.ready = true;
            const auto waiting = std::exchange(state.waiting, {});
            for (const auto &[context, fn] : waiting)
                if (context)
                    fn();
        });
    });
}

void MediaThreadPlayer::preparePictures()
{
    prepareBackEnd();
    MediaThreadState &state = mediaState();
    if (std::exchange(state.pictures, true) || !QOpenGLContext::supportsThreadedOpenGL())
        return;
    runInThreadOf(mediaHome(), [] {
        QOpenGLContext context;
        if (!context.create())
            kMediaThreadLog.info("no OpenGL context on the media thread");
    });
}

bool MediaThreadPlayer::backEndReady() { return mediaState().ready; }

void MediaThreadPlayer::whenBackEndReady(QObject *context, std::function<void()> fn)
{
    if (!context)
        return;
    if (backEndReady()) {
        runInThreadOf(context, std::move(fn));
        return;
    }
    mediaState().waiting.emplace_back(context, std::move(fn));
    prepareBackEnd();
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
    handOver([source](QMediaPlayer &player) { player.setSource(source); });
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

void MediaThreadPlayer::setVideoSink(QVideoSink *sink) { m_sink = sink; }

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
