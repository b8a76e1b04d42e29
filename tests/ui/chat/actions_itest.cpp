// Downloads, exports and the picture preview of chat attachments against the fake platform server, on a
// real store stack: one download per attachment however often it is asked for, an export that waits for it
// and opens one save dialog, a failed download reported, and a downloaded picture opening in the preview.
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakePlatformServer.h"
#include "support/HeldThreadPool.h"
#include "support/TestKit.h"
#include "ui/chat/gallery/ImagePreview.h"
#include "ui/chat/gallery/MessageActions.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

class ActionsItestEngine final : public EntityEnvironment
{
public:
    QString networkToken() const override { return QStringLiteral("tok-actions"); }
    QVXPersistenceController *persistenceController() const override { return controller; }
    QVXPersistenceController *controller = nullptr;
};

class MessageActionsSiteTest : public ::testing::Test
{
protected:
    // Builds the fixture in dependency order: the fake server first, then the store and the
    // environment that points at it, then two contacts and a conversation between them, and last
    // the action sources.
    void SetUp() override
    {
        // The server is started and made the shared network agent's site before any store object
        // exists, so the attachment requests made by the actions reach it and are recorded for
        // downloadsOf.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        controller = std::make_unique<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        engine = std::make_shared<ActionsItestEngine>();
        engine->controller = controller.get();
        // The environment is installed for the whole process; TearDown installs nullptr to take it
        // out again, so a later test does not reach this fixture's controller.
        EntityEnvironment::install(engine);
        Context &c = *controller->mainContext();
        local = c.insert<QVContact>();
        local->setUserId("1001");
        peer = c.insert<QVContact>();
        peer->setUserId("2001");
        chat = c.insert<QVConversation>();
        chat->setLocalContact(local.get());
        chat->setRemoteContact(peer.get());
        // The contacts and the conversation are saved first, so the messages built later by
        // attachmentMessage point at stored records.
        ASSERT_TRUE(c.save());

        // The sources stand in for the screen. Nothing is shown: each dialog, opening and preview
        // is recorded in the fixture's lists for the test to check.
        MessageActions::Sources s;
        // The save dialog only records the proposed name and keeps the callback in pendingChoice;
        // a test answers the dialog later by calling pendingChoice with a path.
        s.askSavePath = [this](const QString &name, std::function<void(const QString &)> chosen) {
            dialogs << name;
            pendingChoice = std::move(chosen);
        };
        s.openUrl = [this](const QUrl &url) { opened << url; };
        s.showImage = [this](const QString &path, const QString &name) { previews << QStringList{path, name}; };
        actions.setSources(s);
    }
    // Undoes SetUp in reverse. The shared agent is reset and queued events are drained while the
    // environment and store still exist. Only then is the environment taken out and the store
    // dropped, with a last drain for what that queues.
    void TearDown() override
    {
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
        EntityEnvironment::install(nullptr);
        controller.reset();
        drainEvents();
    }
    // Builds an incoming message from the peer carrying one attachment with the given name and
    // fid, then saves it. The size is passed as 0, and nothing is written to disk, so the first
    // action on it needs a download.
    QVMessagePtr attachmentMessage(const QString &uid, const QString &fid, const QString &fileName)
    {
        Context &c = *controller->mainContext();
        auto m = c.insert<QVMessage>();
        m->setUid(uid);
        m->setIsIncoming(true);
        m->setInConversation(chat.get());
        m->setSenderContact(peer.get());
        auto a = QVAttachment::attachmentWithFileName(fileName, "application/octet-stream", 0, &c);
        a->setFid(fid);
        m->setAttachment(a.get());
        // This is an EXPECT and not an ASSERT: gtest's ASSERT macros compile only in functions
        // returning void, and this helper returns the message.
        EXPECT_TRUE(c.save());
        return m;
    }
    // Counts the GET requests the fake server saw for one fid. Each match adds its bool as 0 or 1.
    // The tests use it to show that a file was fetched once, however many clicks asked for it.
    int downloadsOf(const QString &fid) const
    {
        int n = 0;
        for (const RecordedRequest &r : server.requests())
            n += r.method == "GET" && r.path.endsWith("/get/im/attachment/" + fid);
        return n;
    }

