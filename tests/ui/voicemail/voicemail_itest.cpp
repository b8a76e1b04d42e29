// The voicemail tab against the fake platform site's mailbox: the list and its texts, ticks and the batch
// actions, per-row downloads played into a test sink, saving in the message's own kind, the list fetched
// again on a SIP NOTIFY, and calling a caller back through a real SIP engine on loopback.
#include "account/QVXUserProfile.h"
#include "calling/AppCoreDelegate.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkError.h"
#include "helpers/LoopbackBed.h"
#include "support/FakePlatformServer.h"
#include "support/FakeVoicemailSite.h"
#include "support/LogCapture.h"
#include "support/ModelChecks.h"
#include "support/SchemePalettes.h"
#include "support/TestKit.h"
#include "support/VideoClip.h"
#include "foundation/UserDefaults.h"
#include "ui/common/ScreenEvents.h"
#include "ui/common/Theme.h"
#include "ui/main/SideMenuState.h"
#include "ui/voicemail/VoicemailBox.h"
#include "ui/voicemail/VoicemailListModel.h"
#include "ui/voicemail/VoicemailScreens.h"

#include <atomic>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QPainter>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kVoicemailWait = tarnel::test::kStateWaitMs;

// Where the tab plays: what it was given, and the bytes the file held then.
class RecordingPlayback : public AudioPlayback
{
public:
    void play(const QString &file, const QString &title) override
    {
        files << file;
        titles << title;
        QFile f(file);
        bytes << (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }
    QStringList files;
    QStringList titles;
    QList<QByteArray> bytes;
};

class VoicemailTabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        site->addMessage("201", voicemailEntryJson("17", "0301", "Ann", "75", "2024-06-03 10:00", false, false),
                         "AUDIO-17");
        site->addMessage("201", voicemailEntryJson("18", "0302", "Bob", "3700", "2024-06-03 11:00", true, false),
                         "VIDEO-18");
        site->addMessage("201", voicemailEntryJson("19", "0303", "Cy", "abc", "2024-06-03 12:00", false, true),
                         "AUDIO-19");
        site->setMailboxOfToken("tok-vm", "201");
        installVoicemailSite(server, site);
        profile->setServer("pbx.example.com");
        profile->setExtension("201");
        profile->setNetworkToken("tok-vm");
    }
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    VoicemailBox::Sources sources()
    {
        VoicemailBox::Sources s;
        s.profile = profile;
        s.playback = &playback;
        s.placeCall = [this](const QString &number, const QString &name, bool video) {
            calls << QStringLiteral("%1|%2|%3").arg(number, name, video ? "video" : "voice");
        };
        return s;
    }
    void fetched(VoicemailBox &box, int count)
    {
        box.fetch();
        ASSERT_EVENTUALLY(box.count(), count, kVoicemailWait);
    }
    // Waits until every request of the agent has its answer.
    static testing::AssertionResult idle()
    {
        return waitFor(
            "the agent's running requests", [] { return QVXNetworkAgent::sharedInstance()->runningRequestCount(); }, 0,
            kVoicemailWait);
    }
    int requestsTo(const QString &relative) const
    {
        return int(server.requests(FakePlatformServer::restPath(relative)).size());
    }
    QString lastPathTo(const QString &relative) const
    {
        const auto found = server.requests(FakePlatformServer::restPath(relative));
        return found.isEmpty() ? QString() : found.last().path;
    }

    FakePlatformServer server;
    std::shared_ptr<FakeVoicemailSite> site = std::make_shared<FakeVoicemailSite>();
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    RecordingPlayback playback;
    QStringList calls;
};

} // namespace

TEST(VoicemailTexts, DurationsCallersAndSaveNames)
{
    const std::pair<QString, QString> durations[] = {{"75", "01:15"},  {"3700", "01:40"}, {"0", "00:00"},
                                                     {"59", "00:59"},  {"", "00:00"},     {"abc", "00:00"},
                                                     {"12a", "00:00"}, {"-5", "00:00"},   {" 75", "00:00"}};
    for (const auto &[duration, text] : durations)
        EXPECT_EQ(VoicemailBox::durationText(duration), text) << duration.toStdString();

    const QString folder = QDir::temp().filePath("mailbox");
    const QVVoicemailRecord audio("200", "Front desk", "12", "17", "t", false, false, folder);
    const QVVoicemailRecord video("201", "Lobby", "12", "18", "t", false, true, folder);
    EXPECT_EQ(VoicemailBox::callerText(audio), "Front desk <200>");
    EXPECT_EQ(VoicemailBox::suggestedSaveName({}), "");
    EXPECT_EQ(VoicemailBox::suggestedSaveName({audio}), "Voicemail.mp3");
    EXPECT_EQ(VoicemailBox::suggestedSaveName({video}), "Voicemail.mp4");
    EXPECT_EQ(VoicemailBox::suggestedSaveName({audio, video}), "Voicemail.zip");
}

