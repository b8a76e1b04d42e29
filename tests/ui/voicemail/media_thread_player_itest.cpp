// The voicemail player through the media thread: a play asked before Qt Multimedia's back end is loaded opens
// its window once it is; a WAV played, paused, resumed and played to its end, its length and position heard on
// the main thread; a file that is not sound reported as an error; the player window's button, position and
// time following what plays, and its Play / Pause button driving it; the position moved from the keyboard; a
// file that cannot be played said so in the window.
#include "support/TestKit.h"
#include "ui/voicemail/MediaThreadPlayer.h"
#include "ui/voicemail/VoicemailBox.h"
#include "ui/voicemail/VoicemailScreens.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QSlider>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// One wait bound for every ASSERT_EVENTUALLY here: the player's state is only reported after the
// media thread has acted, so each check polls up to this long rather than reading the value once.
constexpr int kMediaThreadWait = tarnel::test::kStateWaitMs;

// A WAV of `ms` milliseconds of a quiet tone: 8 kHz, 16-bit, one channel.
QByteArray toneWav(int ms)
{
    // At 8000 samples a second there are 8 per millisecond: 1000 ms gives 8000 samples, and 16000
    // bytes of data at two bytes each.
    const int samples = 8 * ms;
    QByteArray data(samples * 2, '\0');
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16((i % 40 < 20) ? 2000 : -2000), data.data() + 2 * i);
    // The 44-byte RIFF header is appended field by field in file order, and the two lambdas write
    // each number little-endian.
    QByteArray wav("RIFF");
    const auto le32 = [&wav](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        wav.append(b, 4);
    };
    const auto le16 = [&wav](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        wav.append(b, 2);
    };
    // The RIFF size counts everything after this field: 4 for "WAVE", 8 + 16 for the fmt chunk and
    // 8 for the data chunk's header make 36, plus the samples.
    le32(quint32(36 + data.size()));
    wav.append("WAVEfmt ");
    // The fmt chunk is 16 bytes long. Then come format 1, one channel, 8000 Hz, a byte rate of
    // 8000 × 1 × 2 = 16000, a block of 2 and 16 bits. These must match the sample loop, or the
    // duration the player reports would differ from the milliseconds the tests expect.
    le32(16);
    le16(1); // PCM
    le16(1);
    le32(8000);
    le32(16000);
    le16(2);
    le16(16);
    wav.append("data");
    le32(quint32(data.size()));
    return wav + data;
}

// Returns an empty string if the file cannot be opened or is written short, so callers check
// isEmpty before handing the path to a player.
QString writtenFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
        return {};
    return path;
}

} // namespace

// First in this file's process: the back end is not loaded yet.
TEST(MediaThreadPlayback, APlayBeforeTheBackEndIsLoadedOpensTheWindowAtOnceAndPlaysOnceItIs)
{
    // Whether the back end is ready is process-wide: once anything earlier in the process has
    // loaded it, the not-yet-loaded path cannot be reached, so the test skips.
    if (MediaThreadPlayer::backEndReady())
        GTEST_SKIP() << "the back end was loaded earlier in this process";
    QTemporaryDir dir;
    const QString first = writtenFile(dir, "17.wav", toneWav(1000));
    const QString second = writtenFile(dir, "18.wav", toneWav(1500));
    ASSERT_FALSE(second.isEmpty());
    QWidget owner;
    owner.show();
    PlayerWindowPlayback playback(&owner);
    // play() returns with the window already shown even though the back end is not loaded yet.
    playback.play(first, "First");
    QVKVoicemailAVPlayerViewController *window = playback.window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    // A second play before loading reuses the one window, and the last request wins: its title and
    // its source are what the window ends up with.
    playback.play(second, VoicemailBox::kPlayerTitle);
    EXPECT_EQ(playback.window(), window) << "one window at a time";
    // Still not loaded at this point, so the window and its source were set up without waiting for
    // the back end.
    EXPECT_FALSE(MediaThreadPlayer::backEndReady());

    EXPECT_EQ(window->windowTitle(), "Voicemail");
    EXPECT_EQ(window->player()->source(), QUrl::fromLocalFile(second));
    ASSERT_EVENTUALLY(window->player()->playbackState(), QMediaPlayer::PlayingState, kMediaThreadWait)
        << "error: " << window->player()->errorString().toStdString();
    // The 1500 ms duration tells the second file apart from the 1000 ms first one.
    ASSERT_EVENTUALLY(window->player()->duration(), 1500, kMediaThreadWait) << "the second file plays";
    window->close();
}

