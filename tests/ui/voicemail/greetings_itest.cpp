// The greeting screen against the fake platform site's greetings: the rows from the list reply, recording a
// greeting from a test sample source into an 8 kHz 8-bit mono WAV that is uploaded with the request's parts,
// cancelling, uploading a chosen file, playing (a fresh download each time) and deleting.
#include "account/QVXUserProfile.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakePlatformServer.h"
#include "support/FakeVoicemailSite.h"
#include "foundation/Paths.h"
#include "support/TestKit.h"
#include "ui/voicemail/GreetingManager.h"
#include "ui/voicemail/VoicemailBox.h"

#include <QFile>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QtEndian>

#include <array>
#include <iostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kGreetingWait = tarnel::test::kStateWaitMs;

// Samples as a microphone would deliver them: what is fed becomes readable and announced.
class TestSampleSource : public QIODevice
{
public:
    explicit TestSampleSource(QObject *parent) : QIODevice(parent) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_data.size() + QIODevice::bytesAvailable(); }
    void feed(const QByteArray &samples)
    {
        m_data += samples;
        emit readyRead();
    }

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = qMin<qint64>(max, m_data.size());
        memcpy(data, m_data.constData(), size_t(n));
        m_data.remove(0, n);
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
};

class GreetingPlayback : public AudioPlayback
{
public:
    void play(const QString &file, const QString &title) override
    {
        titles << title;
        bytes << fileBytes(file);
    }
    QStringList titles;
    QList<QByteArray> bytes;
};

quint32 greetingLe32(const QByteArray &b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }
quint16 le16(const QByteArray &b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }

class GreetingScreenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        site->setGreeting("201", "temp", "TEMP-AUDIO");
        site->setGreeting("201", "greet", "NAME-AUDIO");
        installVoicemailSite(server, site);
        profile->setServer("pbx.example.com");
        profile->setExtension("201");
        profile->setNetworkToken("tok-gr");
        GreetingManager::Sources s;
        s.profile = profile;
        s.playback = &playback;
        s.openSource = [this](QObject *owner) -> QIODevice * {
            ++opened;
            source = new TestSampleSource(owner);
            return source;
        };
        manager.setSources(s);
        manager.load();
        ASSERT_EVENTUALLY(manager.isLoading(), false, kGreetingWait);
    }
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }
    static testing::AssertionResult idle()
    {
        return waitFor("the agent's running requests", [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount(); },
                       0, kGreetingWait);
    }
    QList<RecordedRequest> uploads() const
    {
        return server.requests(FakePlatformServer::restPath("post/user/mailboxgreeting/*"));
    }

    FakePlatformServer server;
    std::shared_ptr<FakeVoicemailSite> site = std::make_shared<FakeVoicemailSite>();
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    GreetingPlayback playback;
    GreetingManager manager;
    QPointer<TestSampleSource> source;
    int opened = 0;
};

} // namespace

TEST(GreetingTexts, RowsTimesAndTheWavHeader)
{
    const char *types[] = {"busy", "unavail", "temp", "greet"};
    const char *titles[] = {"Busy Greeting", "Unavailable Greeting", "Temporary Greeting", "Name Prompt"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(GreetingManager::typeOf(row), types[row]);
        EXPECT_EQ(GreetingManager::rowOf(types[row]), row);
        EXPECT_EQ(GreetingManager::titleOf(row), titles[row]);
    }
    EXPECT_EQ(GreetingManager::rowOf("other"), -1);
    const std::pair<qint64, const char *> times[] = {
        {0, "00:00"}, {75, "01:15"}, {3599, "59:59"}, {3600, "00:00"}, {3675, "01:15"}};
    for (const auto &[seconds, text] : times)
        EXPECT_EQ(GreetingManager::recordingTimeText(seconds), text) << seconds;

    const QByteArray h = WavFile::header(800);
    ASSERT_EQ(h.size(), 44);
    EXPECT_EQ(h.left(4), "RIFF");
    EXPECT_EQ(greetingLe32(h, 4), 836u);
    EXPECT_EQ(h.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(le16(h, 20), 1);     // linear PCM
    EXPECT_EQ(le16(h, 22), 1);     // mono
    EXPECT_EQ(greetingLe32(h, 24), 8000u); // 8 kHz
    EXPECT_EQ(greetingLe32(h, 28), 8000u); // bytes a second
    EXPECT_EQ(le16(h, 32), 1);     // block
    EXPECT_EQ(le16(h, 34), 8);     // 8-bit
    EXPECT_EQ(h.mid(36, 4), "data");
    EXPECT_EQ(greetingLe32(h, 40), 800u);
}

TEST_F(GreetingScreenTest, RowsShowWhichGreetingsTheServerHolds)
{
    const bool has[] = {false, false, true, true};
    const char *files[] = {"", "", "temp.mp3", "greet.mp3"};
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(manager.hasGreeting(row), has[row]) << row;
        EXPECT_EQ(manager.fileName(row), files[row]) << row;
    }
    // An empty list clears the loading state and shows no greeting.
    server.rest("GET", "get/user/mailboxgreeting/*", FakeResponse::json(QJsonObject{{"data", QJsonArray()}}));
    manager.load();
    EXPECT_TRUE(manager.isLoading());
    ASSERT_EVENTUALLY(manager.isLoading(), false, kGreetingWait);
    for (int row = 0; row < 4; ++row)
        EXPECT_FALSE(manager.hasGreeting(row));
}

