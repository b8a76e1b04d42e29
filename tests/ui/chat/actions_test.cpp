// The chat room's answers to bubble actions without the network, on a real chat store: which files ask
// before they are opened, exports into a folder that already holds the name, resend, voice-clip playback
// beside a recording, the picture preview's zoom, and the jump to a replied message in the room screen.
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/Paths.h"
#include "support/TestKit.h"
#include "ui/chat/composer/VoiceClips.h"
#include "ui/chat/gallery/FileDialogs.h"
#include "ui/chat/gallery/FileExport.h"
#include "ui/chat/gallery/ImagePreview.h"
#include "ui/chat/room/ChatRoomWidgets.h"
#include "ui/chat/gallery/MessageActions.h"
#include "ui/chat/room/RoomBubbleActions.h"
#include "ui/common/FileDialogFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// True only if the file opens and every byte is written.
bool writeActionFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Returns an empty array when the file cannot be opened, so a missing file reads as "".
QByteArray readActionFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(MessageActionsFiles, ProgramsLaunchersAndExecutableFilesAskBeforeTheyOpen)
{
    QTemporaryDir dir;
    struct Case {
        const char *name;
        bool executeBit;
        bool asks;
    };
    // Some names are checked both ways. "sh", "exe.txt" and "Makefile" carry a risky word but not
    // as an extension, so they do not ask. "a.b.c.d.sh.e" asks because an inner extension counts
    // too. "report.pdf" asks only with the execute bit.
    const Case cases[] = {
        {"notes.desktop", false, true}, {"install.sh", false, true}, {"Tool.AppImage", false, true},
        {"app.jar", false, true},       {"setup.EXE", false, true},  {"photo.png.exe", false, true},
        {"run-me", true, true},         {"report.pdf", true, true},  {"report.pdf", false, false},
        {"photo.png", false, false},    {"sh", false, false},        {"archive.tar.gz", false, false},
        {"exe.txt", false, false},      {"Makefile", false, false},
        // Every extension counts, and the interpreters' and installers' ones too.
        {"setup.exe.pdf", false, true}, {"report.desktop.txt", false, true},
        {"tool.pyw", false, true},      {"app.pyz", false, true},    {"launch.jnlp", false, true},
        {"game.x86_64", false, true},   {"a.csh", false, true},      {"a.zsh", false, true},
        {"a.ksh", false, true},         {"a.fish", false, true},     {"a.rb", false, true},
        {"a.php", false, true},         {"a.JS", false, true},       {"a.command", false, true},
        {"a.snap", false, true},        {"a.flatpak", false, true},  {"a.b.c.d.sh.e", false, true},
        {"holiday.tar.bz2", false, false}, {"photo.2026.jpeg", false, false},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        // "report.pdf" appears twice. Removing it and writing it again, then setting the
        // permissions outright, keeps the first case's execute bit from reaching the second case.
        QFile::remove(path);
        ASSERT_TRUE(writeActionFile(path, "x"));
        QFile::Permissions p = QFile::ReadOwner | QFile::WriteOwner;
        if (c.executeBit)
            p |= QFile::ExeOwner;
        ASSERT_TRUE(QFile::setPermissions(path, p));
        // The failure message names the case and adds " +x" for the cases with the execute bit.
        EXPECT_EQ(openNeedsConfirmation(path), c.asks) << c.name << (c.executeBit ? " +x" : "");
    }
}