TEST_F(VoicemailTabTest, ListTicksAndBatchActions)
{
    VoicemailBox box;
    box.setSources(sources());
    VoicemailListModel model(&box);
    ModelChecks checks(&model);
    ModelSignalLog rowLog(&model);
    fetched(box, 3);
    EXPECT_EQ(rowLog.take(), QStringList({"reset"}));

    struct Row {
        QString caller, time, duration;
        bool unread;
    };
    const Row rows[] = {{"Ann <0301>", "2024-06-03 10:00", "01:15", true},
                        {"Bob <0302>", "2024-06-03 11:00", "01:40", true},
                        {"Cy <0303>", "2024-06-03 12:00", "00:00", false}};
    for (int i = 0; i < 3; ++i) {
        const QModelIndex index = model.index(i);
        EXPECT_EQ(index.data().toString(), rows[i].caller);
        EXPECT_EQ(index.data(VoicemailListModel::TimeRole).toString(), rows[i].time);
        EXPECT_EQ(index.data(VoicemailListModel::DurationRole).toString(), rows[i].duration);
        EXPECT_EQ(index.data(VoicemailListModel::UnreadRole).toBool(), rows[i].unread);
        EXPECT_EQ(index.data(VoicemailListModel::MailboxRole).toString(), "201");
        EXPECT_FALSE(index.data(VoicemailListModel::HasFileRole).toBool());
        EXPECT_EQ(index.data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    }

    // What a screen reader says of each row, read through the list view as the accessibility bus reads it:
    // what the row draws, in reading order, "new" for an unheard message.
    {
        QListView view;
        view.setModel(&model);
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->childCount(), 3);
        const char *said[] = {"new, Ann <0301>, 2024-06-03 10:00, 01:15, Mailbox 201",
                              "new, Bob <0302>, 2024-06-03 11:00, 01:40, video, Mailbox 201",
                              "Cy <0303>, 2024-06-03 12:00, 00:00, Mailbox 201"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(list->child(i)->text(QAccessible::Name), QString::fromUtf8(said[i])) << i;
    }

    // Nothing ticked: the bar's actions send nothing.
    LogCapture log;
    EXPECT_FALSE(box.markTickedAsRead());
    EXPECT_FALSE(box.deleteTicked());
    EXPECT_FALSE(box.saveTickedTo(QDir::temp().filePath("none.mp3")));
    EXPECT_TRUE(log.contains("No selected records"));

    // A click ticks, a second unticks; the check state is the tick.
    box.toggleTicked(0);
    box.toggleTicked(0);
    EXPECT_TRUE(model.setData(model.index(0), Qt::Checked, Qt::CheckStateRole));
    box.setTicked(1, true);
    EXPECT_EQ(rowLog.take(),
              QStringList({"change 0-0 roles ", "change 0-0 roles ", "change 0-0 roles ", "change 1-1 roles "}));

    ASSERT_TRUE(box.markTickedAsRead());
    ASSERT_TRUE(idle());
    EXPECT_EQ(lastPathTo("v1/put/user/mailbox/message/*"), "/RESTful/index.php/v1/put/user/mailbox/message/17,18");
    EXPECT_TRUE(site->isRead("17"));
    EXPECT_TRUE(site->isRead("18"));
    EXPECT_FALSE(model.index(0).data(VoicemailListModel::UnreadRole).toBool());
    EXPECT_TRUE(box.tickedRecords().isEmpty()) << "a mark-read clears the ticks";
    EXPECT_EQ(rowLog.take(), QStringList({"change 0-2 roles "}));

    // Deleting two asks first; cancelling (no answer) sends nothing and keeps the ticks.
    QStringList asked;
    QObject::connect(&box, &VoicemailBox::deleteConfirmationRequested, [&](const QString &ids) { asked << ids; });
    box.setAllTicked(true);
    box.setTicked(1, false);
    ASSERT_TRUE(box.deleteTicked());
    EXPECT_EQ(asked, QStringList({"17,19"}));
    drainEvents();
    EXPECT_EQ(requestsTo("delete/user/mailbox/message/*"), 0);
    EXPECT_EQ(box.tickedRecords().size(), 2);
    rowLog.take();
    box.confirmDelete(asked.last());
    ASSERT_TRUE(idle());
    EXPECT_EQ(lastPathTo("delete/user/mailbox/message/*"), "/RESTful/index.php/delete/user/mailbox/message/17,19");
    ASSERT_EQ(box.count(), 1);
    EXPECT_EQ(box.row(0).record.vmId(), "18");
    EXPECT_FALSE(box.row(0).ticked);
    EXPECT_EQ(site->messageIds("201"), QStringList({"18"}));
    EXPECT_EQ(rowLog.take(), QStringList({"remove 2-2", "remove 0-0", "change 0-0 roles "}));

    // A row's own delete asks for its id alone.
    box.deleteRow(0);
    EXPECT_EQ(asked.last(), "18");
    EXPECT_TRUE(checks.problems().isEmpty()) << checks.problems().join('\n').toStdString();
}

TEST_F(VoicemailTabTest, DownloadThenPlayIntoTheSinkAndMarkRead)
{
    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    const QString file = box.row(0).record.fileURL();
    ASSERT_FALSE(file.isEmpty());

    VoicemailListModel model(&box);
    const auto said = [&] { return model.index(0).data(Qt::AccessibleTextRole).toString(); };
    box.download(0);
    EXPECT_TRUE(box.row(0).downloading);
    EXPECT_EQ(said(), QString::fromUtf8("new, Ann <0301>, 2024-06-03 10:00, 01:15, Mailbox 201, Downloading…"));
    ASSERT_EVENTUALLY(box.row(0).hasFile, true, kVoicemailWait);
    EXPECT_FALSE(box.row(0).downloading);
    EXPECT_EQ(said(), "new, Ann <0301>, 2024-06-03 10:00, 01:15, Mailbox 201, Downloaded");
    EXPECT_EQ(fileBytes(file), "AUDIO-17");
    const int downloads = requestsTo("get/user/mailbox/*/message/*/download");
    box.download(0); // present: nothing sent
    drainEvents();
    EXPECT_EQ(requestsTo("get/user/mailbox/*/message/*/download"), downloads);

    box.play(0);
    ASSERT_EQ(playback.files, QStringList({file}));
    EXPECT_EQ(playback.titles, QStringList({"Voicemail"}));
    EXPECT_EQ(playback.bytes, QList<QByteArray>({"AUDIO-17"}));
    ASSERT_TRUE(idle());
    EXPECT_TRUE(site->isRead("17")) << "playing an unread message marks it read";
    EXPECT_TRUE(box.row(0).record.isRead());

    // The file went meanwhile: Play fetches it again and plays it once it is back.
    LogCapture log;
    ASSERT_TRUE(QFile::remove(file));
    box.play(0);
    EXPECT_EQ(playback.files.size(), 1);
    EXPECT_FALSE(box.row(0).hasFile);
    EXPECT_TRUE(box.row(0).downloading);
    EXPECT_TRUE(log.contains("File not exist"));
    ASSERT_EVENTUALLY(playback.files.size(), 2, kVoicemailWait);
    EXPECT_EQ(playback.bytes.last(), "AUDIO-17");
    EXPECT_TRUE(box.row(0).hasFile);

    // A refused download returns the row to its download button.
    server.rest("GET", "get/user/mailbox/*/message/*/download", FakeResponse::status(404));
    box.download(1);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(box.row(1).downloading);
    EXPECT_FALSE(box.row(1).hasFile);
}

TEST_F(VoicemailTabTest, SavesTickedMessagesInTheirOwnKind)
{
    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QList<int> rows;
        QByteArray bytes;
    };
    const Case cases[] = {{"one video", {1}, "VIDEO-18"},
                          {"one audio", {0}, "AUDIO-17"},
                          {"two as one archive", {0, 2}, "AUDIO-17AUDIO-19"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        box.setAllTicked(false);
        for (int row : c.rows)
            box.setTicked(row, true);
        const QString path = dir.filePath(VoicemailBox::suggestedSaveName(box.tickedRecords()));
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("OLD");
        old.close();
        bool saved = false;
        QMetaObject::Connection c2 = QObject::connect(&box, &VoicemailBox::saveFinished, [&](bool ok) { saved = ok; });
        ASSERT_TRUE(box.saveTickedTo(path));
        ASSERT_TRUE(idle());
        QObject::disconnect(c2);
        EXPECT_TRUE(saved);
        EXPECT_EQ(fileBytes(path), c.bytes);
    }
    EXPECT_FALSE(box.row(1).hasFile) << "a saved copy is not the row's own file";
}

TEST_F(VoicemailTabTest, ASipNotifyFetchesTheListAgain)
{
    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    site->addMessage("201", voicemailEntryJson("20", "0304", "Dee", "9", "2024-06-03 13:00", false, false), "A-20");
    NotificationCenter::defaultCenter().post(AppCoreDelegate::kNotifyReceived);
    ASSERT_EVENTUALLY(box.count(), 4, kVoicemailWait);
    EXPECT_EQ(box.row(3).record.vmId(), "20");
}

// A list on its way while a message is heard or deleted here describes the mailbox from before: it arrives
// later and must not make the message new again or bring it back, and a list overtaken by a newer one is dropped.
TEST_F(VoicemailTabTest, AListAskedBeforeAChangeMadeHereNeverUndoesIt)
{
    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    ASSERT_FALSE(box.row(box.rowOf("17")).record.isRead());
    // From now on the site reads the list when asked and answers it a second later.
    std::shared_ptr<FakeVoicemailSite> mailbox = site;
    server.rest("GET", "get/user/mailbox/*/message/view/list", [mailbox](const RecordedRequest &r) {
        return FakeResponse::json(mailbox->listReply(r.captures.value(0))).withDelay(1000);
    });
    QSignalSpy resets(&box, &VoicemailBox::didReset);
    const int listsBefore = requestsTo("get/user/mailbox/201/message/view/list");
    box.fetch();
    ASSERT_EVENTUALLY(requestsTo("get/user/mailbox/201/message/view/list") > listsBefore, true, kVoicemailWait)
        << "the list was not asked";
    box.setTicked(box.rowOf("17"), true);
    ASSERT_TRUE(box.markTickedAsRead());
    box.confirmDelete("18");
    ASSERT_EVENTUALLY(box.rowOf("18") < 0 && box.row(box.rowOf("17")).record.isRead(), true, kVoicemailWait);
    ASSERT_EVENTUALLY(resets.count(), 1, kVoicemailWait) << "the list asked before never came";
    EXPECT_EQ(box.count(), 2);
    EXPECT_LT(box.rowOf("18"), 0) << "the deleted message came back";
    ASSERT_GE(box.rowOf("17"), 0);
    EXPECT_TRUE(box.row(box.rowOf("17")).record.isRead()) << "the message heard here is new again";

    // Two lists: the first answered late, the second at once after a message came in. The late one is older.
    auto asked = std::make_shared<std::atomic<int>>(0);
    server.rest("GET", "get/user/mailbox/*/message/view/list", [mailbox, asked](const RecordedRequest &r) {
        FakeResponse reply = FakeResponse::json(mailbox->listReply(r.captures.value(0)));
        return ++*asked == 1 ? reply.withDelay(1000) : reply;
    });
    box.fetch();
    ASSERT_EVENTUALLY(asked->load(), 1, kVoicemailWait) << "the list was not asked";
    site->addMessage("201", voicemailEntryJson("20", "0304", "Dee", "9", "2024-06-03 13:00", false, false), "A-20");
    box.fetch();
    ASSERT_EVENTUALLY(asked->load(), 2, kVoicemailWait) << "the second list was not asked";
    // Both answered, and the rows read from each handed back.
    ASSERT_TRUE(idle());
    QThreadPool::globalInstance()->waitForDone();
    drainEvents();
    EXPECT_EQ(box.count(), 3);
    EXPECT_GE(box.rowOf("20"), 0) << "the older list, answered last, was shown over the newer";
}

TEST_F(VoicemailTabTest, CallBackFromTheTabReachesTheSipEngine)
{
    LoopbackBed bed({"2002"}, /*viaRegistrar*/ false);
    ASSERT_TRUE(bed.started()) << bed.failure().toStdString();
    server.useAsSharedAgentSite(); // the bed's start set the process up anew
    site->addMessage("201", voicemailEntryJson("30", bed.address("2002"), "Eve", "9", "2024-06-03 13:00", false, true),
                     "A-30");
    QVKVoicemailViewController tab;
    SessionServices services;
    services.userProfile = profile;
    services.callManager = &bed.client();
    tab.receiveServices(services);
    tab.show();
    ASSERT_EVENTUALLY(tab.box().count(), 4, kVoicemailWait);
    tab.tableView()->setCurrentIndex(tab.model()->index(3));
    auto *call = tab.findChild<QPushButton *>("audioCallButton");
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->isEnabled());
    call->click();
    ASSERT_EVENTUALLY(bed.peer("2002").sawState(linphone::Call::State::IncomingReceived), true, kVoicemailWait);
    EXPECT_FALSE(bed.peer("2002").lastCall->getCurrentParams()->videoEnabled());
    EXPECT_TRUE(bed.hangUpAll());
}