TEST_F(GreetingScreenTest, RecordingUploadsAWavWithTheRequestsParts)
{
    ASSERT_TRUE(manager.record(1));
    ASSERT_TRUE(source);
    EXPECT_EQ(manager.recordingRow(), std::optional<int>(1));
    EXPECT_EQ(manager.recordingTime(), "00:00");
    EXPECT_FALSE(manager.record(0)) << "one recording at a time";
    QByteArray samples;
    for (int i = 0; i < 1600; ++i)
        samples.append(char(0x80 + (i % 32) - 16));
    source->feed(samples.left(1000));
    source->feed(samples.mid(1000));
    const QString recorded = manager.recorder()->filePath();
    EXPECT_TRUE(recorded.endsWith(".wav"));
    EXPECT_EQ(QFileInfo(recorded).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    manager.finishRecording(false);
    EXPECT_FALSE(manager.recordingRow());
    EXPECT_FALSE(manager.hasGreeting(1)) << "the row switches once the upload succeeded";
    ASSERT_EVENTUALLY(manager.hasGreeting(1), true, kGreetingWait);
    EXPECT_EQ(manager.fileName(1), "unavail.mp3");

    ASSERT_EQ(uploads().size(), 1);
    const RecordedRequest upload = uploads().first();
    EXPECT_EQ(upload.path, "/RESTful/index.php/post/user/mailboxgreeting/201");
    const RecordedPart *file = upload.part("unavail");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fileName, QFileInfo(recorded).fileName());
    EXPECT_EQ(file->data, WavFile::header(1600) + samples);
    for (const char *method :
         {"greet_add_method_busy", "greet_add_method_greet", "greet_add_method_unavail", "greet_add_method_temp"}) {
        ASSERT_TRUE(upload.part(method)) << method;
        EXPECT_EQ(upload.part(method)->data, "upload");
    }
    EXPECT_EQ(site->greeting("201", "unavail"), WavFile::header(1600) + samples);
    EXPECT_FALSE(QFile::exists(recorded)) << "the recording's file goes once uploaded";
    EXPECT_FALSE(manager.recorder()) << "the next recording gets a new recorder";
}

TEST_F(GreetingScreenTest, CancelUploadsNothingAndTheNextRecordingReusesTheFile)
{
    ASSERT_TRUE(manager.record(0));
    source->feed(QByteArray(400, char(0x80)));
    const QString first = manager.recorder()->filePath();
    ASSERT_TRUE(QFile::exists(first));
    manager.finishRecording(true);
    EXPECT_FALSE(manager.recordingRow());
    EXPECT_FALSE(QFile::exists(first)) << "a cancelled recording leaves nothing of the user's voice";
    drainEvents();
    EXPECT_TRUE(uploads().isEmpty());
    ASSERT_TRUE(manager.record(1));
    EXPECT_EQ(manager.recorder()->filePath(), first);
    EXPECT_EQ(opened, 2);
    manager.finishRecording(true);
    EXPECT_FALSE(QFile::exists(first));

    // A recording under way when the screen goes is removed with it.
    QString during;
    {
        GreetingManager closing;
        GreetingManager::Sources s;
        s.profile = profile;
        s.openSource = [](QObject *owner) -> QIODevice * { return new TestSampleSource(owner); };
        closing.setSources(s);
        ASSERT_TRUE(closing.record(0));
        during = closing.recorder()->filePath();
        ASSERT_TRUE(QFile::exists(during));
    }
    EXPECT_FALSE(QFile::exists(during));
}

