// The media gallery over a real store and the fake platform server: its titles as files are ticked, the
// download-all that counts the files as they arrive and then saves them into one new folder (two of one name
// both kept), the single-file case, the grid's preview of a picture, and the screen's title and button.
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/PersistentContainer.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakePlatformServer.h"
#include "support/HeldThreadPool.h"
#include "support/TestKit.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/gallery/FileCopyStrip.h"
#include "ui/chat/gallery/FileExport.h"
#include "ui/chat/gallery/GalleryPreview.h"
#include "ui/chat/gallery/MediaGallery.h"
#include "ui/chat/gallery/MediaGalleryWidgets.h"
#include "ui/common/Theme.h"

#include <QBuffer>
#include <QProgressBar>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QScopeGuard>
#include <QFile>
#include <QLabel>
#include <QFileDialog>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

class GalleryItestEngine final : public EntityEnvironment
{
public:
    QString networkToken() const override { return QStringLiteral("tok-gallery"); }
    QVXPersistenceController *persistenceController() const override { return controller; }
    QVXPersistenceController *controller = nullptr;
};

bool writeGalleryFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readGalleryFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class MediaGalleryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        controller = std::make_unique<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller->isLoaded());
        engine = std::make_shared<GalleryItestEngine>();
        engine->controller = controller.get();
        EntityEnvironment::install(engine);
        Context &c = main();
        local = c.insert<QVContact>();
        local->setUserId("1001");
        peer = c.insert<QVContact>();
        peer->setUserId("2001");
        chat = c.insert<QVConversation>();
        chat->setLocalContact(local.get());
        chat->setRemoteContact(peer.get());
        empty = c.insert<QVConversation>();
        empty->setLocalContact(local.get());
        empty->setRemoteContact(c.insert<QVContact>().get());
        ASSERT_TRUE(c.save());
    }
    void TearDown() override
    {
        gallery.reset();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
        EntityEnvironment::install(nullptr);
        controller.reset();
        drainEvents();
    }
    Context &main() { return *controller->mainContext(); }
    std::shared_ptr<Context> sharedMain() { return controller->persistentContainer()->sharedViewContext(); }
    // A message with a file; `onDisk` puts its content there already.
    void file(const QString &uid, const QString &name, int minute, const QByteArray &onDisk = QByteArray())
    {
        auto m = main().insert<QVMessage>();
        m->setUid(uid);
        m->setIsIncoming(true);
        m->setTime(QDateTime(QDate(2026, 12, 1), QTime(9, minute), Qt::UTC));
        m->setInConversation(chat.get());
        m->setSenderContact(peer.get());
        auto a = QVAttachment::attachmentWithFileName(name, "application/octet-stream", 0, &main());
        a->setFid("fid-" + uid);
        m->setAttachment(a.get());
        ASSERT_TRUE(main().save());
        if (!onDisk.isNull()) {
            ASSERT_TRUE(writeGalleryFile(a->localFileURL(), onDisk));
        }
    }
    MediaGallery &open(const QVConversationPtr &conversation)
    {
        gallery = std::make_unique<MediaGallery>(sharedMain());
        MediaGallery::Sources s;
        s.askFolder = [this](const QString &name, std::function<void(const QString &)> chosen) {
            folderDialogs << name;
            choose = std::move(chosen);
        };
        s.actions.showImage = [this](const QString &, const QString &name) { previews << name; };
        gallery->setSources(s);
        QObject::connect(gallery.get(), &MediaGallery::titleChanged, [this](const QString &t) { titles << t; });
        gallery->setConversation(conversation);
        return *gallery;
    }
    void tick(const QString &uid, bool on = true)
    {
        MediaGalleryModel &m = gallery->model();
        ASSERT_TRUE(m.setData(m.index(m.rowOfUid(uid), 0), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
    }
    int downloads() const
    {
        int n = 0;
        for (const RecordedRequest &r : server.requests())
            n += r.method == "GET" && r.path.contains("/get/im/attachment/");
        return n;
    }

    FakePlatformServer server;
    std::unique_ptr<QVXPersistenceController> controller;
    std::shared_ptr<GalleryItestEngine> engine;
    QVContactPtr local, peer;
    QVConversationPtr chat, empty;
    std::unique_ptr<MediaGallery> gallery;
    QStringList folderDialogs;
    std::function<void(const QString &)> choose;
    QStringList titles;
    QStringList previews;
};

TEST_F(MediaGalleryTest, TheTitleCountsTheFilesAndTheTickedOnes)
{
    EXPECT_EQ(open(empty).title(), "Media Gallery (0)");
    EXPECT_EQ(gallery->model().rowCount(), 0);

    file("a", "one.pdf", 1);
    file("b", "two.png", 2);
    file("c", "three.txt", 3);
    MediaGallery &g = open(chat);
    EXPECT_EQ(g.title(), "Media Gallery (3)");
    EXPECT_EQ(titles, QStringList{"Media Gallery (3)"});
    EXPECT_EQ(g.model().uidAt(0), "a"); // oldest first
    titles.clear();
    tick("c");
    tick("a");
    EXPECT_EQ(g.title(), "Selected (2)");
    EXPECT_EQ(g.model().ticked(), (QStringList{"c", "a"}));
    tick("c", false);
    tick("a", false);
    EXPECT_EQ(g.title(), "Media Gallery (3)");
    EXPECT_EQ(titles, (QStringList{"Selected (1)", "Selected (2)", "Selected (1)", "Media Gallery (3)"}));
    g.downloadAll(); // nothing ticked
    EXPECT_FALSE(g.isPreparing());
    EXPECT_EQ(downloads(), 0);

    struct Kind {
        const char *name;
        const char *kind;
    };
    const Kind kinds[] = {{"clip.MOV", "video"},  {"song.rm", "audio"},   {"README", "file"},
                          {"photo.JPG", "image"}, {"notes.m4a", "audio"}, {"report.pdf", "file"}};
    for (const Kind &k : kinds)
        EXPECT_EQ(MediaGalleryModel::kindOfFileName(k.name), QString::fromLatin1(k.kind)) << k.name;
}

// A burst of texts into the conversation (each batch moves its last message) leaves the files' rows as they are:
// none is read again, and the list is not fetched again, for a message without a file. A file arriving joins the
// list, and a file's row is read again when its attachment changes.
TEST_F(MediaGalleryTest, ABurstOfTextsReadsNoFileRowAgain)
{
    for (int i = 0; i < 20; ++i)
        file(QStringLiteral("f%1").arg(i), QStringLiteral("file%1.pdf").arg(i), i);
    MediaGallery &g = open(chat);
    MediaGalleryModel &m = g.model();
    ASSERT_EQ(m.rowCount(), 20);
    const qint64 readBefore = m.rowsReadCount();
    const qint64 fetchesBefore = m.listFetchCount();
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 100; ++i) {
            auto text = main().insert<QVMessage>();
            text->setUid(QStringLiteral("t%1-%2").arg(batch).arg(i));
            text->setText(QStringLiteral("burst"));
            text->setIsIncoming(true);
            text->setTime(QDateTime(QDate(2026, 12, 1), QTime(10, batch, i % 60), Qt::UTC));
            text->setInConversation(chat.get());
            text->setSenderContact(peer.get());
            chat->setLastMessage(text.get());
        }
        ASSERT_TRUE(main().save());
        drainEvents();
    }
    EXPECT_EQ(m.rowCount(), 20);
    EXPECT_EQ(m.rowsReadCount() - readBefore, 0);
    EXPECT_EQ(m.listFetchCount() - fetchesBefore, 0);

    file(QStringLiteral("late"), QStringLiteral("late.pdf"), 59);
    drainEvents();
    ASSERT_EQ(m.rowCount(), 21);
    EXPECT_EQ(m.uidAt(20), QStringLiteral("late"));
    EXPECT_EQ(m.rowsReadCount() - readBefore, 1);
    main().existing<QVMessage>(m.objectIdAt(3))->attachment()->setFileName(QStringLiteral("renamed.pdf"));
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(m.index(3, 0).data(MediaGalleryModel::FileNameRole).toString(), QStringLiteral("renamed.pdf"));
    EXPECT_EQ(m.rowsReadCount() - readBefore, 2);
    EXPECT_EQ(m.listFetchCount() - fetchesBefore, 0);
}