TEST_F(VoicemailTabTest, TheTabAsksBeforeDeletingAndTheDeleteRemovesTheRow)
{
    QVKVoicemailViewController tab;
    SessionServices services;
    services.userProfile = profile;
    tab.receiveServices(services);
    tab.show();
    ASSERT_EVENTUALLY(tab.box().count(), 3, kVoicemailWait);
    tab.tableView()->setCurrentIndex(tab.model()->index(2));
    tab.findChild<QPushButton *>("rowDeleteButton")->click();
    ASSERT_TRUE(tab.deleteConfirmation());
    EXPECT_EQ(tab.deleteConfirmation()->text(), "Do you want to delete the voicemail(s)?");
    tab.deleteConfirmation()->buttons().first()->click();
    ASSERT_EVENTUALLY(tab.box().count(), 2, kVoicemailWait);
    EXPECT_EQ(site->messageIds("201"), QStringList({"17", "18"}));
}

TEST_F(VoicemailTabTest, AClickOnARowOrOnItsBoxTicksItOnceAndSpaceToo)
{
    QVKVoicemailViewController tab;
    SessionServices services;
    services.userProfile = profile;
    tab.receiveServices(services);
    tab.resize(800, 400);
    tab.show();
    ASSERT_EVENTUALLY(tab.box().count(), 3, kVoicemailWait);
    QListView *view = tab.tableView();
    const QRect row0 = view->visualRect(tab.model()->index(0));
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = row0;
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
    EXPECT_TRUE(tab.box().row(0).ticked) << "the box";
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(row0.right() - 20, row0.center().y()));
    EXPECT_FALSE(tab.box().row(0).ticked) << "the row beside the box";
    view->setFocus();
    view->setCurrentIndex(tab.model()->index(1));
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_TRUE(tab.box().row(1).ticked) << "Space";
}

