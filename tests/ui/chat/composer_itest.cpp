#include "support/PulseAudioNullSource.h"
#include "support/TestKit.h"
#include "ui/chat/composer/AacFile.h"
#include "ui/chat/composer/VoiceClips.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QAudioSource>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTest>
#include <QtEndian>

#include <algorithm>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The audio track of an MPEG-4 file as its decoder sees it: the AAC decoder configuration (AudioSpecificConfig in
// the "esds" box: object type, rate index, channel configuration) and the rate in the sample entry.
struct AudioSampleEntry {
    bool found = false;
    int objectType = 0;
    int channels = 0;
    int sampleRate = 0;
};

AudioSampleEntry recordedAudioEntry(const QByteArray &file)
{
    AudioSampleEntry entry;
    const qsizetype mp4a = file.indexOf("mp4a", file.indexOf("stsd"));
    const qsizetype esds = file.indexOf("esds", mp4a);
    if (mp4a < 0 || esds < 0 || mp4a + 32 > file.size())
        return entry;
    const auto *bytes = reinterpret_cast<const uchar *>(file.constData());
    entry.sampleRate = int(qFromBigEndian<quint32>(bytes + mp4a + 28) >> 16);
    // Descriptors: a tag, a length in 7-bit groups, the body. ES (3) holds DecoderConfig (4) holds the
    // decoder-specific info (5).
    qsizetype at = esds + 8;
    auto descriptor = [&](int tag) -> bool {
        if (at >= file.size() || bytes[at] != tag)
            return false;
        ++at;
        for (int i = 0; i < 4 && at < file.size(); ++i)
            if (!(bytes[at++] & 0x80))
                break;
        return true;
    };
    if (!descriptor(3))
        return entry;
    const uchar flags = bytes[at + 2];
    at += 3 + ((flags & 0x80) ? 2 : 0) + ((flags & 0x20) ? 1 + bytes[at + 3] : 0) + ((flags & 0x40) ? 2 : 0);
    if (!descriptor(4))
        return entry;
    at += 13;
    if (!descriptor(5) || at + 2 > file.size())
        return entry;
    const int config = (bytes[at] << 8) | bytes[at + 1];
    entry.found = true;
    entry.objectType = config >> 11;
    const int rateIndex = (config >> 7) & 0xF;
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    if (rateIndex < int(std::size(rates)) && rates[rateIndex] != entry.sampleRate)
        entry.sampleRate = -rates[rateIndex]; // the two disagree: shows as a negative rate
    entry.channels = (config >> 3) & 0xF;
    return entry;
}

TEST(ComposerRecording, ARecordingFromTheMicrophoneIsAacAt8kHzMonoInAnMpeg4FileThatPlaysBack)
{
    TARNEL_REQUIRE_PEER(PulseAudioNullSource::isAvailable(), "pulseaudio");
    PulseAudioNullSource pulse;
    QString error;
    ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
    ASSERT_EVENTUALLY(QMediaDevices::audioInputs().isEmpty(), false);

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/clip.m4a");
    // The call settings' microphone, by a part of its name.
    QtVoiceRecorder recorder(PulseAudioNullSource::sourceName());
    ASSERT_TRUE(recorder.prepare(path));
    QSignalSpy finished(&recorder, &VoiceRecorder::finished);
    recorder.record();
    QTest::qWait(1500);
    recorder.stop();
    ASSERT_EVENTUALLY(finished.size(), 1);
    EXPECT_TRUE(finished[0][0].toBool());

    const QByteArray bytes = fileBytes(path);
    ASSERT_GT(bytes.size(), 32);
    EXPECT_EQ(bytes.mid(4, 4), "ftyp");
    const AudioSampleEntry entry = recordedAudioEntry(bytes);
    EXPECT_TRUE(entry.found);
    EXPECT_EQ(entry.objectType, 2); // AAC low complexity
    EXPECT_EQ(entry.channels, 1);
    EXPECT_EQ(entry.sampleRate, 8000);

    QMediaPlayer player;
    QAudioOutput output;
    player.setAudioOutput(&output);
    player.setSource(QUrl::fromLocalFile(path));
    player.play();
    ASSERT_EVENTUALLY(player.mediaStatus(), QMediaPlayer::EndOfMedia) << player.errorString().toStdString();
    EXPECT_EQ(player.error(), QMediaPlayer::NoError) << player.errorString().toStdString();
    EXPECT_GT(player.duration(), 500);
    // A clip is as long as its take, within a quarter second: this one and the takes after it.
    std::optional<qint64> stored = audioFileMilliseconds(path);
    ASSERT_TRUE(stored);
    EXPECT_NEAR(double(*stored), double(recorder.takeMilliseconds()), 250.0);
    const int takes[] = {4500, 2500};
    for (int i = 0; i < int(std::size(takes)); ++i) {
        SCOPED_TRACE(takes[i]);
        recorder.record();
        QTest::qWait(takes[i]);
        recorder.stop();
        ASSERT_EVENTUALLY(finished.size(), i + 2);
        ASSERT_TRUE(finished[i + 1][0].toBool());
        EXPECT_GE(recorder.takeMilliseconds(), takes[i]);
        stored = audioFileMilliseconds(path);
        ASSERT_TRUE(stored);
        EXPECT_NEAR(double(*stored), double(recorder.takeMilliseconds()), 250.0);
    }
}