TEST(MediaThreadPlayback, PlaysPausesResumesAndReportsItsLengthAndPositionToTheEnd)
{
    QTemporaryDir dir;
    const QString file = writtenFile(dir, "19.wav", toneWav(3000));
    ASSERT_FALSE(file.isEmpty());
    MediaThreadPlayer player;
    // The player's work runs on its own media thread, never on the test's thread.
    EXPECT_NE(MediaThreadPlayer::mediaThread(), QThread::currentThread());
    QList<QMediaPlayer::PlaybackState> states;
    QList<qint64> durations;
    // The slots run on the main thread and record each change in order, so the exact sequence can
    // be compared below.
    QObject::connect(&player, &MediaThreadPlayer::playbackStateChanged,
                     [&](QMediaPlayer::PlaybackState state) { states << state; });
    QObject::connect(&player, &MediaThreadPlayer::durationChanged, [&](qint64 ms) { durations << ms; });

    player.setSource(QUrl::fromLocalFile(file));
    player.play();
    // play() returns before the media thread acts, and the getter gives the last state relayed
    // back, which is still Stopped.
    EXPECT_EQ(player.playbackState(), QMediaPlayer::StoppedState) << "what the player reports, not what was asked";
    ASSERT_EVENTUALLY(player.playbackState(), QMediaPlayer::PlayingState, kMediaThreadWait)
        << "error: " << player.errorString().toStdString();
    ASSERT_EVENTUALLY(player.duration(), 3000, kMediaThreadWait);
    // durationChanged fired once, with 3000 and no intermediate value.
    EXPECT_EQ(durations, QList<qint64>({3000}));
    ASSERT_EVENTUALLY(player.position() > 0, true, kMediaThreadWait);

    player.pause();
    ASSERT_EVENTUALLY(player.playbackState(), QMediaPlayer::PausedState, kMediaThreadWait);
    // Paused short of the end, so the resume below still has sound left to play through to
    // EndOfMedia.
    EXPECT_LT(player.position(), 3000);
    EXPECT_NE(player.mediaStatus(), QMediaPlayer::EndOfMedia);

    player.play();
    ASSERT_EVENTUALLY(player.mediaStatus(), QMediaPlayer::EndOfMedia, kMediaThreadWait);
    EXPECT_EQ(player.playbackState(), QMediaPlayer::StoppedState);
    // Exactly four state changes, in this order: playing, paused, playing again, and stopped at
    // the end.
    EXPECT_EQ(states,
              QList<QMediaPlayer::PlaybackState>({QMediaPlayer::PlayingState, QMediaPlayer::PausedState,
                                                  QMediaPlayer::PlayingState, QMediaPlayer::StoppedState}));
    EXPECT_EQ(player.error(), QMediaPlayer::NoError);
    EXPECT_FALSE(player.hasVideo());
}

TEST(MediaThreadPlayback, AFileThatIsNotSoundIsReportedAsAnError)
{
    QTemporaryDir dir;
    // Plain text under a .wav name: the name alone does not make the file playable.
    const QString file = writtenFile(dir, "20.wav", "not a sound at all");
    ASSERT_FALSE(file.isEmpty());
    MediaThreadPlayer player;
    QList<QMediaPlayer::Error> errors;
    QStringList texts;
    QObject::connect(&player, &MediaThreadPlayer::errorOccurred, [&](QMediaPlayer::Error error, const QString &text) {
        errors << error;
        texts << text;
    });
    player.setSource(QUrl::fromLocalFile(file));
    player.play();
    // The failure is reported as InvalidMedia with a ResourceError. The signal's text equals
    // errorString(), and the duration stays 0.
    ASSERT_EVENTUALLY(player.mediaStatus(), QMediaPlayer::InvalidMedia, kMediaThreadWait);
    EXPECT_EQ(player.error(), QMediaPlayer::ResourceError);
    EXPECT_FALSE(player.errorString().isEmpty());
    ASSERT_FALSE(errors.isEmpty());
    EXPECT_EQ(errors.last(), QMediaPlayer::ResourceError);
    EXPECT_EQ(texts.last(), player.errorString());
    EXPECT_EQ(player.duration(), 0);
}