// Play on a message that is not here yet: one download, then the message plays; Play pressed again while it
// downloads neither downloads twice nor plays twice.
TEST_F(VoicemailTabTest, PlayOnAMessageNotDownloadedDownloadsItThenPlaysIt)
{
    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    ASSERT_FALSE(box.row(1).hasFile);
    const QString file = box.row(1).record.fileURL();
    const int downloadsBefore = requestsTo("get/user/mailbox/*/message/*/download");

    box.play(1);
    EXPECT_TRUE(box.row(1).downloading);
    EXPECT_EQ(box.pendingPlay(), "18");
    box.play(1);
    EXPECT_TRUE(playback.files.isEmpty()) << "nothing plays before the file is here";
    ASSERT_EVENTUALLY(playback.files.isEmpty(), false, kVoicemailWait);
    ASSERT_TRUE(idle());
    drainEvents();
    EXPECT_EQ(playback.files, QStringList({file}));
    EXPECT_EQ(playback.titles, QStringList({"Voicemail"}));
    EXPECT_EQ(playback.bytes, QList<QByteArray>({"VIDEO-18"}));
    EXPECT_EQ(requestsTo("get/user/mailbox/*/message/*/download"), downloadsBefore + 1);
    EXPECT_TRUE(box.row(1).hasFile);
    EXPECT_FALSE(box.row(1).downloading);
    EXPECT_EQ(box.pendingPlay(), "");
    EXPECT_TRUE(site->isRead("18"));

    // A refused download plays nothing and leaves Play ready for another try.
    server.rest("GET", "get/user/mailbox/*/message/*/download", FakeResponse::status(404));
    box.play(2);
    ASSERT_TRUE(idle());
    drainEvents();
    EXPECT_EQ(playback.files.size(), 1);
    EXPECT_FALSE(box.row(2).downloading);
    EXPECT_EQ(box.pendingPlay(), "");
}