    FakePlatformServer server;
    std::unique_ptr<QVXPersistenceController> controller;
    std::shared_ptr<ActionsItestEngine> engine;
    QVContactPtr local, peer;
    QVConversationPtr chat;
    // The object under test. Its Sources were set in SetUp, so its dialogs, openings and previews
    // land in the lists below.
    MessageActions actions;
    QStringList dialogs;
    // Holds the callback of the last save dialog; it is empty until an export reaches the dialog.
    std::function<void(const QString &)> pendingChoice;
    QList<QUrl> opened;
    QList<QStringList> previews;
};

TEST_F(MessageActionsSiteTest, ExportingAFileNotYetDownloadedDownloadsItOnceAndOpensOneSaveDialog)
{
    // The 300 ms delay keeps the download in flight while the repeated calls below are made.
    server.rest("GET", "get/im/attachment/*",
                FakeResponse::file("quarterly figures", "application/pdf").withDelay(300));
    const QVMessagePtr m = attachmentMessage("msg-report", "fid-report", "report.pdf");
    QSignalSpy exported(&actions, &MessageActions::exported);

    // The first export starts the download and marks the message as waiting to export. No dialog
    // opens before the file is on disk, so the dialogs list stays empty for now.
    actions.exportAttachment(m);
    EXPECT_TRUE(actions.isDownloading("msg-report"));
    EXPECT_FALSE(actions.download(m)); // already coming
    actions.exportAttachment(m);
    actions.exportAttachment(m);
    EXPECT_TRUE(dialogs.isEmpty());

    ASSERT_EVENTUALLY(dialogs.isEmpty(), false, 30000);
    // Draining after the wait lets any further queued completion run, so a second dialog would
    // show up in the check below.
    drainEvents();
    EXPECT_EQ(dialogs, QStringList{"report.pdf"});
    EXPECT_EQ(downloadsOf("fid-report"), 1);
    EXPECT_FALSE(actions.isDownloading("msg-report"));
    EXPECT_FALSE(actions.waitsToExport("msg-report"));

    QTemporaryDir target;
    const QString chosen = target.filePath("saved report.pdf");
    {
        // While the held pool keeps its threads from running work, the copy cannot be made. The
        // missing file and the zero exported signals therefore show that the copy was queued away
        // from this thread; release lets it run.
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        pendingChoice(chosen);
        // The copy is not made on this thread.
        EXPECT_FALSE(QFileInfo::exists(chosen));
        EXPECT_EQ(exported.size(), 0);
        held.release();
    }
    // The exported signal carries the chosen path as its first argument, and the file holds the
    // downloaded bytes.
    ASSERT_EVENTUALLY(exported.size(), 1);
    EXPECT_EQ(exported.at(0).at(0).toString(), chosen);
    QFile saved(chosen);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "quarterly figures");
    EXPECT_TRUE(opened.isEmpty()); // a saved copy is never opened by itself

    // On disk now: a download is not asked again, and export goes straight to the dialog.
    EXPECT_FALSE(actions.download(m));
    // The second export opens a dialog at once with the same name, and the GET count stays at 1.
    actions.exportAttachment(m);
    EXPECT_EQ(dialogs, (QStringList{"report.pdf", "report.pdf"}));
    EXPECT_EQ(downloadsOf("fid-report"), 1);
}