TEST(MediaThreadPlayback, TheWindowsControlsFollowAndDriveThePlayer)
{
    QTemporaryDir dir;
    const QString file = writtenFile(dir, "21.wav", toneWav(4000));
    ASSERT_FALSE(file.isEmpty());
    // Loading the back end first and waiting for it gives this test the loaded path, unlike the
    // first test.
    MediaThreadPlayer::prepareBackEnd();
    ASSERT_EVENTUALLY(MediaThreadPlayer::backEndReady(), true, kMediaThreadWait);

    QWidget owner;
    owner.show();
    PlayerWindowPlayback playback(&owner);
    playback.play(file, VoicemailBox::kPlayerTitle);
    QVKVoicemailAVPlayerViewController *window = playback.window();
    ASSERT_TRUE(window);
    // The button follows the reported state: it reads &Play right after play() and turns to &Pause
    // only once the player says it is playing.
    EXPECT_EQ(window->playButton()->text(), "&Play");
    ASSERT_EVENTUALLY(window->playButton()->text(), "&Pause", kMediaThreadWait)
        << "error: " << window->player()->errorString().toStdString();
    // The slider's range is the duration in milliseconds, 4000 for this file.
    ASSERT_EVENTUALLY(window->positionSlider()->maximum(), 4000, kMediaThreadWait);
    ASSERT_EVENTUALLY(window->positionSlider()->value() > 0, true, kMediaThreadWait);
    EXPECT_FALSE(window->videoView()->isVisible()) << "a sound has no picture";

    // Clicking while playing pauses, and the button returns to &Play.
    window->playButton()->click();
    ASSERT_EVENTUALLY(window->player()->playbackState(), QMediaPlayer::PausedState, kMediaThreadWait);
    EXPECT_EQ(window->playButton()->text(), "&Play");
    // Dragged to 3.5 s: the position and the time follow once the player is there.
    window->positionSlider()->setSliderDown(true);
    // Pressing, moving and releasing the slider stands for a drag, with the seek sent on release.
    // The label shows whole seconds, so 3500 ms reads "00:03".
    window->positionSlider()->setSliderPosition(3500);
    window->positionSlider()->setSliderDown(false);
    ASSERT_EVENTUALLY(window->player()->position(), 3500, kMediaThreadWait);
    ASSERT_EVENTUALLY(window->timeLabel()->text(), "00:03", kMediaThreadWait);
    EXPECT_EQ(window->positionSlider()->value(), 3500);

    // Resuming from 3.5 s soon reaches the end, and the button goes back to &Play.
    window->playButton()->click();
    ASSERT_EVENTUALLY(window->player()->mediaStatus(), QMediaPlayer::EndOfMedia, kMediaThreadWait);
    EXPECT_EQ(window->playButton()->text(), "&Play");
    window->close();
}