// The side menu's badge counts the new messages down as they are read (by Play or the bar) and deleted,
// without waiting for the server's next message summary; a later summary with more still announces them.
TEST_F(VoicemailTabTest, TheMenuBadgeFollowsReadsAndDeletesAtOnce)
{
    SecureSuite().remove(SideMenuState::voicemailCountKey(profile->server(), profile->extension()));
    SideMenuState menu;
    menu.setUserProfile(profile);
    menu.observeAnnouncements();
    menu.voicemailCountReported(2);
    ASSERT_EQ(menu.badge(SideMenuState::MenuItem::voicemail), 2);

    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    box.setTicked(0, true);
    ASSERT_TRUE(box.markTickedAsRead());
    ASSERT_EVENTUALLY(menu.badge(SideMenuState::MenuItem::voicemail), 1, kVoicemailWait);
    EXPECT_EQ(menu.storedVoicemailCount(), 1);

    box.confirmDelete("18");
    ASSERT_EVENTUALLY(menu.badge(SideMenuState::MenuItem::voicemail), 0, kVoicemailWait);
    EXPECT_EQ(menu.storedVoicemailCount(), 0);

    // Another account's mailbox leaves this badge alone.
    emit ScreenEvents::shared().voicemailUnreadCountDidChange(profile->server(), QStringLiteral("999"), 7);
    EXPECT_EQ(menu.badge(SideMenuState::MenuItem::voicemail), 0);
    menu.voicemailCountReported(1);
    EXPECT_EQ(menu.badge(SideMenuState::MenuItem::voicemail), 1);
}