TEST_F(MediaGalleryTest, DownloadAllCountsTheArrivingFilesThenSavesThemIntoOneNewFolder)
{
    server.rest("GET", "get/im/attachment/*", [](const RecordedRequest &r) {
        FakeResponse response = FakeResponse::file("content of " + r.captures.value(0).toUtf8());
        // The second file comes well after the first, so the count passes 2/3 on its way.
        return response.withDelay(r.captures.value(0) == "fid-c" ? 400 : 50);
    });
    file("a", "scan.pdf", 1, "already here");
    file("b", "scan.pdf", 2);
    file("c", "notes.txt", 3);
    MediaGallery &g = open(chat);
    tick("a");
    tick("b");
    tick("c");
    titles.clear();

    g.downloadAll();
    EXPECT_TRUE(g.isPreparing());
    EXPECT_EQ(g.title(), "Preparing files 1/3");
    g.downloadAll(); // again while preparing: no second download of the same file
    ASSERT_EVENTUALLY(folderDialogs.isEmpty(), false, 30000);
    EXPECT_EQ(titles,
              (QStringList{"Preparing files 1/3", "Preparing files 2/3", "Preparing files 3/3", "Selected (3)"}));
    EXPECT_EQ(folderDialogs, QStringList{"Files"});
    EXPECT_EQ(downloads(), 2);

    QTemporaryDir target;
    // Something of that name is there: the save dialog asked, and after Replace the new folder takes its place.
    ASSERT_TRUE(QDir(target.path()).mkdir("Files"));
    ASSERT_TRUE(writeGalleryFile(target.filePath("Files/keep.txt"), "mine"));
    QSignalSpy saved(gallery.get(), &MediaGallery::savedToFolder);
    choose(target.filePath("Files"));
    ASSERT_EVENTUALLY(saved.size(), 1); // copied off the main thread
    const QString folder = target.filePath("Files");
    EXPECT_EQ(saved.at(0).at(0).toString(), folder);
    EXPECT_EQ(saved.at(0).at(1).toStringList(),
              (QStringList{folder + "/scan.pdf", folder + "/scan (2).pdf", folder + "/notes.txt"}));
    EXPECT_EQ(saved.at(0).at(2).toStringList(), QStringList());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"notes.txt", "scan (2).pdf", "scan.pdf"}));
    EXPECT_EQ(readGalleryFile(folder + "/scan.pdf"), "already here");
    EXPECT_EQ(readGalleryFile(folder + "/scan (2).pdf"), "content of fid-b");
    EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Files"})
        << "nothing of the copy's own is left beside it";
}

