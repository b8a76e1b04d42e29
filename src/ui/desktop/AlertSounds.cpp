#include "ui/desktop/AlertSounds.h"

#include "foundation/HandOver.h"
#include "foundation/Log.h"

#include <QAudioDevice>
#include <QDeadlineTimer>
#include <QMediaDevices>
#include <QSoundEffect>
#include <QThread>
#include <QUrl>

#include <array>
#include <optional>

namespace tarnel {
namespace {

const Logger kAlertSoundsLog("AlertSounds");

constexpr int kAlertSoundCount = 2;

int alertSoundIndex(AlertSound sound) { return sound == AlertSound::Message ? 0 : 1; }

// Lives on the player's thread, with the sound effects it makes there.
class AlertSoundWorker : public QObject
{
public:
    void play(AlertSound sound)
    {
        // Asked every time: a headset or a sound server may come and go while the program runs.
        const bool hasOutput = !QMediaDevices::audioOutputs().isEmpty();
        if (m_hadOutput != hasOutput) {
            m_hadOutput = hasOutput;
            if (!hasOutput)
                kAlertSoundsLog.info("no audio output: alert sounds are not played");
        }
        if (!hasOutput)
            return;
        // An effect plays on the output that was the default when it was made: follow the desktop's choice.
        const QByteArray output = QMediaDevices::defaultAudioOutput().id();
        if (output != m_output) {
            m_output = output;
            for (QSoundEffect *&effect : m_effects) {
                delete effect;
                effect = nullptr;
            }
            m_pending = {};
        }
        const int index = alertSoundIndex(sound);
        QSoundEffect *&effect = m_effects[size_t(index)];
        // A device that failed may work again: the next sound starts from a new effect.
        if (effect && effect->status() == QSoundEffect::Error) {
            delete effect;
            effect = nullptr;
        }
        if (!effect)
            effect = makeEffect(sound);
        if (effect->status() == QSoundEffect::Ready)
            effect->play();
        else
            m_pending[size_t(index)] = true;
    }

private:
    QSoundEffect *makeEffect(AlertSound sound)
    {
        auto *effect = new QSoundEffect(this);
        const int index = alertSoundIndex(sound);
        connect(effect, &QSoundEffect::statusChanged, this, [this, effect, index] {
            if (effect->status() == QSoundEffect::Error) {
                m_pending[size_t(index)] = false;
                kAlertSoundsLog.info("alert sound {} cannot be played", index);
            } else if (effect->status() == QSoundEffect::Ready && m_pending[size_t(index)]) {
                m_pending[size_t(index)] = false;
                effect->play();
            }
        });
        effect->setSource(QUrl(QStringLiteral("qrc") + alertSoundResource(sound)));
        return effect;
    }

    std::array<QSoundEffect *, kAlertSoundCount> m_effects{};
    std::array<bool, kAlertSoundCount> m_pending{};
    std::optional<bool> m_hadOutput;
    QByteArray m_output;
};

} // namespace

QString alertSoundResource(AlertSound sound)
{
    return sound == AlertSound::Message ? QStringLiteral(":/sounds/message.wav") : QStringLiteral(":/sounds/alert.wav");
}

AlertSoundPlayer::~AlertSoundPlayer() = default;

struct QtAlertSoundPlayer::Thread {
    // On the heap and left behind when the sound system never lets it end: destroying a running thread aborts.
    QThread *thread = nullptr;
    AlertSoundWorker *worker = nullptr;
};

QtAlertSoundPlayer::QtAlertSoundPlayer() = default;

QtAlertSoundPlayer::~QtAlertSoundPlayer()
{
    if (!m_thread)
        return;
    m_thread->thread->quit();
    if (m_thread->thread->wait(QDeadlineTimer(2000)))
        delete m_thread->thread;
    else
        kAlertSoundsLog.warn("the sound system does not answer: its thread is left running");
}

void QtAlertSoundPlayer::play(AlertSound sound)
{
    if (!m_thread) {
        m_thread = std::make_unique<Thread>();
        m_thread->thread = new QThread;
        m_thread->thread->setObjectName(QStringLiteral("alert sounds"));
        m_thread->worker = new AlertSoundWorker;
        m_thread->worker->moveToThread(m_thread->thread);
        QObject::connect(m_thread->thread, &QThread::finished, m_thread->worker, &QObject::deleteLater);
        m_thread->thread->start();
    }
    AlertSoundWorker *worker = m_thread->worker;
    runInThreadOf(worker, [worker, sound] { worker->play(sound); });
}

} // namespace tarnel
