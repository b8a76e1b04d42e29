#include "ui/desktop/Ringtone.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QFile>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <utility>

namespace tarnel {
namespace {

const Logger kRingtoneLog("Ringtone");

// Lives on the player's thread, with the sound effect it makes there for one ring and deletes once the ring
// is over: an idle program keeps no audio stream open.
class RingtoneWorker : public QObject
{
public:
    void start(const QString &resource, int repeats)
    {
        release();
        m_effect = new QSoundEffect(this);
        QSoundEffect *effect = m_effect;
        m_effect->setLoopCount(repeats + 1);
        QObject::connect(m_effect, &QSoundEffect::statusChanged, this, [this, effect] {
            if (effect != m_effect)
                return;
            if (effect->status() == QSoundEffect::Error) {
                kRingtoneLog.info("the ringtone cannot be played: no audio output or an unreadable sound");
                release();
            } else if (effect->status() == QSoundEffect::Ready && !effect->isPlaying()) {
                effect->play();
            }
        });
        QObject::connect(m_effect, &QSoundEffect::playingChanged, this, [this, effect] {
            // Played to its end (every repeat): nothing more to keep.
            if (effect == m_effect && !effect->isPlaying() && m_started)
                release();
            else if (effect == m_effect && effect->isPlaying())
                m_started = true;
        });
        m_effect->setSource(QUrl(QStringLiteral("qrc") + resource));
        if (m_effect->status() == QSoundEffect::Ready)
            m_effect->play();
    }
    void stop() { release(); }

private:
    void release()
    {
        m_started = false;
        if (!m_effect)
            return;
        QSoundEffect *effect = std::exchange(m_effect, nullptr);
        effect->stop();
        effect->deleteLater();
    }

    QSoundEffect *m_effect = nullptr;
    bool m_started = false;
};

} // namespace

RingtonePlayer::~RingtonePlayer() = default;

QString RingtonePlayer::resource(int index)
{
    const QString path = QStringLiteral(":/sounds/ringtone_%1.mp3").arg(index);
    return index >= 0 && QFile::exists(path) ? path : QString();
}

QString RingtonePlayer::playbackResource(int index)
{
    const QString path = QStringLiteral(":/sounds/ringtone_%1.wav").arg(index);
    return index >= 0 && QFile::exists(path) ? path : QString();
}

int RingtonePlayer::chosenIndex() { return int(StandardDefaults().integer(kRingtoneKey)); }

struct QtRingtonePlayer::Thread {
    // On the heap and deleted once it finished: destroying a running thread aborts.
    QThread *thread = nullptr;
    RingtoneWorker *worker = nullptr;
};

QtRingtonePlayer::QtRingtonePlayer(int repeats, const QString &threadName)
    : m_repeats(repeats), m_threadName(threadName)
{}

QtRingtonePlayer::~QtRingtonePlayer()
{
    if (!m_thread)
        return;
    stop();
    // Nothing here waits for the sound system (it may hang on a sound server): the thread ends on its own, the
    // player is deleted on it as it ends, and the thread object is deleted on the main loop's next turn after.
    QThread *thread = m_thread->thread;
    QMetaObject::invokeMethod(m_thread->worker, &QObject::deleteLater, Qt::QueuedConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->quit();
}

void QtRingtonePlayer::start(int index)
{
    const QString resource = RingtonePlayer::playbackResource(index);
    if (resource.isEmpty()) {
        kRingtoneLog.info("there is no ringtone {}: the call rings silently", index);
        return;
    }
    if (!m_thread) {
        m_thread = std::make_unique<Thread>();
        m_thread->thread = new QThread;
        m_thread->thread->setObjectName(m_threadName);
        m_thread->worker = new RingtoneWorker;
        m_thread->worker->moveToThread(m_thread->thread);
        m_thread->thread->start();
    }
    RingtoneWorker *worker = m_thread->worker;
    runInThreadOf(worker, [worker, resource, repeats = m_repeats] { worker->start(resource, repeats); });
}

void QtRingtonePlayer::stop()
{
    if (!m_thread)
        return;
    RingtoneWorker *worker = m_thread->worker;
    runInThreadOf(worker, [worker] { worker->stop(); });
}

} // namespace tarnel