TEST_F(MediaGalleryTest, OneTickedFileOnDiskAsksAtOnceUnderItsNameAndAPictureOpensInThePreview)
{
    file("a", "holiday.png", 1, "png bytes");
    file("b", "later.png", 2);
    MediaGallery &g = open(chat);
    tick("a");
    g.downloadAll();
    EXPECT_EQ(folderDialogs, QStringList{"holiday.png"});
    EXPECT_FALSE(g.isPreparing());
    QTemporaryDir target;
    QSignalSpy saved(gallery.get(), &MediaGallery::savedToFolder);
    choose(target.filePath("holiday.png"));
    ASSERT_EVENTUALLY(saved.size(), 1); // copied off the main thread
    EXPECT_EQ(readGalleryFile(target.filePath("holiday.png/holiday.png")), "png bytes");

    g.activate(0);
    EXPECT_EQ(previews, QStringList{"holiday.png"});
    server.rest("GET", "get/im/attachment/*", FakeResponse::file("later"));
    g.activate(1); // not on disk: downloads, no preview
    g.activate(1);
    ASSERT_EVENTUALLY(g.model().index(1, 0).data(MediaGalleryModel::DownloadedRole).toBool(), true, 30000);
    EXPECT_EQ(previews, QStringList{"holiday.png"});
    EXPECT_EQ(downloads(), 1);
}

TEST_F(MediaGalleryTest, DownloadAllWritesEverySendersNameOnlyInsideTheChosenFolder)
{
    QTemporaryDir target;
    const QString longName = QString(300, QLatin1Char('l')) + ".pdf";
    file("a", "../x", 1, "climbs one");
    file("b", "a/../../y.txt", 2, "climbs two");
    file("c", target.filePath("absolute.txt"), 3, "absolute");
    file("d", "..", 4, "dots");
    file("e", "", 5, "empty");
    file("f", QString::fromUtf8("\u202Egnp.sh"), 6, "reversed");
    file("g", longName, 7, "long");
    file("h", "../.config/autostart/x.desktop", 8, "launcher");
    MediaGallery &g = open(chat);
    for (const char *uid : {"a", "b", "c", "d", "e", "f", "g", "h"})
        tick(QString::fromLatin1(uid));
    g.downloadAll();
    ASSERT_EQ(folderDialogs, QStringList{"Files"});
    QSignalSpy saved(gallery.get(), &MediaGallery::savedToFolder);
    choose(target.filePath("Files"));
    ASSERT_EVENTUALLY(saved.size(), 1); // copied off the main thread
    EXPECT_EQ(saved.at(0).at(2).toStringList(), QStringList());
    // Nothing beside the new folder, nothing above it.
    EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Files"});
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(target.path()).path() + "/y.txt"));
    const QString folder = target.filePath("Files");
    QStringList written = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    written.sort();
    EXPECT_EQ(written, (QStringList{"Unknown", "Unknown (2)", "absolute.txt", "gnp.sh", QString(196, QLatin1Char('l')) + ".pdf",
                           "x", "x.desktop", "y.txt"}));
    EXPECT_EQ(readGalleryFile(folder + "/x"), "climbs one");
    EXPECT_EQ(readGalleryFile(folder + "/y.txt"), "climbs two");
    EXPECT_EQ(readGalleryFile(folder + "/gnp.sh"), "reversed");

    // One ticked file: the dialog proposes the reduced name, never a path.
    for (const char *uid : {"a", "b", "c", "d", "e", "f", "g"})
        tick(QString::fromLatin1(uid), false);
    folderDialogs.clear();
    g.downloadAll();
    EXPECT_EQ(folderDialogs, QStringList{"x.desktop"});
    tick("h", false);
    tick("f");
    folderDialogs.clear();
    g.downloadAll();
    EXPECT_EQ(folderDialogs, QStringList{"gnp.sh"});
    tick("f", false);
    tick("d");
    folderDialogs.clear();
    g.downloadAll();
    EXPECT_EQ(folderDialogs, QStringList{"Files"});
}

