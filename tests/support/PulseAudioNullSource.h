#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

namespace tarnel::test {

// A PulseAudio server of the test's own, with a null source (a microphone of 44.1 kHz stereo, as most are,
// that records silence) and a null sink (what is played into it goes nowhere). Starting it points this process's sound
// (Qt Multimedia, GStreamer) at it through PULSE_SERVER; stopping it ends the server. Main thread.
class PulseAudioNullSource
{
public:
    PulseAudioNullSource();
    ~PulseAudioNullSource();

    // Whether the pulseaudio program is installed.
    static bool isAvailable();
    bool start(QString *error = nullptr);
    void stop();
    // The server's address, as PULSE_SERVER takes it.
    QString serverAddress() const;
    static QString sinkName() { return QStringLiteral("tarnel_null_sink"); }
    // The null source's name and description.
    static QString sourceName() { return QStringLiteral("tarnel_null_source"); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    QByteArray m_previousServer;
    bool m_hadServer = false;
};

} // namespace tarnel::test