TEST(MediaThreadPlayback, ThePositionMovesFromTheKeyboardBySecondsAndToEitherEnd)
{
    QTemporaryDir dir;
    const QString file = writtenFile(dir, "22.wav", toneWav(4000));
    ASSERT_FALSE(file.isEmpty());
    MediaThreadPlayer::prepareBackEnd();
    ASSERT_EVENTUALLY(MediaThreadPlayer::backEndReady(), true, kMediaThreadWait);

    QWidget owner;
    owner.show();
    PlayerWindowPlayback playback(&owner);
    playback.play(file, VoicemailBox::kPlayerTitle);
    QVKVoicemailAVPlayerViewController *window = playback.window();
    ASSERT_TRUE(window);
    ASSERT_EVENTUALLY(window->positionSlider()->maximum(), 4000, kMediaThreadWait)
        << "error: " << window->player()->errorString().toStdString();
    // Playback began by itself, so this click pauses it; paused, the position cannot drift while
    // the keys are checked.
    window->playButton()->click();
    ASSERT_EVENTUALLY(window->player()->playbackState(), QMediaPlayer::PausedState, kMediaThreadWait);

    // Tabbed to, the position is moved with the keys a slider takes: Home and End, a second per arrow.
    QSlider *position = window->positionSlider();
    // One key press, with the slider value in ms and the time text expected after it.
    struct Step {
        Qt::Key key;
        qint64 at;
        const char *time;
    };
    // Each step starts where the previous one left off: Home gives 0, Right gives 1000 then 2000,
    // Left goes back to 1000, and End goes to the maximum, 4000.
    for (const Step &s : {Step{Qt::Key_Home, 0, "00:00"}, Step{Qt::Key_Right, 1000, "00:01"},
                          Step{Qt::Key_Right, 2000, "00:02"}, Step{Qt::Key_Left, 1000, "00:01"},
                          Step{Qt::Key_End, 4000, "00:04"}}) {
        SCOPED_TRACE(QTest::toString(s.key));
        QTest::keyClick(position, s.key);
        // The slider's value changes at once, while the player's position and the label follow
        // only after the media thread has seeked.
        EXPECT_EQ(position->value(), s.at);
        ASSERT_EVENTUALLY(window->player()->position(), s.at, kMediaThreadWait);
        ASSERT_EVENTUALLY(window->timeLabel()->text(), s.time, kMediaThreadWait);
    }
    window->close();
}

TEST(MediaThreadPlayback, AFileThatCannotBePlayedSaysSoInTheWindowUntilOneThatCanIsLoaded)
{
    QTemporaryDir dir;
    // 20000 copies of one byte under an .mp4 name, which no decoder can read.
    const QString broken = writtenFile(dir, "23.mp4", QByteArray(20000, '\x5a'));
    const QString sound = writtenFile(dir, "24.wav", toneWav(2000));
    ASSERT_FALSE(broken.isEmpty());
    ASSERT_FALSE(sound.isEmpty());
    MediaThreadPlayer::prepareBackEnd();
    ASSERT_EVENTUALLY(MediaThreadPlayer::backEndReady(), true, kMediaThreadWait);

    QWidget owner;
    owner.show();
    PlayerWindowPlayback playback(&owner);
    playback.play(broken, VoicemailBox::kPlayerTitle);
    QVKVoicemailAVPlayerViewController *window = playback.window();
    ASSERT_TRUE(window);
    // isVisibleTo(window) tests the label's own shown state within the window, not whether the
    // screen shows it, and it starts hidden.
    EXPECT_FALSE(window->errorLabel()->isVisibleTo(window));
    // Not shown as playing: the window says the message cannot be played, and Play is offered again.
    ASSERT_EVENTUALLY(window->errorLabel()->isVisibleTo(window), true, kMediaThreadWait);
    EXPECT_EQ(window->errorLabel()->text(), "This voicemail cannot be played.");
    EXPECT_EQ(window->errorLabel()->textFormat(), Qt::PlainText);
    ASSERT_EVENTUALLY(window->playButton()->text(), "&Play", kMediaThreadWait);
    // After the failure the time stays at zero.
    EXPECT_EQ(window->timeLabel()->text(), "00:00");

    // The next message played in the window plays, and the line goes.
    playback.play(sound, VoicemailBox::kPlayerTitle);
    // The same window takes the next message, and the error line is hidden at once, before the
    // player reports anything. The check after &Pause shows that it stays hidden once the sound
    // plays.
    EXPECT_EQ(playback.window(), window);
    EXPECT_FALSE(window->errorLabel()->isVisibleTo(window));
    ASSERT_EVENTUALLY(window->playButton()->text(), "&Pause", kMediaThreadWait)
        << "error: " << window->player()->errorString().toStdString();
    EXPECT_FALSE(window->errorLabel()->isVisibleTo(window)) << "error: " << window->player()->errorString().toStdString();
    window->close();
}