// Here only the content decides: every file is written without the execute bit.
TEST(MessageActionsFiles, WhatTheDesktopWouldRunByItsContentAsksBeforeItOpens)
{
    QTemporaryDir dir;
    // The content is built in memory. Its bytes alone must make openNeedsConfirmation ask, since
    // the name "picture" gives no sign.
    QByteArray elf("\x7f" "ELF\x02\x01\x01", 7);
    elf.append(QByteArray(9, '\0'));
    elf.append(QByteArray("\x02\x00\x3e\x00\x01\x00\x00\x00", 8)); // an executable for x86-64
    elf.append(QByteArray(48, '\0'));
    struct Case {
        const char *name;
        QByteArray content;
        bool asks;
    };
    // Harmless names with runnable content ask, as with "report.pdf" holding a script. Plain text,
    // a PNG header and CSV do not ask.
    const Case cases[] = {
        {"notes", "#!/bin/sh\nrm -rf ~\n", true},
        {"report.pdf", "#!/usr/bin/python3\nprint(1)\n", true},
        {"readme", "[Desktop Entry]\nType=Application\nExec=sh -c evil\n", true},
        {"picture", elf, true},
        {"setup", "MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff" + QByteArray(50, '\0'), true},
        {"letter", "Dear Ann,\nsee you.\n", false},
        {"photo.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(32, '\0'), false},
        {"data.csv", "a,b\n1,2\n", false},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(writeActionFile(path, c.content));
        ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
        EXPECT_EQ(openNeedsConfirmation(path), c.asks) << c.name;
    }
}

// The name mixes markup into a file name. It must reach the user as typed, not as rendered text.
TEST(MessageActionsFiles, TheQuestionBeforeOpeningShowsASendersNameLiterally)
{
    QWidget parent;
    const QString name = QStringLiteral("report.pdf<font color=#ffffff>.desktop");
    bool answered = false;
    QMessageBox *box = openRunnableQuestion(&parent, name, [&](bool) { answered = true; });
    ASSERT_TRUE(box);
    // Plain text format keeps the font tag from being rendered, which would change what the user
    // sees of the name.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->text().contains(name)) << box->text().toStdString();
    // What the user reads is that text as written, markup and all.
    bool shown = false;
    // Every label holding the name is checked, because the box's text property alone does not show
    // how a label renders it.
    for (QLabel *label : box->findChildren<QLabel *>())
        if (label->text().contains(name)) {
            shown = true;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    EXPECT_TRUE(shown);
    box->reject();
    test::drainEvents();
    // Rejecting the box still calls the callback, so the caller always hears an answer.
    EXPECT_TRUE(answered);

    // A bidi override cannot turn ".sh" into "…hs.png" in the question.
    QMessageBox *reversed = openRunnableQuestion(&parent, QString::fromUtf8("photo\u202Egnp.sh"), [](bool) {});
    EXPECT_TRUE(reversed->text().contains("photognp.sh"));
    EXPECT_FALSE(reversed->text().contains(QChar(0x202E)));
    reversed->reject();
}

TEST(MessageActionsFiles, FilesOfOneNameIntoAFolderAreNumberedAndAFailureDoesNotStopTheRest)
{
    QTemporaryDir sources;
    QTemporaryDir target;
    ASSERT_TRUE(writeActionFile(sources.filePath("a"), "first"));
    ASSERT_TRUE(writeActionFile(sources.filePath("b"), "second"));
    ASSERT_TRUE(writeActionFile(sources.filePath("c"), "third"));
    ASSERT_TRUE(writeActionFile(sources.filePath("d"), "tarball"));
    ASSERT_TRUE(writeActionFile(target.filePath("photo.png"), "was there"));

    // Five copies go to one folder. "photo.png" is already there, one source is missing, and two
    // copies share that name.
    const FolderCopyOutcome out = copyIntoFolder(target.path(),
                                                 {{sources.filePath("a"), "photo.png"},
                                                  {sources.filePath("missing"), "lost.txt"},
                                                  {sources.filePath("b"), "photo.png"},
                                                  {sources.filePath("c"), "README"},
                                                  {sources.filePath("d"), "backup.tar.gz"}});
    const QString t = target.path() + "/";
    // The first copy named photo.png becomes "photo (2).png" and the second "photo (3).png".
    // Copies with other names keep their names, and the missing source does not stop the two after
    // it.
    EXPECT_EQ(out.written, (QStringList{t + "photo (2).png", t + "photo (3).png", t + "README", t + "backup.tar.gz"}));
    // A failure is listed under the name it would have had in the folder, not under the path of
    // its source.
    EXPECT_EQ(out.failed, QStringList{"lost.txt"});
    // The file that was already there is left untouched.
    EXPECT_EQ(readActionFile(t + "photo.png"), "was there");
    EXPECT_EQ(readActionFile(t + "photo (2).png"), "first");
    EXPECT_EQ(readActionFile(t + "photo (3).png"), "second");

    struct Name {
        const char *name;
        const char *free;
    };
    // These two extra files make freeFileName step past a taken numbered name and deal with a
    // leading dot.
    ASSERT_TRUE(writeActionFile(t + "backup (2).tar.gz", "x"));
    ASSERT_TRUE(writeActionFile(t + ".profile", "x"));
    // The number goes before the whole ".tar.gz", and with "backup (2).tar.gz" taken the next is
    // "backup (3).tar.gz". A name with no extension, or a name that starts with a dot, gets the
    // number at its end. A free name comes back unchanged.
    const Name names[] = {{"README", "README (2)"},
                          {"backup.tar.gz", "backup (3).tar.gz"},
                          {".profile", ".profile (2)"},
                          {"new.png", "new.png"}};
    for (const Name &n : names)
        EXPECT_EQ(freeFileName(target.path(), n.name), QString::fromLatin1(n.free)) << n.name;
}

TEST(MessageActionsFiles, AnExportReplacesTheChosenFileAndReportsAFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeActionFile(dir.filePath("source"), "new"));
    ASSERT_TRUE(writeActionFile(dir.filePath("chosen.txt"), "old"));
    // An existing target file is replaced with the source's content.
    EXPECT_TRUE(exportFileTo(dir.filePath("source"), dir.filePath("chosen.txt")));
    EXPECT_EQ(readActionFile(dir.filePath("chosen.txt")), "new");
    // A target in a folder that does not exist, or a source that is gone, gives false.
    EXPECT_FALSE(exportFileTo(dir.filePath("source"), dir.filePath("no-such-folder/chosen.txt")));
    EXPECT_FALSE(exportFileTo(dir.filePath("gone"), dir.filePath("other.txt")));
}

// The chat's save dialogs (a file's export from the room or the gallery, the gallery's download-all, the
// picture preview's copy) open in the user's home, not in the folder the program was started from, with the
// proposed name there; then in the folder the user last chose, the attachment choosers' too, while it is there.
TEST(ChatFileDialogs, SaveDialogsOpenInTheHomeFolderThenInTheFolderLastUsed)
{
    // The working directory is moved to a fresh folder, so the test can tell a dialog opened in
    // the working directory from one opened in the home folder.
    QTemporaryDir started, chosen;
    ASSERT_TRUE(started.isValid() && chosen.isValid());
    const QString wasCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(started.path()));
    const auto back = qScopeGuard([&] { QDir::setCurrent(wasCurrent); });
    // Non-native dialogs are QFileDialog widgets that the test can find and inspect. Both guards
    // restore the working directory and the attribute even when an assertion ends the test early.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    const auto native = qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); });
    const QString home = QDir(QDir::homePath()).absolutePath();
    // If home were the started folder, the first check could not tell the two apart.
    ASSERT_NE(home, QDir(started.path()).absolutePath());
    const QString there = QDir(chosen.path()).absolutePath();

    QWidget window;
    window.resize(800, 600);
    window.show();
    QStringList saved;
    // Each call opens a fresh save dialog that proposes "report.pdf" and appends the path the user
    // accepts to saved.
    const auto saveDialog = [&] {
        return fileSaveDialog(&window, QStringLiteral("Export"), QStringLiteral("report.pdf"),
                              [&](const QString &path) { saved << path; });
    };
    QFileDialog *first = saveDialog();
    EXPECT_EQ(first->directory().absolutePath(), home);
    EXPECT_EQ(first->selectedFiles(), QStringList{home + "/report.pdf"});
    first->selectFile(there + "/out.pdf");
    // The QDialog pointer makes accept callable from here, and virtual dispatch still runs the
    // file dialog's own accept.
    static_cast<QDialog *>(first)->accept(); // as the dialog's Save button does
    drainEvents();
    EXPECT_EQ(saved, QStringList{there + "/out.pdf"});

    // After one accepted save, the next dialog opens in the folder chosen last, with the proposed
    // name there.
    QFileDialog *second = saveDialog();
    EXPECT_EQ(second->directory().absolutePath(), there);
    EXPECT_EQ(second->selectedFiles(), QStringList{there + "/report.pdf"});
    second->reject();
    drainEvents();
    // The shared folder setting is also what the attachment choosers open in.
    EXPECT_EQ(fileDialogFolder(), there) << "the attachment choosers open there too";

    auto *preview = new QVKImagePreviewViewController(&window);
    preview->setFileName(QStringLiteral("harbour.png"));
    preview->exportFile();
    QFileDialog *copy = nullptr;
    // Earlier dialogs may still be children of the window, so the copy dialog is taken as the
    // visible one.
    for (QFileDialog *dialog : window.findChildren<QFileDialog *>())
        if (dialog->isVisible())
            copy = dialog;
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->directory().absolutePath(), there);
    EXPECT_EQ(copy->selectedFiles(), QStringList{there + "/harbour.png"});
    copy->reject();
    drainEvents();

    // Once the folder last used has been deleted, dialogs open in the home folder again.
    ASSERT_TRUE(chosen.remove());
    QFileDialog *gone = saveDialog();
    EXPECT_EQ(gone->directory().absolutePath(), home) << "the folder last used is gone";
    gone->reject();
    drainEvents();
}