// The player window opened by Play starts playing by itself, and a video message shows its picture.
TEST(VoicemailPlayerWindow, StartsPlayingAndShowsTheVideoOfAVideoMessage)
{
    const QByteArray clip = makeVideoClip(160, 120, 20);
    ASSERT_FALSE(clip.isEmpty()) << "the test's video encoder";
    QTemporaryDir dir;
    const QString file = dir.filePath("18.mp4");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(clip);
    }
    QWidget owner;
    owner.show();
    PlayerWindowPlayback playback(&owner);
    QImage picture;
    playback.play(file, VoicemailBox::kPlayerTitle);
    QVKVoicemailAVPlayerViewController *window = playback.window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->videoView());
    QObject::connect(window->videoView(), &VideoPictureView::pictureChanged, window, [&] {
        if (!window->videoView()->picture().isNull())
            picture = window->videoView()->picture();
    });
    EXPECT_EQ(window->windowTitle(), "Voicemail");
    ASSERT_EVENTUALLY(window->player()->playbackState(), QMediaPlayer::PlayingState, kVoicemailWait)
        << "error: " << window->player()->errorString().toStdString();
    ASSERT_EVENTUALLY(picture.isNull(), false, kVoicemailWait) << "no picture reached the window";
    EXPECT_EQ(picture.size(), QSize(160, 120));
    // The clip's colour, give or take what the encoder makes of it.
    const QColor middle = picture.pixelColor(80, 60);
    EXPECT_NEAR(middle.red(), 40, 16);
    EXPECT_NEAR(middle.green(), 90, 16);
    EXPECT_NEAR(middle.blue(), 200, 16);
    EXPECT_TRUE(window->player()->hasVideo());
    EXPECT_TRUE(window->videoView()->isVisible());
    EXPECT_FALSE(window->videoView()->accessibleName().isEmpty());
    window->close();
}

// The window opens at the size of a sound's controls, centred over the window it belongs to, and grows for a
// video about its centre: it stays over that window rather than spilling off its lower right.
TEST(VoicemailPlayerWindow, GrowsForAVideoAboutItsCentre)
{
    const QByteArray clip = makeVideoClip(160, 120, 20);
    ASSERT_FALSE(clip.isEmpty()) << "the test's video encoder";
    QTemporaryDir dir;
    const QString file = dir.filePath("19.mp4");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(clip);
    }
    QWidget owner;
    owner.setGeometry(100, 80, 1024, 700);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner, tarnel::test::kStateWaitMs));
    PlayerWindowPlayback playback(&owner);
    playback.play(file, VoicemailBox::kPlayerTitle);
    QVKVoicemailAVPlayerViewController *window = playback.window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tarnel::test::kStateWaitMs));
    const QPoint centre = window->geometry().center();
    EXPECT_TRUE(owner.geometry().contains(centre));
    const QSize before = window->size();
    ASSERT_EVENTUALLY(window->player()->hasVideo(), true, kVoicemailWait)
        << "error: " << window->player()->errorString().toStdString();
    ASSERT_EVENTUALLY(window->size() != before, true, kVoicemailWait);
    EXPECT_GE(window->width(), 640);
    EXPECT_GE(window->height(), 420);
    EXPECT_LE((window->geometry().center() - centre).manhattanLength(), 2);
    window->close();
}

// While a message plays, the window it belongs to stays usable: its File menu opens and Ctrl+Q (a shortcut of the
// whole program) quits from the player too. The player goes with the screen that opened it (a sign-out).
TEST(VoicemailPlayerWindow, LeavesTheMainWindowsMenuAndQuitWorkingAndGoesWithItsScreen)
{
    QTemporaryDir dir;
    QMainWindow main;
    QMenu *file = main.menuBar()->addMenu(QStringLiteral("&File"));
    QAction *quit = file->addAction(QStringLiteral("&Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::ApplicationShortcut);
    auto *owner = new QWidget;
    main.setCentralWidget(owner);
    main.setGeometry(100, 80, 1024, 700);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, tarnel::test::kStateWaitMs));
    auto playback = std::make_unique<PlayerWindowPlayback>(owner);
    playback->play(dir.filePath("20.wav"), VoicemailBox::kPlayerTitle);
    QPointer<QVKVoicemailAVPlayerViewController> window = playback->window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tarnel::test::kStateWaitMs));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, tarnel::test::kStateWaitMs));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    QSignalSpy quits(quit, &QAction::triggered);
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits.size(), 1) << "Ctrl+Q from the player";
    const QPoint fileTitle = main.menuBar()->actionGeometry(file->menuAction()).center();
    QTest::mouseClick(main.menuBar(), Qt::LeftButton, Qt::NoModifier, fileTitle);
    EXPECT_TRUE(file->isVisible()) << "the File menu opens";
    file->close();

    playback.reset();
    ASSERT_EVENTUALLY(window.isNull(), true) << "the player outlived the screen that opened it";
}

