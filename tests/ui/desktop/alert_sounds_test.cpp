// Which notification sounds and how (the server's sound by name, or the program's own), the program's alert
// sounds as WAV files, and the player on a machine without audio output.
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/desktop/AlertSounds.h"
#include "ui/desktop/DesktopNotifications.h"

#include <QFile>
#include <QUrl>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tarnel;

namespace {

// Capability lists a notification server reports; across the cases below, only a list with "sound"
// gets the plan's hints and leaves no sound for the program to play itself.
const QStringList kPlainServer{QStringLiteral("body"), QStringLiteral("actions")};
const QStringList kSoundServer{QStringLiteral("body"), QStringLiteral("actions"), QStringLiteral("sound")};

// The cases differ only in these two fields; the identifier and title are fixed.
DesktopNotification soundNotification(const QString &soundName, bool silent = false)
{
    DesktopNotification n;
    n.identifier = QStringLiteral("n-1");
    n.title = QStringLiteral("Alice");
    n.soundName = soundName;
    n.silent = silent;
    return n;
}

TEST(NotificationSoundTest, ServerSoundOrOwnSoundOrNone)
{
    const QString message = DesktopNotifications::kMessageSoundName;
    struct Case {
        const char *what;
        DesktopNotification notification;
        QStringList capabilities;
        bool active;
        QVariantMap hints;
        std::optional<AlertSound> own;
    };
    // Traced through the table: a named message sound on a sound server becomes a "sound-name"
    // hint, an empty name no hint (the server's default). Without a sound server, or with none,
    // the program plays its own: Message for the message name, Default for an empty or any other
    // name. Silent or active gives no own sound, and a sound server gets "suppress-sound".
    const Case cases[] = {
        {"chat message, server plays sounds", soundNotification(message), kSoundServer, false,
         QVariantMap{{QStringLiteral("sound-name"), message}}, std::nullopt},
        {"default sound, server plays sounds: its own default",
         soundNotification(QString()),
         kSoundServer,
         false,
         {},
         std::nullopt},
        {"chat message, server without sounds",
         soundNotification(message),
         kPlainServer,
         false,
         {},
         AlertSound::Message},
        {"default sound, server without sounds",
         soundNotification(QString()),
         kPlainServer,
         false,
         {},
         AlertSound::Default},
        {"another named sound, server without sounds",
         soundNotification(QStringLiteral("phone-incoming-call")),
         kPlainServer,
         false,
         {},
         AlertSound::Default},
        {"chat message, no server", soundNotification(message), {}, false, {}, AlertSound::Message},
        {"silent, server plays sounds", soundNotification(message, true), kSoundServer, false,
         QVariantMap{{QStringLiteral("suppress-sound"), true}}, std::nullopt},
        {"silent, server without sounds", soundNotification(QString(), true), kPlainServer, false, {}, std::nullopt},
        {"silent, no server", soundNotification(QString(), true), {}, false, {}, std::nullopt},
        {"program active, server plays sounds", soundNotification(message), kSoundServer, true,
         QVariantMap{{QStringLiteral("suppress-sound"), true}}, std::nullopt},
        {"program active, server without sounds", soundNotification(message), kPlainServer, true, {}, std::nullopt},
        {"program active, no server", soundNotification(QString()), {}, true, {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both parts of the plan are checked per case, so a hint without an own sound, or the
        // reverse, fails on its own line.
        const auto plan = DesktopNotifications::soundPlan(c.notification, c.capabilities, c.active);
        EXPECT_EQ(plan.hints, c.hints);
        EXPECT_EQ(plan.ownSound, c.own);
    }
}

// The parts of a PCM WAV file a player reads.
struct WaveFile {
    quint16 format = 0;
    quint16 channels = 0;
    quint32 rate = 0;
    quint32 byteRate = 0;
    quint16 blockAlign = 0;
    quint16 bits = 0;
    QByteArray data;
};

// The RIFF size field at offset 4 must equal the file's size less 8: a 1000-byte file declares
// 992. Chunks are then walked from offset 12, after "RIFF", the size and "WAVE".
std::optional<WaveFile> parseWave(const QByteArray &bytes)
{
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(bytes.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(bytes.constData() + at); };
    if (bytes.size() < 12 || bytes.left(4) != "RIFF" || bytes.mid(8, 4) != "WAVE"
        || u32(4) != quint32(bytes.size() - 8))
        return std::nullopt;
    WaveFile wave;
    bool sawFormat = false;
    bool sawData = false;
    for (qsizetype at = 12; at + 8 <= bytes.size();) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 size = u32(at + 4);
        // A chunk whose declared size runs past the end makes the whole file invalid rather than
        // being cut short.
        if (at + 8 + qsizetype(size) > bytes.size())
            return std::nullopt;
        // The format fields sit at fixed offsets after the 8-byte chunk header; a "fmt " chunk
        // under 16 bytes is skipped, so sawFormat stays false and the file is rejected.
        if (id == "fmt " && size >= 16) {
            wave.format = u16(at + 8);
            wave.channels = u16(at + 10);
            wave.rate = u32(at + 12);
            wave.byteRate = u32(at + 16);
            wave.blockAlign = u16(at + 20);
            wave.bits = u16(at + 22);
            sawFormat = true;
        } else if (id == "data") {
            wave.data = bytes.mid(at + 8, size);
            sawData = true;
        }
        // Chunks are padded to an even length: a 5-byte chunk advances 8 + 5 + 1 = 14 bytes.
        at += 8 + qsizetype(size) + (size & 1);
    }
    if (!sawFormat || !sawData)
        return std::nullopt;
    return wave;
}

TEST(AlertSoundFilesTest, EachSoundIsAShortAudiblePcmWave)
{
    for (const AlertSound sound : {AlertSound::Message, AlertSound::Default}) {
        const QString resource = alertSoundResource(sound);
        SCOPED_TRACE(resource.toStdString());
        QFile file(resource);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const std::optional<WaveFile> wave = parseWave(file.readAll());
        ASSERT_TRUE(wave);
        EXPECT_EQ(wave->format, 1); // PCM
        EXPECT_EQ(wave->channels, 1);
        EXPECT_EQ(wave->rate, 44100u);
        EXPECT_EQ(wave->bits, 16);
        EXPECT_EQ(wave->blockAlign, 2);
        // For mono 16-bit at 44100 Hz: 44100 × 2 = 88200 bytes a second.
        EXPECT_EQ(wave->byteRate, wave->rate * wave->blockAlign);
        ASSERT_EQ(wave->data.size() % 2, 0);
        // One frame is one 2-byte sample here; 22050 frames are 0.5 s, inside the 0.2 to 1.0 s
        // range.
        const qsizetype frames = wave->data.size() / 2;
        const double seconds = double(frames) / wave->rate;
        EXPECT_GE(seconds, 0.2);
        EXPECT_LE(seconds, 1.0);
        int peak = 0;
        for (qsizetype i = 0; i < frames; ++i)
            peak = std::max(peak, std::abs(int(qFromLittleEndian<qint16>(wave->data.constData() + 2 * i))));
        // Integer division: the peak must exceed 8191, a quarter of full scale, and stay below
        // 32767.
        EXPECT_GT(peak, 32767 / 4) << "audible";
        EXPECT_LT(peak, 32767) << "not clipped";
        // Starts from silence and fades out, so neither end clicks.
        EXPECT_EQ(qFromLittleEndian<qint16>(wave->data.constData()), 0);
        // The last sample must be under 655 (32767 / 50) in size.
        EXPECT_LT(std::abs(int(qFromLittleEndian<qint16>(wave->data.constData() + 2 * (frames - 1)))), 32767 / 50);
    }
    // The two sounds must differ in their bytes, not be one file under two names.
    EXPECT_NE(test::fileBytes(alertSoundResource(AlertSound::Message)),
              test::fileBytes(alertSoundResource(AlertSound::Default)));
}

// Qt Multimedia on a sound server that is not there: whatever the machine has, these tests never reach the
// desktop's sound server.
class NoSoundServerTest : public testing::Test
{
protected:
    // PULSE_SERVER is pointed at a path inside a fresh temporary folder that the shown code never
    // creates, so clients find no server there; any earlier value is kept to be put back.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = qEnvironmentVariableIsSet("PULSE_SERVER") ? std::optional(qgetenv("PULSE_SERVER")) : std::nullopt;
        qputenv("PULSE_SERVER", "unix:" + dir.filePath(QStringLiteral("no-sound-server")).toUtf8());
    }
    // Restores the earlier value, or unsets it if there was none, so later tests see the
    // environment unchanged.
    void TearDown() override
    {
        if (previous)
            qputenv("PULSE_SERVER", *previous);
        else
            qunsetenv("PULSE_SERVER");
    }

    QTemporaryDir dir;
    std::optional<QByteArray> previous;
};

TEST_F(NoSoundServerTest, QtDecodesEachSound)
{
    for (const AlertSound sound : {AlertSound::Message, AlertSound::Default}) {
        SCOPED_TRACE(alertSoundResource(sound).toStdString());
        QSoundEffect effect;
        effect.setSource(QUrl(QStringLiteral("qrc") + alertSoundResource(sound)));
        // Waits until loading settles either way, then requires Ready, so a decode error fails
        // with its status instead of a timeout.
        ASSERT_EVENTUALLY(effect.status() == QSoundEffect::Ready || effect.status() == QSoundEffect::Error, true);
        EXPECT_EQ(effect.status(), QSoundEffect::Ready);
    }
}

TEST_F(NoSoundServerTest, WithoutAudioOutputThePlayerStaysQuiet)
{
    // Opened before the player exists, so the player's first message is caught.
    test::LogCapture log;
    {
        // The block ends the player's life; the third play comes after the message was logged, to
        // show it is not logged again.
        QtAlertSoundPlayer player;
        player.play(AlertSound::Message);
        player.play(AlertSound::Default);
        ASSERT_EVENTUALLY(log.contains(QStringLiteral("no audio output: alert sounds are not played")), true);
        player.play(AlertSound::Message);
    }
    // Said once, not for every sound; the player's end does not wait for anything.
    EXPECT_EQ(log.lines().filter(QStringLiteral("no audio output")).size(), 1);
}

} // namespace