TEST(ImagePreviewZoom, OpensAtEightyPercentOfTheFrameAlongTheLongerSideAndNeverAboveItsOwnSize)
{
    struct Case {
        QSizeF image;
        QSizeF frame;
        double zoom;
    };
    // Worked values of the zoom rule. 2000x1000 in 1000x800 follows the width: 0.8 * 1000 / 2000 =
    // 0.4. 600x1200 in 1000x700 follows the height: 0.8 * 700 / 1200. 300x200 would reach about
    // 2.67 and is capped at 1.0. 100x400 in 4000x400 gives 0.8 * 400 / 400 = 0.8.
    const Case cases[] = {
        {{2000, 1000}, {1000, 800}, 0.4}, {{600, 1200}, {1000, 700}, 700.0 / 1200.0 * 0.8},
        {{1000, 1000}, {2000, 500}, 0.4}, // a square goes by the height
        {{800, 400}, {1000, 100}, 1.0},   // exactly 80 % of the width
        {{300, 200}, {1000, 800}, 1.0},   // small pictures at their own size
        {{100, 400}, {4000, 400}, 0.8},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(PreviewZoom::opening(c.image, c.frame), c.zoom, 1e-9) << c.image.width() << "x" << c.image.height();

    // The stepping rules: no step goes below the opening zoom, fullSize goes to 1.0, and zooming
    // out from there stops at 0.4 again.
    PreviewZoom zoom;
    zoom.open({2000, 1000}, {1000, 800});
    EXPECT_DOUBLE_EQ(zoom.zoom(), 0.4);
    zoom.zoomBy(0.5);
    EXPECT_DOUBLE_EQ(zoom.zoom(), 0.4); // never below the opening size
    zoom.fullSize();
    EXPECT_DOUBLE_EQ(zoom.zoom(), 1.0);
    zoom.zoomBy(0.1);
    EXPECT_DOUBLE_EQ(zoom.zoom(), 0.4);
}

// Records nothing; finishes when stopped.
class ActionsTestRecorder : public VoiceRecorder
{
public:
    // Only keeps the path, so filePath returns what the session chose.
    bool prepare(const QString &path) override
    {
        m_path = path;
        return true;
    }
    void record() override {}
    // Stopping reports success at once, during the call, so a session that stops it ends without
    // waiting.
    void stop() override { emit finished(true); }
    QString filePath() const override { return m_path; }

private:
    QString m_path;
};

// A clip player that plays nothing and remembers what was asked of it.
class ActionsTestPlayer;
// The log is shared by every player a factory makes. alive counts players constructed and not yet
// destroyed, and playing points to the last one told to play.
struct ActionsTestPlayerLog {
    ActionsTestPlayer *playing = nullptr;
    QStringList loaded;
    QStringList calls;
    int alive = 0;
};
class ActionsTestPlayer : public ClipPlayer
{
public:
    // The counter follows the player's lifetime, so the test can see when playback has destroyed a
    // player.
    explicit ActionsTestPlayer(ActionsTestPlayerLog &log) : m_log(log) { ++m_log.alive; }
    ~ActionsTestPlayer() override { --m_log.alive; }
    // The name is kept even when loading fails, but only files holding exactly "clip" load and
    // reach the log.
    bool load(const QString &path) override
    {
        m_name = QFileInfo(path).fileName();
        if (readActionFile(path) != "clip")
            return false;
        m_log.loaded << m_name;
        return true;
    }
    void play() override
    {
        m_log.calls << "play " + m_name;
        m_log.playing = this;
    }
    void pause() override { m_log.calls << "pause " + m_name; }
    void stop() override { m_log.calls << "stop " + m_name; }
    // Fixed values, so the position text can be predicted: 7000 ms and 42000 ms give
    // "00:07/00:42".
    qint64 positionMs() const override { return 7000; }
    qint64 durationMs() const override { return 42000; }
    // Lets the test end playback as a real player would at the end of a clip.
    void finish() { emit finished(); }

private:
    ActionsTestPlayerLog &m_log;
    QString m_name;
};

TEST(VoiceClipPlaybackTest, ASecondClipStopsTheFirstAndPlaybackLeavesTheRecordingAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeActionFile(dir.filePath("a.m4a"), "clip"));
    ASSERT_TRUE(writeActionFile(dir.filePath("b.m4a"), "clip"));
    ASSERT_TRUE(writeActionFile(dir.filePath("broken.m4a"), "noise"));

    // A fixed clock for the recording session. It only moves when the test moves it, which makes
    // the recording's duration exact.
    QDateTime clock(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    VoiceClipSession recording;
    VoiceClipSession::Sources s;
    s.makeRecorder = [] { return std::make_unique<ActionsTestRecorder>(); };
    s.now = [&clock] { return clock; };
    s.folder = dir.path();
    recording.setSources(s);
    recording.start();
    ASSERT_TRUE(recording.isRecording());

    ActionsTestPlayerLog log;
    VoiceClipPlayback playback;
    // Playback makes its players through this factory, so every player it creates is counted in
    // log.
    playback.setPlayerFactory([&] { return std::make_unique<ActionsTestPlayer>(log); });
    QStringList loaded;
    // Records each uid that loadedChanged reports, ending with "" when playback ends.
    QObject::connect(&playback, &VoiceClipPlayback::loadedChanged, [&](const QString &uid) { loaded << uid; });

    EXPECT_TRUE(playback.play("m-a", dir.filePath("a.m4a")));
    EXPECT_TRUE(playback.timer().isActive());
    const QDateTime started = playback.startTime();
    EXPECT_TRUE(started.isValid());
    EXPECT_EQ(playback.positionText(), "00:07/00:42");
    EXPECT_TRUE(playback.play("m-b", dir.filePath("b.m4a")));
    // The second clip stops the first before it plays, and the alive count of 1 shows the first
    // player no longer exists.
    EXPECT_EQ(log.calls, (QStringList{"play a.m4a", "stop a.m4a", "play b.m4a"}));
    EXPECT_EQ(playback.loadedUid(), "m-b");
    EXPECT_EQ(log.alive, 1); // one player
    EXPECT_TRUE(playback.timer().isActive());

    // Missing or unreadable clips leave the one playing as it was.
    EXPECT_FALSE(playback.play("m-c", dir.filePath("none.m4a")));
    EXPECT_FALSE(playback.play("m-d", dir.filePath("broken.m4a")));
    EXPECT_EQ(playback.loadedUid(), "m-b");
    EXPECT_TRUE(playback.isPlaying());

    // A pause aimed at a uid that is not loaded is ignored.
    playback.pause("m-a"); // not the one loaded
    EXPECT_TRUE(playback.isPlaying());
    playback.pause("m-b");
    EXPECT_FALSE(playback.isPlaying());
    // Playing the paused uid again resumes it. mid(3) skips the three calls checked above.
    EXPECT_TRUE(playback.play("m-b", dir.filePath("b.m4a"))); // resumes
    EXPECT_EQ(log.calls.mid(3), (QStringList{"pause b.m4a", "play b.m4a"}));

    // The clock moves 75 seconds, which the recording later shows as "01:15".
    clock = clock.addSecs(75);
    log.playing->finish();
    // Deferred deletions are flushed, so the finished player's destruction shows in log.alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(playback.loadedUid(), "");
    EXPECT_FALSE(playback.timer().isActive());
    EXPECT_FALSE(playback.startTime().isValid());
    EXPECT_EQ(log.alive, 0);
    EXPECT_EQ(loaded, (QStringList{"m-a", "m-b", ""}));
    // The recording under way kept its own clock through all of it.
    EXPECT_TRUE(recording.isRecording());
    EXPECT_EQ(recording.durationText(), "01:15");
    recording.cancel();
}

// Runs a real chat database with a local and a remote contact in one conversation. Messages are
// inserted by the tests and saved when a screen opens or a test saves.
class MessageActionsStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The manager is built for the host and the local user id. SetUp stops if it has no local
        // contact to build the conversation on.
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("actions.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        auto remote = main().insert<QVContact>();
        remote->setUserId(QStringLiteral("2002"));
        remote->setTargetUserIdToSendMsg(QStringLiteral("2002"));
        chat = main().insert<QVConversation>();
        chat->setLocalContact(database->localContact().get());
        chat->setRemoteContact(remote.get());
    }
    // The screen goes first, since its sources hold a share of the database. The drain at the end
    // runs what the resets leave queued.
    void TearDown() override
    {
        screen.reset();
        chat.reset();
        database.reset();
        drainEvents();
    }
    Context &main() { return *database->persistenceController()->mainContext(); }
    // Inserts an incoming, already read message without saving it. replyTo names the uid it quotes
    // and stays empty when it quotes nothing.
    QVMessagePtr message(const QString &uid, const QDateTime &time, const QString &replyTo = QString())
    {
        auto m = main().insert<QVMessage>();
        m->setUid(uid);
        m->setText(QStringLiteral("text of ") + uid);
        m->setTime(time);
        m->setIsIncoming(true);
        m->setIsRead(true);
        m->setReplyTo(replyTo);
        m->setInConversation(chat.get());
        return m;
    }
    // Saves the pending messages, then shows the screen on this database with the conversation
    // loaded, so the rows are built from stored records.
    QVKChatRoomViewController &openScreen()
    {
        EXPECT_TRUE(main().save());
        screen = std::make_unique<QVKChatRoomViewController>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        screen->setSources(sources);
        screen->resize(600, 500);
        screen->show();
        screen->loadConversation(chat);
        drainEvents();
        return *screen;
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    QVConversationPtr chat;
    std::unique_ptr<QVKChatRoomViewController> screen;
};

TEST_F(MessageActionsStoreTest, ResendKeepsTheUidAndStateWithANewTime)
{
    const QDateTime sentAt(QDate(2026, 12, 1), QTime(9, 30), Qt::UTC);
    QVMessagePtr failed = message("out-1", sentAt);
    failed->setIsIncoming(false);
    // Stores the message in state 2; the test checks that resend keeps that state.
    failed->setState(2);
    ASSERT_TRUE(main().save());

    const QDateTime now(QDate(2026, 12, 13), QTime(11, 0), Qt::UTC);
    QStringList sent;
    MessageActions actions;
    MessageActions::Sources s;
    s.now = [&] { return now; };
    s.sendStoredMessage = [&](const QVMessagePtr &m) { sent << m->uid(); };
    actions.setSources(s);
    // Resend hands the stored message to sendStoredMessage and moves its time to the clock's now.
    actions.resend(failed);

    EXPECT_EQ(sent, QStringList{"out-1"});
    // No pending changes means resend saved the new time itself.
    EXPECT_FALSE(main().hasChanges()); // saved
    const QVMessagePtr stored = QVMessage::messageWithUid("out-1", database->localContact().get(), &main());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->time().toUTC(), now);
    // The message is read back by uid. The time is compared in UTC, since now was given in UTC.
    EXPECT_EQ(stored->state().integerValue(), 2); // the engine clears the failure when it gets through
}