// Some megabytes of content that differ from byte to byte.
QByteArray galleryLargeBytes(int mebibytes)
{
    QByteArray out(qsizetype(mebibytes) << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = char((i * 7919) >> 3);
    return out;
}

TEST_F(MediaGalleryTest, DownloadAllCopiesOffTheMainThreadAndAClosedGalleryLetsItsCopiesFinish)
{
    const QByteArray large = galleryLargeBytes(16);
    file("a", "film.bin", 1, large);
    file("b", "notes.txt", 2, "notes");
    MediaGallery &g = open(chat);
    tick("a");
    tick("b");
    g.downloadAll();
    ASSERT_EQ(folderDialogs, QStringList{"Files"});
    QTemporaryDir target;
    QSignalSpy saved(gallery.get(), &MediaGallery::savedToFolder);
    {
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        choose(target.filePath("Files"));
        // Neither the folder nor a file was made on this thread.
        EXPECT_FALSE(QFileInfo::exists(target.filePath("Files")));
        EXPECT_EQ(saved.size(), 0);
        held.release();
    }
    ASSERT_EVENTUALLY(saved.size(), 1);
    EXPECT_EQ(saved.at(0).at(1).toStringList(),
              (QStringList{target.filePath("Files/film.bin"), target.filePath("Files/notes.txt")}));
    EXPECT_TRUE(readGalleryFile(target.filePath("Files/film.bin")) == large);

    // Again, and the gallery closes before a worker starts: the copies still land, nothing is told.
    {
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        choose(target.filePath("Again"));
        gallery.reset();
        held.release();
    }
    EXPECT_EVENTUALLY(readGalleryFile(target.filePath("Again/notes.txt")), QByteArray("notes"));
    EXPECT_EVENTUALLY(readGalleryFile(target.filePath("Again/film.bin")) == large, true);
    // The file may read whole a moment before its copy has ended.
    EXPECT_EVENTUALLY(FileWorkProgress::shared().isActive(), false);
    drainEvents();
    EXPECT_EQ(saved.size(), 1);
}

TEST_F(MediaGalleryTest, DownloadAllShowsItsProgressInTheSheetAndCancelLeavesNoFolder)
{
    // The progress is the program's one: a copy an earlier test left running (a closed gallery's) ends first.
    ASSERT_EVENTUALLY(FileWorkProgress::shared().isActive(), false);
    file("a", "film.bin", 1, galleryLargeBytes(4));
    file("b", "notes.txt", 2, "notes");
    // The sheet is never shown: painting while the pool is held would wait for it.
    QVKMediaGalleryViewController screen;
    screen.setContext(sharedMain());
    screen.setConversation(chat);
    FileCopyStrip *strip = screen.copyStrip();
    ASSERT_NE(strip, nullptr);
    EXPECT_FALSE(strip->isVisibleTo(&screen));

    MediaGallery &g = open(chat);
    tick("a");
    tick("b");
    g.downloadAll();
    ASSERT_EQ(folderDialogs, QStringList{"Files"});
    QTemporaryDir target;
    QSignalSpy saved(gallery.get(), &MediaGallery::savedToFolder);
    auto queueDrained = std::make_shared<std::atomic<bool>>(false);
    {
        HeldThreadPool held;
        ASSERT_TRUE(held.holding());
        choose(target.filePath("Files"));
        // Shown from the moment it is asked for, before a worker takes it.
        EXPECT_TRUE(FileWorkProgress::shared().isActive());
        EXPECT_TRUE(strip->isVisibleTo(&screen));
        EXPECT_EQ(strip->label()->text(), "Saving file 1 of 2… 0 %");
        strip->cancelButton()->click();
        EXPECT_FALSE(strip->isVisibleTo(&screen));
        runFileWork([queueDrained] { queueDrained->store(true); });
        held.release();
    }
    ASSERT_EVENTUALLY(queueDrained->load(), true);
    drainEvents();
    EXPECT_FALSE(QFileInfo::exists(target.filePath("Files")));
    EXPECT_EQ(saved.size(), 0);

    // Not cancelled, it ends with every file written and the strip gone.
    choose(target.filePath("Kept"));
    ASSERT_EVENTUALLY(saved.size(), 1);
    EXPECT_EQ(readGalleryFile(target.filePath("Kept/notes.txt")), QByteArray("notes"));
    EXPECT_EVENTUALLY(strip->isVisibleTo(&screen), false);
}

TEST_F(MediaGalleryTest, TheScreenShowsTheTitleAndEnablesDownloadAllForATick)
{
    file("a", "one.pdf", 1);
    file("b", "two.pdf", 2);
    QVKMediaGalleryViewController screen;
    screen.setContext(sharedMain());
    screen.setConversation(chat);
    screen.resize(400, 600);
    screen.show();
    EXPECT_EQ(screen.titleLabel()->text(), "Media Gallery (2)");
    EXPECT_EQ(screen.collectionView()->model()->rowCount(), 2);
    EXPECT_FALSE(screen.downloadAllButton()->isEnabled());
    QAbstractItemModel *m = screen.collectionView()->model();
    m->setData(m->index(1, 0), Qt::Checked, Qt::CheckStateRole);
    EXPECT_EQ(screen.titleLabel()->text(), "Selected (1)");
    EXPECT_TRUE(screen.downloadAllButton()->isEnabled());
    EXPECT_FALSE(screen.accessibleName().isEmpty());
    EXPECT_FALSE(screen.collectionView()->accessibleName().isEmpty());
}


TEST_F(MediaGalleryTest, EveryFileTypeHasItsOwnPictureFromTheTable)
{
    // A freedesktop icon theme as installed with the program's dependencies (a bare test session names none).
    const QString theme = QIcon::themeName();
    const QStringList paths = QIcon::themeSearchPaths();
    const auto restore = qScopeGuard([&] {
        QIcon::setThemeName(theme);
        QIcon::setThemeSearchPaths(paths);
    });
    if (!QFileInfo::exists(QStringLiteral("/usr/share/icons/Adwaita/index.theme")))
        GTEST_SKIP() << "no Adwaita icon theme installed";
    QIcon::setThemeSearchPaths(paths + QStringList{QStringLiteral("/usr/share/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    struct Case {
        const char *name;
        const char *icon;
    };
    const Case cases[] = {
        {"report.PDF", "file_cell_icon_pdf"},   {"voice.wav", "file_cell_icon_audio"},
        {"clip.MOV", "file_cell_icon_video"},   {"song.rm", "file_cell_icon_audio"},
        {"notes.txt", "file_cell_icon_text"},   {"README", "file_cell_icon_binary"},
        {"data.bin", "file_cell_icon_binary"},
    };
    int minute = 0;
    for (const Case &c : cases) {
        file(QStringLiteral("t%1").arg(minute), QString::fromLatin1(c.name), minute);
        ++minute;
    }
    MediaGallery &g = open(chat);
    ASSERT_EQ(g.model().rowCount(), int(std::size(cases)));
    for (int row = 0; row < g.model().rowCount(); ++row)
        EXPECT_EQ(g.model().index(row, 0).data(MediaGalleryModel::TypeIconRole).toString(), cases[row].icon)
            << cases[row].name;
    // The five pictures differ from each other (a PDF and a sound looked alike).
    const QStringList kinds = {"file_cell_icon_pdf", "file_cell_icon_audio", "file_cell_icon_video",
                               "file_cell_icon_text", "file_cell_icon_binary"};
    for (const QString &kind : kinds)
        ASSERT_FALSE(bubbles::fileTypeIcon(kind).pixmap(48).isNull()) << kind.toStdString();
    for (int i = 0; i < kinds.size(); ++i)
        for (int j = i + 1; j < kinds.size(); ++j)
            EXPECT_NE(bubbles::fileTypeIcon(kinds[i]).pixmap(48).toImage(), bubbles::fileTypeIcon(kinds[j]).pixmap(48).toImage())
                << kinds[i].toStdString() << " " << kinds[j].toStdString();
}

TEST_F(MediaGalleryTest, ThePreviewPagesWithTheArrowKeysAndClosingHighlightsTheItemAtTheTop)
{
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
    // Thirty files on disk (a picture third), and one that is not: more than the sheet shows at once.
    for (int i = 0; i < 30; ++i)
        file(QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0')),
             i == 2 ? QStringLiteral("three.png") : QStringLiteral("file%1.pdf").arg(i), i,
             i == 2 ? png : QByteArray("pdf"));
    file(QStringLiteral("p30"), QStringLiteral("later.wav"), 30);
    QVKMediaGalleryViewController screen;
    screen.setContext(sharedMain());
    screen.setConversation(chat);
    screen.resize(400, 360);
    screen.show();
    QListView *grid = screen.collectionView();
    ASSERT_EQ(grid->model()->rowCount(), 31);

    // Enter on a file on disk opens the panel on it.
    grid->setCurrentIndex(grid->model()->index(0, 0));
    QTest::keyClick(grid, Qt::Key_Return);
    QVKGalleryPreviewPanel *panel = screen.previewPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->preview()->current(), 0);
    EXPECT_EQ(panel->nameLabel()->text(), "file0.pdf");
    EXPECT_EQ(panel->positionLabel()->text(), "1 of 31");
    EXPECT_FALSE(panel->previousButton()->isEnabled());

    // The arrows page; a picture is read and shown.
    struct Step {
        Qt::Key key;
        int row;
    };
    const Step steps[] = {{Qt::Key_Left, 0}, {Qt::Key_Right, 1}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}, {Qt::Key_Right, 2}};
    for (const Step &step : steps) {
        QTest::keyClick(panel, step.key);
        EXPECT_EQ(panel->preview()->current(), step.row) << step.key;
    }
    EXPECT_EQ(panel->nameLabel()->text(), "three.png");
    EXPECT_EVENTUALLY(panel->shownPicture().isNull(), false);
    EXPECT_EQ(panel->shownPicture().pixel(5, 5), QColor(Qt::darkGreen).rgb());
    // Paging stops at the last item, which is not on disk: it shows by its type, and cannot be opened.
    for (int i = 0; i < 40; ++i)
        QTest::keyClick(panel, Qt::Key_Right);
    EXPECT_EQ(panel->preview()->current(), 30);
    EXPECT_FALSE(panel->nextButton()->isEnabled());
    EXPECT_FALSE(panel->openButton()->isEnabled());
    for (int i = 0; i < 18; ++i)
        QTest::keyClick(panel, Qt::Key_Left);
    EXPECT_EQ(panel->preview()->current(), 12);

    // Escape closes: the grid highlights that item and shows it at the top.
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_EVENTUALLY(screen.previewPanel() == nullptr, true);
    const QModelIndex shown = grid->model()->index(12, 0);
    EXPECT_EQ(grid->currentIndex(), shown);
    EXPECT_TRUE(grid->selectionModel()->isSelected(shown));
    drainEvents();
    EXPECT_NEAR(grid->visualRect(shown).top(), 0, 8);
    EXPECT_TRUE(grid->hasFocus() || !screen.isActiveWindow());

    // A file not on disk is fetched, not previewed.
    server.rest("GET", "get/im/attachment/*", FakeResponse::file("later"));
    grid->setCurrentIndex(grid->model()->index(30, 0));
    QTest::keyClick(grid, Qt::Key_Return);
    EXPECT_EQ(screen.previewPanel(), nullptr);
    ASSERT_EVENTUALLY(grid->model()->index(30, 0).data(MediaGalleryModel::DownloadedRole).toBool(), true, 30000);
}

// The preview pages through every attachment, as the title counts them: past the page of rows the grid has
// loaded, it loads the next one, and "n of m" counts them all ("2 of 200" with 253 files, and no way on from
// the 200th, before).
TEST_F(MediaGalleryTest, ThePreviewCountsAndPagesThroughEveryAttachmentNotTheLoadedPage)
{
    struct Case {
        int files;
        int loaded; // rows of the first page
    };
    const Case cases[] = {{3, 3}, {200, 200}, {253, 200}, {450, 200}};
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        for (; made < c.files; ++made) {
            auto m = main().insert<QVMessage>();
            m->setUid(QStringLiteral("v%1").arg(made));
            m->setIsIncoming(true);
            m->setTime(QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).addSecs(made));
            m->setInConversation(chat.get());
            m->setSenderContact(peer.get());
            auto a = QVAttachment::attachmentWithFileName(QStringLiteral("g%1.pdf").arg(made), "application/pdf", 0,
                                                          &main());
            m->setAttachment(a.get());
        }
        ASSERT_TRUE(main().save());
        MediaGallery &g = open(chat);
        ASSERT_EQ(g.model().rowCount(), c.loaded);
        GalleryPreview paging(&g.model());
        QWidget over;
        over.resize(500, 400);
        paging.open(0);
        QVKGalleryPreviewPanel panel(&paging, &over);
        const QString all = QStringLiteral("1 of %1").arg(c.files);
        EXPECT_EVENTUALLY(panel.positionLabel()->text(), all);
        EXPECT_EQ(paging.count(), c.files);
        // To the last, one page turn at a time, and no further.
        for (int i = 0; i < c.files + 5; ++i)
            QTest::keyClick(&panel, Qt::Key_Right);
        EXPECT_EQ(paging.current(), c.files - 1);
        EXPECT_EQ(g.model().rowCount(), c.files);
        EXPECT_EQ(panel.nameLabel()->text(), QStringLiteral("g%1.pdf").arg(c.files - 1));
        EXPECT_EQ(panel.positionLabel()->text(), QStringLiteral("%1 of %1").arg(c.files));
        EXPECT_FALSE(panel.nextButton()->isEnabled());
        EXPECT_TRUE(panel.previousButton()->isEnabled() || c.files == 1);
        panel.close();
    }
    // A file that comes while the panel is open is counted on it.
    MediaGallery &g = open(chat);
    GalleryPreview paging(&g.model());
    QWidget over;
    over.resize(500, 400);
    paging.open(3);
    QVKGalleryPreviewPanel panel(&paging, &over);
    EXPECT_EVENTUALLY(panel.positionLabel()->text(), QStringLiteral("4 of 450"));
    file("later", "later.pdf", 59);
    EXPECT_EVENTUALLY(panel.positionLabel()->text(), QStringLiteral("4 of 451"));
}