// "Select all" shows whether every row is ticked: Mark as Read clears the ticks, and the box with them.
TEST_F(VoicemailTabTest, SelectAllFollowsTheTicksAfterMarkAsRead)
{
    QVKVoicemailViewController tab;
    SessionServices services;
    services.userProfile = profile;
    tab.receiveServices(services);
    tab.show();
    ASSERT_EVENTUALLY(tab.box().count(), 3, kVoicemailWait);
    QCheckBox *all = tab.findChild<QCheckBox *>("checkButton");
    ASSERT_TRUE(all);
    all->click();
    ASSERT_TRUE(tab.box().allTicked());
    tab.findChild<QPushButton *>("markAsReadButton")->click();
    ASSERT_TRUE(idle());
    ASSERT_EVENTUALLY(tab.box().tickedRecords().isEmpty(), true, kVoicemailWait);
    EXPECT_FALSE(all->isChecked()) << "no row is ticked any more";
    // Ticking every row by hand ticks the box too; unticking one unticks it.
    for (int row = 0; row < tab.box().count(); ++row)
        tab.box().toggleTicked(row);
    EXPECT_TRUE(all->isChecked());
    tab.box().toggleTicked(1);
    EXPECT_FALSE(all->isChecked());
}

// The save panel opens in the documents folder, or in the home folder when there is none (not wherever the
// program was started).
TEST(VoicemailSaveFolder, DocumentsWhenThereElseHome)
{
    QTemporaryDir home;
    const QString documents = home.filePath("Documents");
    EXPECT_EQ(VoicemailBox::saveFolder(documents, home.path()), home.path());
    ASSERT_TRUE(QDir().mkpath(documents));
    EXPECT_EQ(VoicemailBox::saveFolder(documents, home.path()), documents);
    EXPECT_EQ(VoicemailBox::saveFolder(QString(), home.path()), home.path());
}

// A video message says so in its row, drawn and read aloud, before it is opened; an audio message does not.
TEST_F(VoicemailTabTest, AVideoMessageIsMarkedAsOneInItsRow)
{
    VoicemailBox box;
    box.setSources(sources());
    fetched(box, 3);
    VoicemailListModel model(&box);
    ASSERT_TRUE(box.row(1).record.isVideo());
    EXPECT_EQ(model.index(1).data(VoicemailListModel::DetailRole).toString(), "01:40   video   Mailbox 201");
    EXPECT_EQ(model.index(0).data(VoicemailListModel::DetailRole).toString(), "01:15   Mailbox 201");
    EXPECT_EQ(model.index(1).data(Qt::AccessibleTextRole).toString(),
              "new, Bob <0302>, 2024-06-03 11:00, 01:40, video, Mailbox 201");
}

// A row's tick box reads in a light and a dark scheme, on a plain row and on the selected one: its frame stands
// at least 3:1 against the row, and a tick adds to it.
TEST(VoicemailRows, TheTickBoxReadsInALightAndADarkScheme)
{
    const QPalette light = test::lightScheme();
    const QPalette dark = test::darkScheme();
    const struct {
        const char *what;
        QPalette palette;
        bool selected;
    } cases[] = {{"light", light, false},
                 {"light, selected", light, true},
                 {"dark", dark, false},
                 {"dark, selected", dark, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QStandardItemModel model;
        auto *item = new QStandardItem(QStringLiteral("Ann <0301>"));
        item->setCheckable(true);
        model.appendRow(item);
        QListView view;
        view.setPalette(c.palette);
        view.setModel(&model);
        QVKVoicemailTableCellView delegate;
        QStyleOptionViewItem option;
        option.initFrom(&view);
        option.widget = &view;
        option.palette = c.palette;
        option.rect = QRect(0, 0, 400, 40);
        if (c.selected)
            option.state |= QStyle::State_Selected;
        const QColor row = c.palette.color(c.selected ? QPalette::Highlight : QPalette::Base);
        QStyleOptionViewItem boxOption = option;
        boxOption.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect box = view.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &boxOption, &view);
        ASSERT_FALSE(box.isEmpty());
        // How many of the box's pixels stand 3:1 against the row.
        const auto plain = [&](Qt::CheckState state) {
            item->setCheckState(state);
            QImage image(option.rect.size(), QImage::Format_RGB32);
            image.fill(row);
            {
                QPainter painter(&image);
                delegate.paint(&painter, option, model.index(0, 0));
            }
            int count = 0;
            for (int y = box.top(); y <= box.bottom(); ++y)
                for (int x = box.left(); x <= box.right(); ++x)
                    count += Theme::contrastRatio(image.pixelColor(x, y), row) >= 3.0 ? 1 : 0;
            return count;
        };
        const int unticked = plain(Qt::Unchecked);
        // The frame: at least half of the box's outline.
        EXPECT_GE(unticked, box.width() + box.height());
        EXPECT_GT(plain(Qt::Checked), unticked + box.width() / 2);

        // A new message's mark, right of the box, stands apart from the row too (a blue on the blue selection
        // did not).
        item->setData(true, VoicemailListModel::UnreadRole);
        QImage image(option.rect.size(), QImage::Format_RGB32);
        image.fill(row);
        {
            QPainter painter(&image);
            delegate.paint(&painter, option, model.index(0, 0));
        }
        const int line = option.fontMetrics.height();
        int mark = 0;
        for (int y = 4; y < 4 + line; ++y)
            for (int x = box.right() + 10; x < box.right() + 10 + line / 2 + 2; ++x)
                mark += Theme::contrastRatio(image.pixelColor(x, y), row) >= 3.0 ? 1 : 0;
        EXPECT_GE(mark, line / 4) << "the new message's mark";
    }
}