TEST_F(GreetingScreenTest, AChosenFileIsUploadedPlayedAfreshAndDeleted)
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath("my greeting.mp3");
    QFile f(chosen);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("CHOSEN");
    f.close();
    ASSERT_TRUE(manager.uploadFile(0, chosen));
    ASSERT_EVENTUALLY(manager.hasGreeting(0), true, kGreetingWait);
    EXPECT_EQ(uploads().last().part("busy")->fileName, "my greeting.mp3");
    EXPECT_EQ(site->greeting("201", "busy"), "CHOSEN");

    manager.play(2);
    ASSERT_EVENTUALLY(playback.bytes.size(), 1, kGreetingWait);
    site->setGreeting("201", "temp", "TEMP-NEWER");
    manager.play(2);
    ASSERT_EVENTUALLY(playback.bytes.size(), 2, kGreetingWait);
    EXPECT_EQ(playback.bytes, QList<QByteArray>({"TEMP-AUDIO", "TEMP-NEWER"}));
    EXPECT_EQ(playback.titles, QStringList({"Voicemail", "Voicemail"}));

    QList<int> asked;
    QObject::connect(&manager, &GreetingManager::deleteConfirmationRequested, [&](int row) { asked << row; });
    manager.deleteRow(1); // nothing there: nothing to ask
    manager.deleteRow(2);
    EXPECT_EQ(asked, QList<int>({2}));
    manager.confirmDelete(2);
    ASSERT_EVENTUALLY(manager.hasGreeting(2), false, kGreetingWait);
    EXPECT_FALSE(site->hasGreeting("201", "temp"));
    EXPECT_TRUE(manager.fileName(2).isEmpty());
}

TEST_F(GreetingScreenTest, WithoutASourceTheRowStaysAndSaysWhy)
{
    GreetingManager::Sources s;
    s.profile = profile;
    s.openSource = [](QObject *) -> QIODevice * { return nullptr; };
    manager.setSources(s);
    QStringList failures;
    QObject::connect(&manager, &GreetingManager::failed, [&](const QString &text) { failures << text; });
    EXPECT_FALSE(manager.record(0));
    EXPECT_FALSE(manager.recordingRow());
    EXPECT_EQ(failures, QStringList({"No microphone could be opened for recording."}));
    ASSERT_TRUE(manager.recorder());
    EXPECT_FALSE(manager.recorder()->filePath().isEmpty());
    EXPECT_FALSE(QFile::exists(manager.recorder()->filePath())) << "no header-only file is left";
}