// A file above the platform's bound (the upload limit, 1 MB here) is refused by the download: the reason, with the
// bound in it, is told to the user, and each later click tells it again without asking the server, whatever the
// click wanted (download, open, export). A file that failed for another reason is asked for again.
TEST_F(MessageActionsSiteTest, AFileAboveTheBoundIsRefusedOnceAndTheReasonIsToldForEachClick)
{
    // Sets the bound to "1", which the reason below renders as 1 MB. The 2 * 1024 * 1024 byte file
    // is above it.
    QVXMessageSettings::setString("1", kMaxUploadFileSizeKey);
    // The guard removes the key even when an assertion ends the test early, so later tests run
    // without a bound.
    const auto unbound = qScopeGuard([] { QVXMessageSettings::removeObjectForKey(kMaxUploadFileSizeKey); });
    server.rest("GET", "get/im/attachment/fid-big",
                FakeResponse::file(QByteArray(2 * 1024 * 1024, 'x'), "application/octet-stream"));
    const QVMessagePtr m = attachmentMessage("msg-big", "fid-big", "big.iso");
    QSignalSpy refused(&actions, &MessageActions::downloadRefused);
    QSignalSpy exportFailed(&actions, &MessageActions::exportFailed);
    const QString reason = QStringLiteral("The file is larger than the 1 MB allowed and was not downloaded.");

    // toldSoFar is the running count of downloadRefused signals expected once that click has been
    // handled: one more per click, so 1 after the first download and 5 after the picture click.
    struct Click {
        const char *what;
        std::function<void()> click;
        int toldSoFar;
    };
    const Click clicks[] = {
        {"download", [&] { actions.download(m); }, 1},
        {"download again", [&] { EXPECT_FALSE(actions.download(m)); }, 2},
        {"open", [&] { actions.openFile(m); }, 3},
        {"export", [&] { actions.exportAttachment(m); }, 4},
        {"picture", [&] { actions.showImage(m); }, 5},
    };
    for (const Click &c : clicks) {
        SCOPED_TRACE(c.what);
        c.click();
        ASSERT_EVENTUALLY(refused.size(), c.toldSoFar, 30000);
        // Draining after the wait, then checking for equality, catches a click that would tell the
        // reason twice.
        drainEvents();
        EXPECT_EQ(refused.size(), c.toldSoFar) << "told once per click";
        EXPECT_EQ(refused.last().at(0).toString(), "msg-big");
        EXPECT_EQ(refused.last().at(1).toString(), reason);
        EXPECT_EQ(actions.refusal("msg-big"), reason);
        // After a refusal, no download is running and nothing waits to be opened or exported,
        // whatever the click asked for.
        EXPECT_FALSE(actions.isDownloading("msg-big"));
        EXPECT_FALSE(actions.waitsToOpen("msg-big"));
        EXPECT_FALSE(actions.waitsToExport("msg-big"));
    }
    // Only the first click reached the server. The four later clicks were answered from the stored
    // refusal.
    EXPECT_EQ(downloadsOf("fid-big"), 1);
    EXPECT_EQ(exportFailed.size(), 0) << "the refusal says it: no second message";
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(dialogs.isEmpty());
    // Nothing of the refused file is left at the attachment's local path.
    EXPECT_FALSE(QFileInfo::exists(m->attachment()->localFileURL()));
}

TEST_F(MessageActionsSiteTest, TheSaveDialogAndThePreviewAreOfferedOnlyTheReducedFormOfASendersName)
{
    struct Case {
        const char *uid;
        QString name;
        QString proposed;
        QString preview;
    };
    // In m1 and m2 every folder part is dropped, and in m3 the bidi override character is dropped.
    // m4's name reduces to nothing, so the dialog proposes "Unknown" while the preview falls back
    // to "photo.png".
    const Case cases[] = {
        {"m1", "../../.config/autostart/x.desktop", "x.desktop", "x.desktop"},
        {"m2", "/etc/passwd", "passwd", "passwd"},
        {"m3", QString::fromUtf8("holiday\u202Egnp.sh"), "holidaygnp.sh", "holidaygnp.sh"},
        {"m4", "..", "Unknown", "photo.png"},
    };
    for (const Case &c : cases) {
        const QVMessagePtr m = attachmentMessage(c.uid, QString("fid-") + c.uid, c.name);
        // The file is written at the attachment's local path before any action. Export and preview
        // then find it on disk and answer at once, with no server route set in this test.
        QFile file(m->attachment()->localFileURL());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("on disk");
        file.close();
        // The lists are cleared for each case, so every check sees only this case's dialog and
        // preview.
        dialogs.clear();
        previews.clear();
        actions.exportAttachment(m);
        EXPECT_EQ(dialogs, QStringList{c.proposed}) << c.uid;
        actions.showImage(m);
        ASSERT_EQ(previews.size(), 1) << c.uid;
        EXPECT_EQ(previews.first().at(1), c.preview) << c.uid;
        EXPECT_EQ(m->attachment()->fileName(), c.name) << "the stored name stays as it came";
    }
}