// A microphone that hands over real sound at its own pace (a sine source of the test's sound server, 44.1 kHz
// stereo as most are): each take's clip is as long as the take, within a quarter second, as the test's own clock
// measures it from the microphone's opening to the stop. The take starts once the microphone is open, as the
// recording's clock on the screen does: on a busy machine opening it may take half a second, which no clip holds.
TEST(ComposerRecording, AClipFromAMicrophoneGivingSoundIsAsLongAsItsTake)
{
    TARNEL_REQUIRE_PEER(PulseAudioNullSource::isAvailable(), "pulseaudio");
    TARNEL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty(), "pactl");
    PulseAudioNullSource pulse;
    QString error;
    ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
    const QString sine = QStringLiteral("tarnel_sine_source");
    QProcess pactl;
    pactl.setProcessChannelMode(QProcess::MergedChannels);
    pactl.start(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                 QStringLiteral("source_name=") + sine, QStringLiteral("rate=44100"), QStringLiteral("frequency=440"),
                 QStringLiteral("source_properties=device.description=") + sine});
    ASSERT_TRUE(pactl.waitForFinished(tarnel::test::kStateWaitMs));
    ASSERT_EQ(pactl.exitCode(), 0) << pactl.readAll().toStdString();
    // Listed, and opened once: Qt's sound engine may still be on its way to this server from an earlier test's.
    auto opens = [&sine] {
        for (const QAudioDevice &input : QMediaDevices::audioInputs())
            if (input.description().contains(sine)) {
                QAudioSource source(input, input.preferredFormat());
                const bool open = source.start() != nullptr;
                source.stop();
                return open;
            }
        return false;
    };
    ASSERT_EVENTUALLY(opens(), true);

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/clip.m4a");
    QtVoiceRecorder recorder(sine);
    ASSERT_TRUE(recorder.prepare(path));
    QSignalSpy finished(&recorder, &VoiceRecorder::finished);
    const int takes[] = {1500, 2500};
    for (int i = 0; i < int(std::size(takes)); ++i) {
        SCOPED_TRACE(takes[i]);
        recorder.record();
        QElapsedTimer take;
        take.start();
        QTest::qWait(takes[i]);
        const qint64 tookMs = take.elapsed();
        recorder.stop();
        ASSERT_EVENTUALLY(finished.size(), i + 1);
        ASSERT_TRUE(finished[i][0].toBool());
        const std::optional<qint64> stored = audioFileMilliseconds(path);
        ASSERT_TRUE(stored);
        EXPECT_NEAR(double(*stored), double(tookMs), 250.0);
    }
}

TEST(ComposerRecording, AClipStillBeingEncodedWhenItsRoomClosesIsNotLeftBehind)
{
    TARNEL_REQUIRE_PEER(PulseAudioNullSource::isAvailable(), "pulseaudio");
    PulseAudioNullSource pulse;
    QString error;
    ASSERT_TRUE(pulse.start(&error)) << error.toStdString();
    ASSERT_EVENTUALLY(QMediaDevices::audioInputs().isEmpty(), false);

    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/clip.m4a");
    {
        QtVoiceRecorder recorder(PulseAudioNullSource::sourceName());
        ASSERT_TRUE(recorder.prepare(path));
        recorder.record();
        QTest::qWait(500); // something recorded
        recorder.stop();   // the encoding starts on a worker; the room closes at once
    }
    QThreadPool::globalInstance()->waitForDone();
    test::drainEvents();
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

} // namespace
