#include "ui/calls/Ringtone.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>
#include <QPointer>
#include <QThread>
#include <QUrl>

namespace tarnel {
namespace {

const Logger kRingtoneLog("Ringtone");

// Lives on the player's thread, with the media player it makes there.
class RingtoneWorker : public QObject
{
public:
    void start(const QString &resource, int repeats)
    {
        if (!m_player) {
            m_output = new QAudioOutput(this);
            m_player = new QMediaPlayer(this);
            m_player->setAudioOutput(m_output);
            QObject::connect(m_player, &QMediaPlayer::errorOccurred, this,
                             [](QMediaPlayer::Error, const QString &text) {
                                 kRingtoneLog.info("the ringtone cannot be played: {}", text.toStdString());
                             });
        }
        m_player->stop();
        m_player->setSource(QUrl(QStringLiteral("qrc") + resource));
        m_player->setLoops(repeats + 1);
        m_player->play();
    }
    void stop()
    {
        if (m_player)
            m_player->stop();
    }

private:
    QAudioOutput *m_output = nullptr;
    QMediaPlayer *m_player = nullptr;
};

} // namespace

RingtonePlayer::~RingtonePlayer() = default;

QString RingtonePlayer::resource(int index)
{
    const QString path = QStringLiteral(":/sounds/ringtone_%1.mp3").arg(index);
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
    const QString resource = RingtonePlayer::resource(index);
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