// The user's voice is recorded into the program's own private folder, never the shared temporary one. A run
// ended by a signal (a logout's SIGTERM) runs no destructor and leaves its recording there: the next start
// removes what was written before it, never a recording it has started itself.
TEST_F(GreetingScreenTest, RecordingsLiveInTheProgramsPrivateFolderAndLeftoversGoAtTheNextStart)
{
    ASSERT_TRUE(manager.record(0));
    source->feed(QByteArray(400, char(0x80)));
    const QString recording = manager.recorder()->filePath();
    const QString folder = QFileInfo(recording).absolutePath();
    EXPECT_EQ(folder, QFileInfo(GreetingRecorder::recordingsFolder()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(recording).absoluteFilePath().startsWith(QFileInfo(Paths::cacheDir()).absoluteFilePath() + "/"))
        << recording.toStdString();
    EXPECT_NE(QFileInfo(folder).absoluteFilePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(Paths::isPrivateFolder(folder));

    // What an earlier run left: an older file in the same folder.
    const QString leftover = QDir(folder).filePath("0a1b2c3d-earlier-run.wav");
    {
        QFile file(leftover);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(WavFile::header(0));
        file.flush();
        file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
    }
    const QDateTime start = QDateTime::currentDateTime().addSecs(-1);
    EXPECT_EQ(GreetingRecorder::removeLeftovers(start), 1);
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_TRUE(QFile::exists(recording)) << "this run's recording stays";
    manager.finishRecording(true);
    EXPECT_FALSE(QFile::exists(recording));
}

namespace {

// A chosen file for the row's upload, in a folder of the test's own.
QString greetingFile(const QTemporaryDir &dir, const QByteArray &audio)
{
    const QString path = dir.filePath(QString::fromLatin1(audio) + ".mp3");
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(audio);
    return path;
}

} // namespace

TEST_F(GreetingScreenTest, AListAskedBeforeAChangeMadeHereNeverUndoesIt)
{
    // From now on every list the site makes when asked waits until the test lets it go.
    HeldReplies lists;
    server.rest("GET", "get/user/mailboxgreeting/*", lists.holding([site = site](const RecordedRequest &r) {
        return FakeResponse::json(site->greetingListReply(r.captures.value(0)));
    }));
    manager.load();
    ASSERT_EVENTUALLY(lists.count(), 1, kGreetingWait) << "the list was not asked";
    // While it is on its way: a busy greeting chosen here, the temporary one deleted here.
    QTemporaryDir dir;
    ASSERT_TRUE(manager.uploadFile(0, greetingFile(dir, "BUSY")));
    ASSERT_EVENTUALLY(manager.hasGreeting(0), true, kGreetingWait);
    QSignalSpy changes(&manager, &GreetingManager::changed);
    manager.confirmDelete(2);
    ASSERT_EVENTUALLY(changes.count(), 1, kGreetingWait) << "the delete was not answered";
    EXPECT_FALSE(site->hasGreeting("201", "temp"));
    lists.release(0);
    ASSERT_EVENTUALLY(manager.isLoading(), false, kGreetingWait) << "the list asked before never came";
    EXPECT_TRUE(manager.hasGreeting(0)) << "the greeting chosen here is gone again";
    EXPECT_FALSE(manager.hasGreeting(1));
    EXPECT_FALSE(manager.hasGreeting(2)) << "the greeting deleted here came back";
    EXPECT_TRUE(manager.hasGreeting(3));

    // Two lists: the first answered last. It is older than the second, which knows of a greeting recorded
    // elsewhere meanwhile and of the busy one deleted elsewhere.
    manager.load();
    ASSERT_EVENTUALLY(lists.count(), 2, kGreetingWait) << "the first list was not asked";
    site->setGreeting("201", "unavail", "ELSEWHERE");
    site->removeGreeting("201", "busy");
    manager.load();
    ASSERT_EVENTUALLY(lists.count(), 3, kGreetingWait) << "the second list was not asked";
    lists.release(2);
    ASSERT_EVENTUALLY(manager.isLoading(), false, kGreetingWait) << "the second list never came";
    lists.release(1);
    ASSERT_TRUE(idle()) << "the first list never came";
    drainEvents();
    const bool held[] = {false, true, false, true};
    for (int row = 0; row < GreetingManager::kRowCount; ++row)
        EXPECT_EQ(manager.hasGreeting(row), held[row]) << "row " << row << ": the older list was shown over the newer";

    // A list asked after the change is the site's word: a greeting chosen here and then deleted elsewhere goes.
    ASSERT_TRUE(manager.uploadFile(0, greetingFile(dir, "AGAIN")));
    ASSERT_EVENTUALLY(manager.hasGreeting(0), true, kGreetingWait);
    site->removeGreeting("201", "busy");
    manager.load();
    ASSERT_EVENTUALLY(lists.count(), 4, kGreetingWait);
    lists.release(3);
    ASSERT_EVENTUALLY(manager.isLoading(), false, kGreetingWait);
    EXPECT_FALSE(manager.hasGreeting(0)) << "a change confirmed by a later list still stood over the site's word";
}

namespace {

// The seeds the greeting walk takes: the fixed ones, one given by TARNEL_GREETING_WALK_SEED instead, and as many
// fresh ones as TARNEL_GREETING_WALK_SEEDS asks for.
std::vector<unsigned> greetingWalkSeeds()
{
    bool given = false;
    if (const uint one = qEnvironmentVariable("TARNEL_GREETING_WALK_SEED").toUInt(&given); given)
        return {one};
    std::vector<unsigned> seeds = {1, 2, 3, 4, 5};
    std::random_device fresh;
    for (int i = 0; i < qEnvironmentVariableIntValue("TARNEL_GREETING_WALK_SEEDS"); ++i)
        seeds.push_back(fresh());
    return seeds;
}

} // namespace

// Generated sequences of loads, greetings chosen and deleted here, greetings changed elsewhere, and list replies
// let go in any order. After every step that settles, the rows are the state of the newest list taken (never
// an older one's), with every change made here that no list asked after it has confirmed laid over it.
TEST_F(GreetingScreenTest, GeneratedListsAndChangesInAnyOrderShowTheNewestListWithTheChangesMadeHere)
{
    using Rows = std::array<bool, GreetingManager::kRowCount>;
    int loads = 1; // the manager numbers its loads from 1 (SetUp's) on, across the seeds
    for (const unsigned seed : greetingWalkSeeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " (TARNEL_GREETING_WALK_SEED replays it)");
        std::cout << "greeting walk seed " << seed << std::endl;
        std::mt19937 random(seed);
        const auto oneOf = [&random](int n) { return int(random() % unsigned(n)); };

        // The site starts as SetUp left it, and so do the rows: the first list (number 1) is taken.
        for (int row = 0; row < GreetingManager::kRowCount; ++row)
            site->removeGreeting("201", GreetingManager::typeOf(row));
        site->setGreeting("201", "temp", "T");
        site->setGreeting("201", "greet", "G");
        HeldReplies lists;
        server.rest("GET", "get/user/mailboxgreeting/*", lists.holding([site = site](const RecordedRequest &r) {
            return FakeResponse::json(site->greetingListReply(r.captures.value(0)));
        }));
        const auto siteRows = [this] {
            Rows rows{};
            for (int row = 0; row < GreetingManager::kRowCount; ++row)
                rows[size_t(row)] = site->hasGreeting("201", GreetingManager::typeOf(row));
            return rows;
        };
        manager.load();
        ASSERT_EVENTUALLY(lists.count(), 1, kGreetingWait);
        lists.release(0);
        ASSERT_EVENTUALLY(manager.isLoading(), false, kGreetingWait);
        const int first = ++loads; // held reply 0

        struct AskedList {
            int number;     // as the manager numbers its loads
            Rows snapshot;  // the site when the list was made
            bool released = false;
        };
        struct MadeHere {
            int row;
            bool held;
            int listsAsked; // the lists asked when the change's answer came
        };
        int &asked = loads;
        std::vector<AskedList> sent{{asked, siteRows(), true}};
        int newestTaken = asked;
        std::vector<MadeHere> changes;
        int running = 0; // lists let go of none yet: the agent's requests still running
        QTemporaryDir dir;

        const auto expected = [&] {
            Rows rows{};
            for (const AskedList &list : sent)
                if (list.number == newestTaken)
                    rows = list.snapshot;
            for (const MadeHere &change : changes)
                if (change.listsAsked >= newestTaken)
                    rows[size_t(change.row)] = change.held;
            return rows;
        };
        const auto settled = [&] {
            return waitFor("the requests other than the held lists", [] {
                return QVXNetworkAgent::sharedInstance()->runningRequestCount();
            }, running, kGreetingWait);
        };
        QSignalSpy answers(&manager, &GreetingManager::changed); // the lists are held: only a change's answer

        for (int step = 0; step < 60; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int row = oneOf(GreetingManager::kRowCount);
            switch (oneOf(running < 4 ? 5 : 4)) {
            case 0: { // a greeting chosen here
                answers.clear();
                ASSERT_TRUE(manager.uploadFile(row, greetingFile(dir, "UP" + QByteArray::number(step))));
                ASSERT_EVENTUALLY(answers.count(), 1, kGreetingWait) << "the upload was not answered";
                changes.push_back({row, true, asked});
                break;
            }
            case 1: { // a greeting the site holds deleted here
                if (!site->hasGreeting("201", GreetingManager::typeOf(row)))
                    continue;
                answers.clear();
                manager.confirmDelete(row);
                ASSERT_EVENTUALLY(answers.count(), 1, kGreetingWait) << "the delete was not answered";
                changes.push_back({row, false, asked});
                break;
            }
            case 2: // a greeting changed elsewhere
                if (site->hasGreeting("201", GreetingManager::typeOf(row)))
                    site->removeGreeting("201", GreetingManager::typeOf(row));
                else
                    site->setGreeting("201", GreetingManager::typeOf(row), "ELSEWHERE");
                continue;
            case 3: { // one of the lists on their way answered
                std::vector<size_t> waiting;
                for (size_t i = 0; i < sent.size(); ++i)
                    if (!sent[i].released)
                        waiting.push_back(i);
                if (waiting.empty())
                    continue;
                AskedList &list = sent[waiting[size_t(oneOf(int(waiting.size())))]];
                list.released = true;
                lists.release(list.number - first);
                --running;
                ASSERT_TRUE(settled());
                drainEvents();
                newestTaken = std::max(newestTaken, list.number);
                break;
            }
            default: { // a load
                manager.load();
                ++asked;
                ++running;
                ASSERT_EVENTUALLY(lists.count(), asked - first + 1, kGreetingWait) << "the list was not asked";
                sent.push_back({asked, siteRows(), false});
                continue; // the rows show loading until a list comes
            }
            }
            if (manager.isLoading())
                continue;
            const Rows want = expected();
            for (int r = 0; r < GreetingManager::kRowCount; ++r)
                ASSERT_EQ(manager.hasGreeting(r), want[size_t(r)]) << "row " << r << " after step " << step;
        }
        lists.releaseAll();
        ASSERT_TRUE(idle());
        drainEvents();
    }
}