TEST_F(MessageActionsSiteTest, OpeningAFileNotYetDownloadedDownloadsItOnceThenOpensIt)
{
    // The delay keeps the download running while openFile is called a second time.
    server.rest("GET", "get/im/attachment/*",
                FakeResponse::file("minutes of the meeting", "text/plain").withDelay(300));
    const QVMessagePtr m = attachmentMessage("msg-minutes", "fid-minutes", "minutes.txt");

    // The first openFile starts the download and marks the message as waiting to open.
    actions.openFile(m);
    EXPECT_TRUE(actions.isDownloading("msg-minutes"));
    EXPECT_TRUE(actions.waitsToOpen("msg-minutes"));
    actions.openFile(m); // asked again while it comes: still one download, one opening
    EXPECT_TRUE(opened.isEmpty());

    ASSERT_EVENTUALLY(opened.isEmpty(), false, 30000);
    drainEvents();
    ASSERT_EQ(opened.size(), 1);
    // The opening is asked for as a file URL of the attachment's local path.
    EXPECT_EQ(opened.front(), QUrl::fromLocalFile(m->attachment()->localFileURL()));
    EXPECT_EQ(downloadsOf("fid-minutes"), 1);
    EXPECT_FALSE(actions.waitsToOpen("msg-minutes"));
    // On disk now: it opens at once.
    actions.openFile(m);
    // With the file on disk, the second opening is recorded during the call, without any wait.
    EXPECT_EQ(opened.size(), 2);
}

TEST_F(MessageActionsSiteTest, AFileThatCannotBeDownloadedIsNotOpened)
{
    // Every attachment request gets a 404.
    server.rest("GET", "get/im/attachment/*", FakeResponse::status(404));
    const QVMessagePtr m = attachmentMessage("msg-lost", "fid-lost", "lost.txt");
    // The test waits on downloadEnded, because on failure no opening or dialog appears to wait on.
    QSignalSpy ended(&actions, &MessageActions::downloadEnded);
    actions.openFile(m);
    ASSERT_EVENTUALLY(ended.size(), 1, 30000);
    drainEvents();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(actions.waitsToOpen("msg-lost"));
}

TEST_F(MessageActionsSiteTest, AFailedDownloadReportsTheWaitingExportAndALaterClickTriesAgain)
{
    server.rest("GET", "get/im/attachment/*", FakeResponse::status(404));
    const QVMessagePtr m = attachmentMessage("msg-gone", "fid-gone", "gone.txt");
    QSignalSpy failed(&actions, &MessageActions::exportFailed);

    actions.exportAttachment(m);
    // The failure is reported through exportFailed with the message's uid, and no dialog is
    // opened.
    ASSERT_EVENTUALLY(failed.size(), 1, 30000);
    EXPECT_EQ(failed.at(0).at(0).toString(), "msg-gone");
    EXPECT_TRUE(dialogs.isEmpty());
    EXPECT_FALSE(actions.isDownloading("msg-gone"));

    // A failure, unlike the refusal in the bound test, is not remembered: the next export sends a
    // new request, so two GETs are seen.
    actions.exportAttachment(m);
    ASSERT_EVENTUALLY(failed.size(), 2, 30000);
    EXPECT_EQ(downloadsOf("fid-gone"), 2);
}