// The title counts the conversation's attachments, not the rows loaded so far: a conversation with more files than a
// page (200) is counted in the store, off the main thread, and a file that arrives while the list is partly
// loaded counts too.
TEST_F(MediaGalleryTest, TheTitleCountsEveryAttachmentNotTheLoadedPage)
{
    struct Case {
        int files;
        int loaded; // rows of the first page
    };
    const Case cases[] = {{3, 3}, {200, 200}, {205, 200}, {450, 200}};
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files);
        // Made in one save: a file() each would save each.
        for (; made < c.files; ++made) {
            auto m = main().insert<QVMessage>();
            m->setUid(QStringLiteral("n%1").arg(made));
            m->setIsIncoming(true);
            m->setTime(QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).addSecs(made));
            m->setInConversation(chat.get());
            m->setSenderContact(peer.get());
            auto a = QVAttachment::attachmentWithFileName(QStringLiteral("f%1.pdf").arg(made), "application/pdf", 0,
                                                          &main());
            m->setAttachment(a.get());
        }
        ASSERT_TRUE(main().save());
        titles.clear();
        MediaGallery &g = open(chat);
        EXPECT_EQ(g.model().rowCount(), c.loaded);
        const QString expected = QStringLiteral("Media Gallery (%1)").arg(c.files);
        EXPECT_EVENTUALLY(g.title(), expected);
        EXPECT_EQ(titles.last(), expected);
    }
    // One more while the list is partly loaded (it sorts after the loaded page): counted all the same.
    file("late", "late.pdf", 59);
    EXPECT_EVENTUALLY(gallery->title(), QStringLiteral("Media Gallery (451)"));
    // Loading the rest changes nothing of the count.
    while (gallery->model().canFetchMore(QModelIndex()))
        gallery->model().fetchMore(QModelIndex());
    EXPECT_EQ(gallery->model().rowCount(), 451);
    EXPECT_EQ(gallery->title(), QStringLiteral("Media Gallery (451)"));
}