// Tab visits the tab's bar in the order it shows its controls, left to right.
TEST(VoicemailTabKeys, TabFollowsTheBarFromLeftToRight)
{
    QVKVoicemailViewController tab;
    tab.resize(1024, 700);
    tab.show();
    const QStringList expected{"checkButton",    "markAsReadButton", "deleteButton",
                               "downloadButton", "refreshButton",    "greetingsButton"};
    QStringList visited;
    int lastX = -1;
    QWidget *at = tab.findChild<QWidget *>("checkButton");
    ASSERT_NE(at, nullptr);
    for (int steps = 0; steps < 50 && visited.size() < expected.size(); ++steps, at = at->nextInFocusChain()) {
        if (!expected.contains(at->objectName()) || visited.contains(at->objectName()))
            continue;
        visited << at->objectName();
        const int x = at->mapTo(&tab, QPoint(0, 0)).x();
        EXPECT_GT(x, lastX) << at->objectName().toStdString();
        lastX = x;
    }
    EXPECT_EQ(visited, expected);
}

// The save dialog is titled by what it does, without the bar button's mnemonic or ellipsis.
TEST_F(VoicemailTabTest, TheSaveDialogsTitleHasNoMnemonic)
{
    QVKVoicemailViewController tab;
    SessionServices services;
    services.userProfile = profile;
    tab.receiveServices(services);
    tab.show();
    ASSERT_EVENTUALLY(tab.box().count(), 3, kVoicemailWait);
    tab.box().setTicked(0, true);
    auto *save = tab.findChild<QPushButton *>("downloadButton");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->text(), "Sa&ve…");
    save->click();
    const auto dialogs = tab.findChildren<QFileDialog *>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_EQ(dialogs.front()->windowTitle(), "Save");
    dialogs.front()->reject();
}

// A failure is told as what happened: a server that answered with an error is not one that "did not answer".
TEST(VoicemailTexts, AFailureSaysWhatHappened)
{
    const QString net = QVXNetworkRequestErrorDomain;
    const struct {
        const char *name;
        Error error;
        QString text;
    } cases[] = {
        {"HTTP 500", Error(net, QVXNetworkErrorBadServerResponse, "", 500),
         "The voicemail server could not do this (HTTP error 500). Please try again later."},
        {"HTTP 404", Error(net, QVXNetworkErrorBadServerResponse, "", 404),
         "The voicemail server could not do this (HTTP error 404). Please try again later."},
        {"no answer in time", Error(net, QVXNetworkErrorTimedOut, ""),
         "The voicemail server did not answer in time. Please try again."},
        {"no connection", Error(net, QVXNetworkErrorCannotConnectToHost, ""),
         "The voicemail server could not be reached. Please check the connection and try again."},
        {"connection lost", Error(net, QVXNetworkErrorConnectionLost, ""),
         "The voicemail server could not be reached. Please check the connection and try again."},
        {"a refusal in the body", Error(net, QVXNetworkErrorResponseRejected, "", 200),
         "The voicemail server did not accept the request. Please try again later."},
        {"not stored here", Error(net, QVXNetworkErrorCannotWriteToFile, ""),
         "The voicemail could not be stored on this computer."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VoicemailBox::failureText(c.error), c.text) << c.name;
}

// The tab at a small window tells a failure whole, on a line of its own, wrapped: never cut at the buttons.
TEST_F(VoicemailTabTest, AServerErrorIsToldWholeAndAsWhatItWas)
{
    QVKVoicemailViewController tab;
    SessionServices services;
    services.userProfile = profile;
    tab.receiveServices(services);
    tab.resize(640, 480);
    tab.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab, tarnel::test::kStateWaitMs));
    ASSERT_EVENTUALLY(tab.box().count(), 3, kVoicemailWait);
    server.rest("GET", "get/user/mailbox/*/message/*/download", FakeResponse::status(500));
    tab.box().download(1);
    ASSERT_TRUE(idle());
    QLabel *status = tab.findChild<QLabel *>("statusLabel");
    ASSERT_TRUE(status);
    const QString said = "The voicemail server could not do this (HTTP error 500). Please try again later.";
    EXPECT_EQ(status->text(), said);
    drainEvents();
    EXPECT_TRUE(status->isVisible());
    const QRect needed =
        status->fontMetrics().boundingRect(QRect(0, 0, status->contentsRect().width(), 10000), Qt::TextWordWrap, said);
    EXPECT_LE(needed.width(), status->contentsRect().width());
    EXPECT_LE(needed.height(), status->contentsRect().height()) << "every line of it shown";
}