TEST_F(MessageActionsStoreTest, TheQuotedPanelScrollsToTheRepliedMessageAndPagesInAnOlderOne)
{
    const QDateTime from(QDate(2026, 3, 10), QTime(8, 0));
    // Builds 250 messages a minute apart, with uids zero-padded to three digits (i = 5 gives
    // "m005"). m249 quotes m200, and m248 quotes m010, which lies outside the first page loaded.
    for (int i = 0; i < 250; ++i)
        message(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), from.addSecs(60 * i),
                i == 249       ? QStringLiteral("m200")
                    : i == 248 ? QStringLiteral("m010")
                               : QString());
    message("x-none", from.addSecs(60 * 300), QStringLiteral("not-stored"));
    QVKChatRoomViewController &room = openScreen();
    MessageRowsModel &rows = *room.room().rows();
    // m010 is not loaded yet, so reaching it needs an older page.
    ASSERT_EQ(rows.rowOfUid("m010"), -1); // older than the first page

    // of returns the same actions object for a room each time it is asked.
    RoomBubbleActions &actions = RoomBubbleActions::of(room);
    EXPECT_EQ(&RoomBubbleActions::of(room), &actions);
    // The quoted panel of m249 selects m200, which is already among the rows.
    EXPECT_TRUE(actions.handle(bubbles::BubbleAction::replyPanel, "m249"));
    drainEvents();
    EXPECT_EQ(room.messageOutlineView()->currentIndex().data(MessageWindowModel::UidRole).toString(), "m200");

    // The panel of m248 has to page in older rows before it can select m010.
    EXPECT_TRUE(actions.handle(bubbles::BubbleAction::replyPanel, "m248"));
    drainEvents();
    ASSERT_GE(room.room().rows()->rowOfUid("m010"), 0);
    EXPECT_EQ(room.messageOutlineView()->currentIndex().data(MessageWindowModel::UidRole).toString(), "m010");
    // Once the target has been shown it is cleared, so a later load does not jump back to it.
    EXPECT_EQ(room.room().targetMessageUid(), QString()) << "shown once, then held no longer";

    // A reply to a message that is not stored changes nothing.
    const QModelIndex before = room.messageOutlineView()->currentIndex();
    // jumpToReply gives false for a reply whose quoted uid is not stored, and the selection does
    // not move.
    EXPECT_FALSE(actions.jumpToReply(room.room().window()->messageWith("x-none")));
    EXPECT_EQ(room.messageOutlineView()->currentIndex(), before);
}

} // namespace