// A tile paints its picture or type, its badge and its tick, and the focus as a dashed outline only: the focused
// first tile of a sheet just opened showed as a plain square of the highlight colour (the badge's fill stayed the
// brush of the outline).
TEST_F(MediaGalleryTest, TheFocusedTileShowsItsContentNotAFilledSquare)
{
    file("a", "one.pdf", 1);
    file("b", "two.pdf", 2, QByteArray("on disk"));
    QVKMediaGalleryViewController screen;
    screen.setContext(sharedMain());
    screen.setConversation(chat);
    screen.resize(400, 600);
    QListView *grid = screen.collectionView();
    ASSERT_EQ(grid->model()->rowCount(), 2);
    QPalette palette = grid->palette();
    palette.setColor(QPalette::Highlight, QColor(0x1e, 0x64, 0xc8));
    palette.setColor(QPalette::AlternateBase, QColor(0xf0, 0xf0, 0xf0));
    struct Case {
        const char *what;
        int row;
        QStyle::State state;
    };
    const Case cases[] = {
        {"focused, not downloaded", 0, QStyle::State_Enabled | QStyle::State_HasFocus},
        {"focused, downloaded", 1, QStyle::State_Enabled | QStyle::State_HasFocus},
        {"not focused, not downloaded", 0, QStyle::State_Enabled},
        {"focused and selected, not downloaded", 0,
         QStyle::State_Enabled | QStyle::State_HasFocus | QStyle::State_Selected},
    };
    const int side = QVKMediaGalleryViewItem::kTile + 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QImage image(side, side, QImage::Format_RGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.initFrom(grid);
        option.palette = palette;
        option.rect = QRect(0, 0, side, side);
        option.state = c.state;
        {
            QPainter painter(&image);
            grid->itemDelegate()->paint(&painter, option, grid->model()->index(c.row, 0));
        }
        // Beside the type's picture and below the tick, away from the badge: the tile's own colour.
        for (const QPoint at : {QPoint(20, side / 2), QPoint(side - 20, side / 2), QPoint(side / 2, 12)})
            EXPECT_EQ(image.pixelColor(at), palette.color(QPalette::AlternateBase)) << at.x() << "," << at.y();
        // The outline is there when focused.
        if (c.state & QStyle::State_HasFocus) {
            // Dashed, around the tile, outside its fill: the top rows hold some of it.
            int outline = 0;
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < side; ++x)
                    outline += image.pixelColor(x, y) != QColor(Qt::white);
            EXPECT_GT(outline, 10);
        }
    }
}