TEST_F(MessageActionsSiteTest, APictureDownloadsOnTheFirstClickAndOpensInThePreviewOnTheNext)
{
    // A 2000x1000 PNG is built in memory. In the 1000x800 window below it opens at 0.8 * 1000 /
    // 2000 = 0.4.
    QImage picture(2000, 1000, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    server.rest("GET", "get/im/attachment/*", FakeResponse::file(png, "image/png"));
    // The attachment has an empty file name, which the preview shows as "photo.png".
    const QVMessagePtr m = attachmentMessage("msg-pic", "fid-pic", "");

    // Two clicks while the file is still coming: the test expects one download and no preview.
    actions.showImage(m);
    actions.showImage(m);
    ASSERT_EVENTUALLY(actions.isDownloading("msg-pic"), false, 30000);
    EXPECT_TRUE(previews.isEmpty()); // the preview waits for the next click
    EXPECT_EQ(downloadsOf("fid-pic"), 1);

    // The third click finds the file on disk and shows it in the preview at once.
    actions.showImage(m);
    ASSERT_EQ(previews.size(), 1);
    EXPECT_EQ(previews.at(0).at(1), "photo.png");

    QWidget window;
    window.resize(1000, 800);
    window.show();
    // The preview is a child of the window, which owns it and deletes it when the test ends.
    auto *preview = new QVKImagePreviewViewController(&window);
    preview->setUrl(previews.at(0).at(0));
    preview->setFileName(previews.at(0).at(1));
    QSignalSpy loaded(preview, &QVKImagePreviewViewController::loaded);
    preview->present();
    ASSERT_EVENTUALLY(loaded.count(), testing::Ge(1), 30000);
    // The preview covers the whole window.
    EXPECT_EQ(preview->geometry(), window.rect());
    EXPECT_DOUBLE_EQ(preview->zoom().zoom(), 0.4);
    preview->fullSize();
    EXPECT_DOUBLE_EQ(preview->zoom().zoom(), 1.0);
    // Zooming out from full size stops at the opening zoom of 0.4.
    preview->zoomBy(0.1);
    EXPECT_DOUBLE_EQ(preview->zoom().zoom(), 0.4);

    QTemporaryDir target;
    // The target file is created first, so exportTo has to replace an existing file. The equal
    // size shows that the PNG's bytes were written over it.
    ASSERT_TRUE(QFile(target.filePath("photo.png")).open(QIODevice::WriteOnly));
    EXPECT_TRUE(preview->exportTo(target.filePath("photo.png")));
    EXPECT_EQ(QFileInfo(target.filePath("photo.png")).size(), png.size());

    // "Save a copy" through the dialog: the copy is made off the main thread and announced once it is there.
    QSignalSpy exported(preview, &QVKImagePreviewViewController::exported);
    // exportFile opens a QFileDialog as a child of the window, which findChild then finds.
    preview->exportFile();
    auto *dialog = window.findChild<QFileDialog *>();
    ASSERT_NE(dialog, nullptr);
    const QString chosen = target.filePath("copy.png");
    // Nothing on screen while the pool is held: the raster engine fills large areas on the pool's threads.
    dialog->hide();
    window.hide();
    {
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        dialog->selectFile(chosen);
        // The dialog is accepted through invokeMethod by slot name, as its Save button would do.
        // This works because QFileDialog's accept is not public.
        QMetaObject::invokeMethod(dialog, "accept");
        EXPECT_FALSE(QFileInfo::exists(chosen));
        EXPECT_EQ(exported.size(), 0);
        held.release();
    }
    ASSERT_EVENTUALLY(exported.size(), 1);
    EXPECT_EQ(exported.at(0).at(0).toString(), chosen);
    EXPECT_EQ(QFileInfo(chosen).size(), png.size());
}

} // namespace