// A file not downloaded yet carries a badge with a download mark (an arrow onto a bar in the highlight's text
// colour) whatever the icon theme holds: a theme without such an icon left a plain blue dot. A downloaded one has
// no badge.
TEST_F(MediaGalleryTest, TheNotDownloadedBadgeCarriesItsMarkWhateverTheIconTheme)
{
    file("a", "one.pdf", 1);
    file("b", "two.pdf", 2, QByteArray("on disk"));
    QVKMediaGalleryViewController screen;
    screen.setContext(sharedMain());
    screen.setConversation(chat);
    screen.resize(400, 600);
    QListView *grid = screen.collectionView();
    ASSERT_EQ(grid->model()->rowCount(), 2);
    QPalette palette = grid->palette();
    palette.setColor(QPalette::Highlight, QColor(0x1e, 0x64, 0xc8));
    palette.setColor(QPalette::HighlightedText, QColor(0xff, 0xee, 0x00));
    palette.setColor(QPalette::AlternateBase, QColor(0xf0, 0xf0, 0xf0));
    const int side = QVKMediaGalleryViewItem::kTile + 8;
    const QRect badge(10, side - 31, 20, 20); // the tile's lower left corner
    struct Case {
        const char *what;
        int row;
        bool mark;
    };
    const Case cases[] = {{"not downloaded", 0, true}, {"downloaded", 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QImage image(side, side, QImage::Format_RGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.initFrom(grid);
        option.palette = palette;
        option.rect = QRect(0, 0, side, side);
        option.state = QStyle::State_Enabled;
        {
            QPainter painter(&image);
            grid->itemDelegate()->paint(&painter, option, grid->model()->index(c.row, 0));
        }
        int markPixels = 0;
        int discPixels = 0;
        for (int y = badge.top(); y <= badge.bottom(); ++y)
            for (int x = badge.left(); x <= badge.right(); ++x) {
                const QColor at = image.pixelColor(x, y);
                markPixels += at.red() > 200 && at.green() > 200 && at.blue() < 100;
                discPixels += at == palette.color(QPalette::Highlight);
            }
        EXPECT_EQ(markPixels > 10, c.mark) << markPixels << " pixels of the mark";
        EXPECT_EQ(discPixels > 50, c.mark) << discPixels << " pixels of the disc";
    }
}

// A file above the platform's bound (1 MB here): Enter on it asks the server once and the sheet says why it is
// not downloaded, in a message box with the bound in it; Enter again says it again without asking. Download-all
// leaves such a file out and saves the rest.
TEST_F(MediaGalleryTest, TheSheetSaysWhyAFileAboveTheBoundIsNotDownloaded)
{
    QVXMessageSettings::setString("1", kMaxUploadFileSizeKey);
    const auto unbound = qScopeGuard([] { QVXMessageSettings::removeObjectForKey(kMaxUploadFileSizeKey); });
    server.rest("GET", "get/im/attachment/fid-big", FakeResponse::file(QByteArray(2 * 1024 * 1024, 'x')));
    server.rest("GET", "get/im/attachment/fid-small", FakeResponse::file("small"));
    file("big", "big.iso", 1);
    file("small", "small.txt", 2);
    QVKMediaGalleryViewController screen;
    screen.setContext(sharedMain());
    screen.setConversation(chat);
    screen.resize(400, 600);
    screen.show();
    QListView *grid = screen.collectionView();
    const QString reason = QStringLiteral("The file is larger than the 1 MB allowed and was not downloaded.");
    const auto boxes = [&] {
        QStringList texts;
        for (QMessageBox *box : screen.findChildren<QMessageBox *>(QStringLiteral("downloadRefused")))
            if (box->isVisible()) {
                texts << box->text();
                box->done(QMessageBox::Ok);
            }
        return texts;
    };
    for (int click = 1; click <= 2; ++click) {
        SCOPED_TRACE(click);
        grid->setCurrentIndex(grid->model()->index(0, 0));
        QTest::keyClick(grid, Qt::Key_Return);
        QStringList told;
        waitUntil(
            [&] {
                told = boxes();
                return !told.isEmpty();
            },
            30000);
        EXPECT_EQ(told, QStringList{reason});
        drainEvents();
        EXPECT_TRUE(boxes().isEmpty()) << "once";
        EXPECT_EQ(downloads(), 1);
    }
    // Download-all of both: the refused one leaves the selection, the other is fetched and saved.
    MediaGalleryModel &m = screen.gallery()->model();
    m.setData(m.index(0, 0), Qt::Checked, Qt::CheckStateRole);
    m.setData(m.index(1, 0), Qt::Checked, Qt::CheckStateRole);
    screen.gallery()->downloadAll();
    EXPECT_EVENTUALLY(screen.gallery()->isPreparing(), false, 30000);
    EXPECT_EQ(m.ticked(), QStringList{"small"});
    EXPECT_TRUE(m.index(1, 0).data(MediaGalleryModel::DownloadedRole).toBool());
    EXPECT_EQ(downloads(), 2);
    for (QFileDialog *dialog : screen.window()->findChildren<QFileDialog *>())
        dialog->reject();
    drainEvents();
}


// A tile's "not downloaded" mark gives way to its bar from the click on (not from its first bytes) and is back
// only when the download fails; a file that arrived has neither.
TEST_F(MediaGalleryTest, ATilesDownloadMarkGoesWhileItsDownloadRuns)
{
    server.rest("GET", "get/im/attachment/fid-ok", FakeResponse::file("arrived").withDelay(200));
    server.rest("GET", "get/im/attachment/fid-bad", FakeResponse::status(500));
    file("ok", "later.pdf", 1);
    file("bad", "broken.pdf", 2);
    file("here", "here.pdf", 3, "on disk");
    MediaGallery &g = open(chat);
    MediaGalleryModel &m = g.model();
    const auto mark = [&](const QString &uid) {
        return m.index(m.rowOfUid(uid), 0).data(MediaGalleryModel::DownloadMarkRole).toBool();
    };
    EXPECT_TRUE(mark("ok"));
    EXPECT_TRUE(mark("bad"));
    EXPECT_FALSE(mark("here"));
    QSignalSpy rows(&m, &QAbstractItemModel::dataChanged);

    g.activate(m.rowOfUid("ok"));
    EXPECT_FALSE(mark("ok")) << "under way at once";
    EXPECT_EQ(m.index(m.rowOfUid("ok"), 0).data(MediaGalleryModel::ProgressRole).toDouble(), 0.0);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_TRUE(rows.last().at(2).value<QList<int>>().contains(MediaGalleryModel::DownloadMarkRole))
        << "the tile is told to paint again";
    g.download(m.rowOfUid("bad"));
    EXPECT_FALSE(mark("bad"));

    ASSERT_EVENTUALLY(m.index(m.rowOfUid("ok"), 0).data(MediaGalleryModel::DownloadedRole).toBool(), true, 30000);
    EXPECT_FALSE(mark("ok"));
    ASSERT_EVENTUALLY(mark("bad"), true, 30000);
    EXPECT_FALSE(m.index(m.rowOfUid("bad"), 0).data(MediaGalleryModel::DownloadedRole).toBool());
}

// Download-all over a taken name whose copy fails in part keeps what was there and says which files failed
// and that nothing was saved.
TEST_F(MediaGalleryTest, DownloadAllOverATakenNameThatFailsInPartKeepsTheOldItem)
{
    file("a", "picture.png", 1, "png bytes");
    file("b", "part1.bin", 2, "part one");
    MediaGallery &g = open(chat);
    tick("a");
    tick("b");
    // The second file is gone from the disk by the time it is copied: its copy fails.
    const QString partPath = g.model().index(g.model().rowOfUid("b"), 0).data(MediaGalleryModel::FilePathRole).toString();
    g.downloadAll();
    ASSERT_EVENTUALLY(folderDialogs.isEmpty(), false, 30000);
    ASSERT_TRUE(QFile::remove(partPath));
    QTemporaryDir target;
    ASSERT_TRUE(writeGalleryFile(target.filePath("Old.txt"), "old content"));
    QSignalSpy kept(gallery.get(), &MediaGallery::folderKept);
    QSignalSpy saved(gallery.get(), &MediaGallery::savedToFolder);
    choose(target.filePath("Old.txt"));
    ASSERT_EVENTUALLY(kept.size(), 1, 30000);
    EXPECT_EQ(kept.at(0).at(0).toString(), target.filePath("Old.txt"));
    EXPECT_EQ(kept.at(0).at(1).toStringList(), QStringList{"part1.bin"});
    EXPECT_TRUE(saved.isEmpty());
    EXPECT_EQ(readGalleryFile(target.filePath("Old.txt")), "old content");
    EXPECT_EQ(QDir(target.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Old.txt"});
}

} // namespace
