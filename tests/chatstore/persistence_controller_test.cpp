// Where the store of a server lives, how an older store moves into place, what happens with files that are
// not ours or are newer than us, additive migration, and the main and child contexts of the controller.
#include "helpers/StoreFixture.h"

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreQueries.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <atomic>
#include <thread>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

// Checks how the persistence controller picks, moves, protects and opens the chat store of one
// server, and how it behaves when a store is refused or cannot be made at all. Helpers at the top
// build stores the way an earlier version left them, using raw sqlite3 calls, and read contacts
// back as one sorted string so a case can compare a single value. The fixture records every fatal
// error in `fatal` instead of letting the default handler stop the program. After each test it
// puts the handler, the file mover and IS_TEST back to their defaults, so no test leaks state into
// the next. The cases treat the documents and data folders as home()/documents and home()/data.
QString documents() { return Paths::documentsDir(); }
QString support() { return Paths::dataDir(); }
// The file name an earlier version used inside a folder, whether that folder is the documents
// folder or the data folder.
QString olderIn(const QString &dir) { return QDir(dir).filePath(QStringLiteral("zelvo-chat.sqlite")); }

// Runs one or more SQL statements. A failure is reported as a non-fatal test failure with SQLite's
// message, so the caller goes on, and the message is freed afterwards.
void controllerExec(sqlite3 *db, const QString &sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &msg) != SQLITE_OK) {
        ADD_FAILURE() << msg;
        sqlite3_free(msg);
    }
}

// A store as an earlier version of the program left it, holding one contact whose userId is marker. With
// keepLog its data is still only in the write-ahead log next to it.
void writeOlderStore(const QString &path, const QString &marker, bool keepLog = false)
{
    sqlite3 *db = nullptr;
    // ASSERT_EQ in a void function returns from this helper only, so the calling test keeps
    // running without the store.
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // WAL mode is what lets keepLog leave a separate -wal file next to the store.
    controllerExec(db, QStringLiteral("PRAGMA journal_mode=WAL"));
    // Stops sqlite3_close from checkpointing the log into the main file, so the log survives the
    // close.
    if (keepLog)
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    for (const QString &sql : schema::createStatements())
        controllerExec(db, sql);
    // Stamps the file with this program's application id and current version, so the controller
    // accepts it unless a test changes user_version afterwards.
    controllerExec(db,
         QStringLiteral("PRAGMA application_id=%1; PRAGMA user_version=%2")
             .arg(schema::kApplicationId)
             .arg(schema::kVersion));
    // Moves the schema into the main file and empties the log, so that only the insert below lives
    // in the -wal file.
    if (keepLog)
        controllerExec(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // The marker is spliced into the SQL text as it stands, with no quoting.
    controllerExec(
        db,
        QStringLiteral("INSERT INTO QVContact (id, entity, userId, deletedByUser) VALUES (1, 1, '%1', 0)").arg(marker));
    sqlite3_close(db);
}

// Sorted, comma-joined userIds of every contact the main context fetches, so a store with contacts
// "support" and "docs" gives "docs,support". A store without contacts gives an empty string.
QString userIdsIn(QVXPersistenceController &controller)
{
    QStringList out;
    for (const auto &c : controller.mainContext()->fetchAs<QVContact>(QVContact::fetchRequest()))
        out << c->userId();
    out.sort();
    return out.join(QLatin1Char(','));
}

// SHA-256 of the whole file, used to show that a refused file is byte-for-byte unchanged after the
// controller has closed.
QByteArray fileHash(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

} // namespace

class PersistenceControllerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Captures `this`, so the handler is only valid for the life of the fixture; TearDown
        // removes it again.
        QVXPersistenceController::setFatalErrorHandler([this](const QString &m) { fatal << m; });
    }
    void TearDown() override
    {
        // Puts back the default handler and an empty mover, so the next test starts from the
        // program's normal behaviour.
        QVXPersistenceController::setFatalErrorHandler({});
        QVXPersistenceController::setFileMoverForTesting({});
        qunsetenv("IS_TEST");
        drainEvents();
    }
    // Messages passed to the fatal handler, in the order they arrived.
    QStringList fatal;
};

TEST_F(PersistenceControllerTest, WhereTheStoreLivesAndHowAnOlderStoreMovesIn)
{
    // The flags say which files exist before the controller starts, whether IS_TEST is set, and
    // whether every file move fails. expectedUserIds is the marker of the store that ended up
    // open; it is empty for a new store.
    struct Case {
        const char *name;
        bool olderInDocuments, olderInSupport, storeExists, isTest, moveFails;
        QString expectedPath;    // relative to TARNEL_HOME
        QString expectedUserIds; // what the opened store holds
        QStringList expectedLog;
        QStringList remaining; // files that must still exist, relative to TARNEL_HOME
        QStringList removed;
    };
    const QString store = QStringLiteral("data/pbx.example.com");
    const QString olderDocs = QStringLiteral("documents/zelvo-chat.sqlite");
    const QString olderSupport = QStringLiteral("data/zelvo-chat.sqlite");
    // Precedence the table encodes: an existing store wins over both older files; the documents
    // file wins over the data file, which is then left in place; test mode opens
    // documents/pbx.example.com and moves nothing; a failed move opens the older file where it
    // lies.
    const Case cases[] = {
        {"nothing there yet",
         false,
         false,
         false,
         false,
         false,
         store,
         {},
         {QStringLiteral("Final storeURL: file://")},
         {store},
         {}},
        {"older store in documents",
         true,
         false,
         false,
         false,
         false,
         store,
         QStringLiteral("docs"),
         {QStringLiteral("DATABASE MIGRATION: DOCUMENT TO CONTAINER WITH IDENTIFIER")},
         {store},
         {olderDocs}},
        {"older stores in both places",
         true,
         true,
         false,
         false,
         false,
         store,
         QStringLiteral("docs"),
         {QStringLiteral("DATABASE MIGRATION: DOCUMENT TO CONTAINER WITH IDENTIFIER")},
         {store, olderSupport},
         {olderDocs}},
        {"older store in application support",
         false,
         true,
         false,
         false,
         false,
         store,
         QStringLiteral("support"),
         {QStringLiteral("DATABASE MIGRATION: CONTAINER TO CONTAINER WITH IDENTIFIER")},
         {store},
         {olderSupport}},
        {"store already there",
         true,
         true,
         true,
         false,
         false,
         store,
         QStringLiteral("current"),
         {},
         {store, olderDocs, olderSupport},
         {}},
        {"test mode",
         true,
         false,
         false,
         true,
         false,
         QStringLiteral("documents/pbx.example.com"),
         {},
         {},
         {olderDocs},
         {store}},
        {"move from documents fails",
         true,
         false,
         false,
         false,
         true,
         olderDocs,
         QStringLiteral("docs"),
         {QStringLiteral("Migrate database in Document directory to Container directory with identifier failed. \n "
                         "target not writable")},
         {olderDocs},
         {store}},
        {"move from application support fails",
         false,
         true,
         false,
         false,
         true,
         olderSupport,
         QStringLiteral("support"),
         {QStringLiteral("Migrate database in Container directory to Container directory with identifier failed")},
         {olderSupport},
         {store}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an emptied home, so no file carries over from the previous case.
        QDir(home()).removeRecursively();
        QDir().mkpath(home());
        if (c.olderInDocuments)
            writeOlderStore(olderIn(documents()), QStringLiteral("docs"));
        if (c.olderInSupport)
            writeOlderStore(olderIn(support()), QStringLiteral("support"));
        if (c.storeExists)
            writeOlderStore(QDir(support()).filePath(QStringLiteral("pbx.example.com")), QStringLiteral("current"));
        if (c.isTest)
            qputenv("IS_TEST", "YES");
        else
            qunsetenv("IS_TEST");
        // A failing mover sets the error text, which the documents case expects to see appended to
        // the logged message. Otherwise the mover is empty, the same value TearDown puts back.
        QVXPersistenceController::setFileMoverForTesting(
            c.moveFails ? QVXPersistenceController::FileMover([](const QString &, const QString &, QString *e) {
                *e = QStringLiteral("target not writable");
                return false;
            })
                        : QVXPersistenceController::FileMover());
        // Created before the controller, so it catches the lines logged during construction.
        LogCapture log;
        {
            // Scoped so the controller closes the store before the test checks which files remain.
            QVXPersistenceController controller(QStringLiteral("pbx.example.com"));
            EXPECT_TRUE(controller.isLoaded());
            EXPECT_EQ(controller.identifier(), QStringLiteral("pbx.example.com"));
            // The path is absolute under home, for example home()/data/pbx.example.com in most
            // cases.
            EXPECT_EQ(controller.storePath(), QDir(home()).filePath(c.expectedPath));
            EXPECT_EQ(controller.storeURL(), QUrl::fromLocalFile(QDir(home()).filePath(c.expectedPath)));
            EXPECT_EQ(userIdsIn(controller), c.expectedUserIds);
        }
        for (const QString &line : c.expectedLog)
            EXPECT_TRUE(log.contains(line)) << line.toStdString();
        // The final store URL is logged in every case, including a failed move.
        EXPECT_TRUE(log.contains(QStringLiteral("Final storeURL: ")));
        for (const QString &f : c.remaining)
            EXPECT_TRUE(QFile::exists(QDir(home()).filePath(f))) << f.toStdString();
        for (const QString &f : c.removed)
            EXPECT_FALSE(QFile::exists(QDir(home()).filePath(f))) << f.toStdString();
        EXPECT_TRUE(fatal.isEmpty());
    }
}

TEST_F(PersistenceControllerTest, TheStoreAndTheAttachmentFilesAreTheUsersAlone)
{
    // Owner-only modes: 0700 for folders and 0600 for files. `open` adds read access for group and
    // others.
    const QFile::Permissions folder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions file = QFile::ReadOwner | QFile::WriteOwner;
    const QFile::Permissions open = QFile::ReadGroup | QFile::ReadOther;
    auto mode = [](const QString &path) {
        // The User bits describe the running user's own access, not the file's mode, so they are
        // masked out and only owner, group and other bits are compared.
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    const QString store = QDir(support()).filePath(QStringLiteral("pbx.example.com"));
    {
        QVXPersistenceController controller(QStringLiteral("pbx.example.com"));
        ASSERT_TRUE(controller.isLoaded());
        EXPECT_EQ(controller.storePath(), store);
        EXPECT_EQ(mode(support()), folder);
        // All three files exist while the store is open in WAL mode, and each must be owner-only.
        for (const char *suffix : {"", "-wal", "-shm"}) {
            ASSERT_TRUE(QFile::exists(store + suffix)) << suffix;
            EXPECT_EQ(mode(store + suffix), file) << suffix;
        }
    }

    // What an earlier version left readable by others: the store, its log, the media folders and files.
    const QString media = QDir(documents()).filePath(QStringLiteral("media"));
    // The store and its log, plus an attachment and a thumbnail under the documents media folder,
    // are all left readable by others.
    const QStringList files = {store, store + "-wal", media + "/attachment/u1/a.jpg", media + "/thumbnail/u1/a.jpg"};
    const QStringList folders = {support(),
                                 media,
                                 media + "/attachment",
                                 media + "/attachment/u1",
                                 media + "/thumbnail",
                                 media + "/thumbnail/u1"};
    for (const QString &f : folders) {
        QDir().mkpath(f);
        // The folders also get execute for group and others, as a widely open folder would have.
        ASSERT_TRUE(QFile::setPermissions(f, folder | open | QFile::ExeGroup | QFile::ExeOther));
    }
    for (const QString &f : files) {
        QFile out(f);
        // Append creates a missing file but keeps the contents of the store the first controller
        // wrote.
        ASSERT_TRUE(out.open(QIODevice::Append));
        out.close();
        ASSERT_TRUE(QFile::setPermissions(f, file | open));
    }
    // Opening again must tighten every listed folder and file, the media tree included, back to
    // owner-only.
    QVXPersistenceController controller(QStringLiteral("pbx.example.com"));
    ASSERT_TRUE(controller.isLoaded());
    for (const QString &f : folders)
        EXPECT_EQ(mode(f), folder) << f.toStdString();
    for (const QString &f : files)
        EXPECT_EQ(mode(f), file) << f.toStdString();
    EXPECT_TRUE(fatal.isEmpty());
}

// The older store moves into the first server's file and leaves the documents folder. The second
// server therefore gets a new, empty store, and the first server reads its moved file again.
TEST_F(PersistenceControllerTest, OnlyTheFirstServerGetsTheOlderStore)
{
    writeOlderStore(olderIn(documents()), QStringLiteral("docs"));
    {
        QVXPersistenceController first(QStringLiteral("site-a"));
        EXPECT_EQ(userIdsIn(first), QStringLiteral("docs"));
    }
    QVXPersistenceController second(QStringLiteral("site-b"));
    EXPECT_EQ(second.storePath(), QDir(support()).filePath(QStringLiteral("site-b")));
    EXPECT_EQ(userIdsIn(second), QString());
    QVXPersistenceController firstAgain(QStringLiteral("site-a"));
    EXPECT_EQ(userIdsIn(firstAgain), QStringLiteral("docs"));
}

TEST_F(PersistenceControllerTest, AnOlderStoreMovesWithWhatIsStillInItsLog)
{
    // keepLog leaves the contact only in the -wal file, so a move that ignores the log would lose
    // it.
    writeOlderStore(olderIn(documents()), QStringLiteral("only-in-log"), true);
    ASSERT_TRUE(QFile::exists(olderIn(documents()) + QStringLiteral("-wal")));
    QVXPersistenceController controller(QStringLiteral("pbx"));
    EXPECT_EQ(controller.storePath(), QDir(support()).filePath(QStringLiteral("pbx")));
    EXPECT_EQ(userIdsIn(controller), QStringLiteral("only-in-log"));
    // Neither the older file nor its log may remain in the documents folder after the move.
    EXPECT_FALSE(QFile::exists(olderIn(documents())));
    EXPECT_FALSE(QFile::exists(olderIn(documents()) + QStringLiteral("-wal")));
}

// Server identifiers become file names under the data folder. They are percent-encoded so the name
// stays one component and cannot be a dot name. '-' is encoded too, so no name ends in -wal, -shm
// or -journal. For example ".." gives "%2E.", with only the leading dot encoded, and "" gives "%".
TEST_F(PersistenceControllerTest, StoreFileNamesNeverLeaveTheFolder)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("pbx.example.com"), QStringLiteral("pbx.example.com")},
        {QStringLiteral("site-b"), QStringLiteral("site-b")},
        {QStringLiteral("user@host+1_2"), QStringLiteral("user@host+1_2")},
        {QStringLiteral(""), QStringLiteral("%")},
        {QStringLiteral("."), QStringLiteral("%2E")},
        {QStringLiteral(".."), QStringLiteral("%2E.")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("%2E.%2F..%2Fetc%2Fpasswd")},
        {QStringLiteral("/abs"), QStringLiteral("%2Fabs")},
        {QStringLiteral("a\\b"), QStringLiteral("a%5Cb")},
        {QStringLiteral("x-wal"), QStringLiteral("x%2Dwal")},
        {QStringLiteral("x-shm"), QStringLiteral("x%2Dshm")},
        {QStringLiteral("x-journal"), QStringLiteral("x%2Djournal")},
        {QStringLiteral("100%"), QStringLiteral("100%25")},
        {QStringLiteral("Site B ü"), QStringLiteral("Site%20B%20%C3%BC")},
        {QString::fromUtf8("nul\0x", 5), QStringLiteral("nul%00x")},
        {QString(300, QLatin1Char('a')), {}},
        {QString(301, QLatin1Char('a')), {}},
    };
    const QDir base(support());
    QSet<QString> seen;
    for (const auto &[identifier, expected] : cases) {
        const QString name = QVXPersistenceController::storeFileName(identifier);
        // A null expected value means only the general rules below are checked.
        if (!expected.isNull()) {
            EXPECT_EQ(name, expected) << identifier.toStdString();
        }
        EXPECT_FALSE(name.isEmpty());
        EXPECT_FALSE(name.contains(QLatin1Char('/')));
        EXPECT_NE(name, QStringLiteral("."));
        EXPECT_NE(name, QStringLiteral(".."));
        // The limit is counted in UTF-8 bytes, not characters.
        EXPECT_LE(name.toUtf8().size(), 200);
        // After cleaning, the path must still sit directly in the data folder, so no name can
        // climb out of it.
        const QString path = QDir::cleanPath(base.filePath(name));
        EXPECT_EQ(QFileInfo(path).absolutePath(), base.absolutePath()) << identifier.toStdString();
        // Names must be unique across all the cases, so no two servers in this set share a store
        // file.
        EXPECT_FALSE(seen.contains(name)) << "two servers share a file: " << identifier.toStdString();
        seen.insert(name);
    }
    // Even a traversal identifier gives a store that loads inside the data folder.
    QVXPersistenceController controller(QStringLiteral("../../escape"));
    EXPECT_EQ(QFileInfo(controller.storePath()).absolutePath(), base.absolutePath());
    EXPECT_TRUE(controller.isLoaded());
}

// Each kind of refused file must fail loading, report one fatal error naming the reason, and stay
// unchanged on disk.
TEST_F(PersistenceControllerTest, FilesThatAreNotOursOrNewerAreLeftUntouched)
{
    struct Case {
        const char *name;
        std::function<void(const QString &)> make;
        QString logged;
    };
    const Case cases[] = {
        {"newer version of our store",
         [](const QString &path) {
             writeOlderStore(path, QStringLiteral("future"));
             sqlite3 *db = nullptr;
             sqlite3_open(path.toUtf8().constData(), &db);
             // One above the program's version marks the store as written by a newer program.
             controllerExec(db, QStringLiteral("PRAGMA user_version=%1").arg(schema::kVersion + 1));
             sqlite3_close(db);
         },
         QStringLiteral("newer than this program's")},
        {"another program's database",
         [](const QString &path) {
             sqlite3 *db = nullptr;
             sqlite3_open(path.toUtf8().constData(), &db);
             // A valid SQLite file with tables of its own and no application id of this program.
             controllerExec(db,
                  QStringLiteral("CREATE TABLE ZQVMESSAGE (Z_PK INTEGER PRIMARY KEY, ZTEXT TEXT); "
                                 "INSERT INTO ZQVMESSAGE VALUES (1, 'keep me')"));
             sqlite3_close(db);
         },
         QStringLiteral("is not a chat store of this program")},
        {"not a database at all",
         [](const QString &path) {
             QFile f(path);
             f.open(QIODevice::WriteOnly);
             // 8192 'x' bytes with no SQLite header.
             f.write(QByteArray(8192, 'x'));
         },
         QStringLiteral("is not an SQLite database")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fatal.clear();
        // The same file is reused in each case, so the old one and its side files are removed
        // first.
        const QString path = QDir(support()).filePath(QStringLiteral("srv"));
        for (const char *s : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(s));
        c.make(path);
        // Hashed before the controller runs, to compare after it has closed.
        const QByteArray before = fileHash(path);
        LogCapture log;
        {
            QVXPersistenceController controller(QStringLiteral("srv"));
            EXPECT_FALSE(controller.isLoaded());
            // Exactly one fatal call per refusal, starting with "Unresolved error" and carrying
            // the logged reason.
            ASSERT_EQ(fatal.size(), 1);
            EXPECT_TRUE(fatal[0].startsWith(QStringLiteral("Unresolved error"))) << fatal[0].toStdString();
            EXPECT_TRUE(fatal[0].contains(c.logged)) << fatal[0].toStdString();
            EXPECT_TRUE(log.contains(c.logged));
            // Callers keep working until the program has stopped; nothing reaches the refused file.
            ASSERT_TRUE(controller.mainContext());
            // These writes go to some store other than the refused file, as the unchanged hash
            // after the scope shows.
            controller.mainContext()->insert<QVContact>()->setUserId(QStringLiteral("1001"));
            controller.save();
            EXPECT_EQ(userIdsIn(controller), QStringLiteral("1001"));
        }
        // Compared after the controller is destroyed, so anything written at close would also
        // show.
        EXPECT_EQ(fileHash(path), before);
    }
}

// Not even a temporary store can be made (the cache folder is unusable): the program still stops in order,
// no store lands in the working directory, and the database manager made on the controller never crashes.
TEST_F(PersistenceControllerTest, WithoutAnyStoreNothingLandsElsewhereAndNothingCrashes)
{
    // A junk file at the store path, so the real store is refused.
    const QString path = QDir(support()).filePath(QStringLiteral("srv"));
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(8192, 'x'));
    }
    // A plain file where the cache folder should be, so that folder cannot be created.
    const QString cache = QDir(home()).filePath(QStringLiteral("cache"));
    QDir(cache).removeRecursively();
    {
        QFile blocker(cache);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    }
    QTemporaryDir workingDir;
    // Restores the working directory in its destructor, also when an ASSERT returns early. It is
    // declared after workingDir, so it runs before the temporary folder is removed.
    struct RestoreWorkingDir {
        QString previous = QDir::currentPath();
        ~RestoreWorkingDir() { QDir::setCurrent(previous); }
    } restore;
    // An empty working directory, so a store made from a relative path would show up here.
    ASSERT_TRUE(QDir::setCurrent(workingDir.path()));

    // Objects of another, healthy store, so every operation gets real arguments.
    QString error;
    // A separate, working store whose objects can be handed to the manager. Its message count at
    // the end proves that none of the calls reached it.
    auto other = PersistentContainer::open(QStringLiteral("other"),
                                           QDir(home()).filePath(QStringLiteral("other.sqlite")), &error);
    ASSERT_TRUE(other) << error.toStdString();
    Context *c = other->viewContext();
    auto me = c->insert<QVContact>();
    me->setUserId(QStringLiteral("1001"));
    auto peer = c->insert<QVContact>();
    peer->setUserId(QStringLiteral("2001"));
    auto conv = c->insert<QVConversation>();
    conv->setLocalContact(me.get());
    conv->setRemoteContact(peer.get());
    auto msg = c->insert<QVMessage>();
    msg->setUid(QStringLiteral("m1"));
    msg->setInConversation(conv.get());
    ASSERT_TRUE(c->save());

    LogCapture log;
    {
        // Held in a shared pointer because the manager below is given the controller that way.
        auto controller = std::make_shared<QVXPersistenceController>(QStringLiteral("srv"));
        ASSERT_EQ(fatal.size(), 1);
        EXPECT_TRUE(fatal[0].startsWith(QStringLiteral("Unresolved error")));
        EXPECT_FALSE(controller->isLoaded());
        // With no store at all, both contexts are null, unlike the refusal test where callers
        // still get a main context.
        EXPECT_EQ(controller->mainContext(), nullptr);
        EXPECT_EQ(controller->backgroundContext(), nullptr);
        // Saving with no context must just return.
        controller->save();

        QVChatDatabaseManager manager(controller, QStringLiteral("1001"));
        // Every query on a manager without a store must give an empty or zero result, and every
        // command below must do nothing and not crash.
        EXPECT_FALSE(manager.localContact());
        EXPECT_TRUE(manager.allConversations().empty());
        EXPECT_TRUE(manager.allConversationsWithoutLeftGroup().empty());
        EXPECT_EQ(manager.unreadMessageCountInConversation(conv.get()), 0u);
        EXPECT_FALSE(manager.hasAnyMessage());
        EXPECT_TRUE(manager.messagesContaining(QStringLiteral("x")).empty());
        EXPECT_TRUE(manager.qvx_fetchedMessagesWithIds({QStringLiteral("m1")}).empty());
        EXPECT_TRUE(manager.attachmentsInConversation(conv.get()).empty());
        EXPECT_FALSE(manager.lastMessageOnServer(QString(), false, nullptr));
        std::optional<qint64> badge;
        // The completion must still be called, asynchronously, with 0, so the test waits for it.
        manager.getUnreadMessagesCountWithCompletion([&](qint64 n) { badge = n; });
        EXPECT_EVENTUALLY(badge.has_value(), true);
        EXPECT_EQ(badge.value_or(-1), 0);
        manager.readAllMessagesInConversation(conv.get());
        manager.qvx_markMessagesAsReadBeforeMessage(msg.get(), conv.get());
        manager.updateReadStatus({QVariantMap{{"msgId", "m1"}, {"toJid", "2001@x"}}});
        manager.deleteConversation(conv.get());
        manager.deleteConversationFromDatabase(conv.get());
        manager.clearMessagesInConversation(conv.get());
        manager.updateLastMessageForConversation(conv.get());
        manager.deleteMessage(msg.get());
        manager.deleteContactFromDatabase(peer.get());
        manager.deleteExternalNumbersOfContact(peer.get());
        manager.markMessagesAsFailed({QStringLiteral("m1")});
        manager.markAllSendingStateMessageAsFail();
        manager.deleteAllContentOf(me.get(), nullptr);
    }
    EXPECT_TRUE(log.contains(QStringLiteral("no temporary chat store either")));
    // Hidden entries are listed too, so a file such as a -journal or a dot file would also fail
    // this check.
    EXPECT_TRUE(QDir(workingDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty())
        << "nothing in the working directory";
    // The blocking file is still a file, so nothing replaced it with a folder.
    EXPECT_TRUE(QFileInfo(cache).isFile());
    // The healthy store was not touched by any of it.
    EXPECT_EQ(c->count(QVMessage::fetchRequest()), 1);
}

// Without a handler of its own the program's event loop ends with a failure code, also when the store is
// refused before the loop runs (as at a start with a stored profile).
TEST_F(PersistenceControllerTest, TheDefaultFatalHandlerStopsTheEventLoopEvenBeforeItRuns)
{
    // Clears the fixture's handler, so the default handler runs.
    QVXPersistenceController::setFatalErrorHandler({});
    const QString path = QDir(support()).filePath(QStringLiteral("srv"));
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(8192, 'x'));
    }
    LogCapture log;
    {
        QVXPersistenceController controller(QStringLiteral("srv"));
        EXPECT_FALSE(controller.isLoaded());
        ASSERT_TRUE(controller.mainContext()) << "callers keep an empty store until the program has stopped";
        EXPECT_TRUE(log.contains(QStringLiteral("Unresolved error")));
        // Only a guard against hanging when the stop never comes; a stop returns at the first turn.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        // The default handler asked for the exit before exec ran, so the request must persist
        // until the loop starts. exec then returns EXIT_FAILURE at its first turn.
        EXPECT_EQ(QCoreApplication::exec(), EXIT_FAILURE);
    }
    // No file named unavailable may appear in the current directory.
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("unavailable"))));
}

TEST_F(PersistenceControllerTest, AnOlderLayoutGetsWhatItLacksAndKeepsItsData)
{
    const QString path = QDir(support()).filePath(QStringLiteral("srv"));
    writeOlderStore(path, QStringLiteral("kept"));
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    // Turns the store into an older layout: two indexes, a column in each of two tables and a
    // whole table are dropped, and a conversation row is added without messageInitCount.
    // user_version 0 marks the file as older than the program.
    controllerExec(db,
         QStringLiteral("DROP INDEX QVMessage_uid; DROP INDEX QVMessage_unsent; "
                        "ALTER TABLE QVMessage DROP COLUMN displayHeight; "
                        "ALTER TABLE QVConversation DROP COLUMN messageInitCount; DROP TABLE QVGroupAdmin; "
                        "INSERT INTO QVConversation (id, entity, localContact) VALUES (1, 3, 1); "
                        "PRAGMA user_version=0"));
    sqlite3_close(db);
    LogCapture log;
    {
        QVXPersistenceController controller(QStringLiteral("srv"));
        ASSERT_TRUE(controller.isLoaded());
        EXPECT_EQ(userIdsIn(controller), QStringLiteral("kept"));
        auto conv = controller.mainContext()->existing<QVConversation>(ObjectId(Table::Conversation, 1));
        ASSERT_TRUE(conv);
        EXPECT_EQ(conv->messageInitCount().integerValue(), 0); // the model default for rows that lacked it
        auto m = controller.mainContext()->insert<QVMessage>();
        // Writing into the re-added column and table makes the save below fail if migration did
        // not restore them.
        m->setDisplayHeight(12.5);
        auto g = controller.mainContext()->insert<QVGroupConversation>();
        g->addAdmin(controller.mainContext()->existing<QVContact>(ObjectId(Table::Contact, 1)).get());
        controller.save();
    }
    // Migration logs each column it adds.
    EXPECT_TRUE(log.contains(QStringLiteral("added column QVMessage.displayHeight")));
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_stmt *st = nullptr;
    // One row checks that both indexes exist again, that the new column holds the saved value, and
    // that the admin table holds one row.
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT count(*) FROM sqlite_master WHERE name = 'QVMessage_uid'), "
                       "(SELECT displayHeight FROM QVMessage), (SELECT count(*) FROM QVGroupAdmin), "
                       "(SELECT count(*) FROM sqlite_master WHERE name = 'QVMessage_unsent')",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_double(st, 1), 12.5);
    EXPECT_EQ(sqlite3_column_int(st, 2), 1);
    EXPECT_EQ(sqlite3_column_int(st, 3), 1);
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    sqlite3_step(st);
    // Migration finishes by raising user_version to the program's version.
    EXPECT_EQ(sqlite3_column_int(st, 0), schema::kVersion);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(PersistenceControllerTest, SavingAndTheChildContext)
{
    LogCapture log;
    QVXPersistenceController controller(QStringLiteral("srv"));
    Context *main = controller.mainContext();
    // writeGeneration counts the writes that reached the store. Saving with no changes must leave
    // it as it is.
    const quint64 before = controller.persistentContainer()->store()->writeGeneration();
    controller.save(); // nothing to save: nothing written
    EXPECT_EQ(controller.persistentContainer()->store()->writeGeneration(), before);

    // The child context is made lazily on the first backgroundContext call; before that no private
    // child exists.
    EXPECT_FALSE(controller.privateBackgroundContext());
    Context *child = controller.backgroundContext();
    ASSERT_TRUE(child);
    // Later calls return the same child.
    EXPECT_EQ(controller.backgroundContext(), child);
    EXPECT_EQ(child->kind(), Context::Kind::Child);
    EXPECT_EQ(child->parent(), main);
    // The child's save only pushes changes into its parent, the main context. The store is written
    // once, by controller.save, so the generation goes up by exactly one.
    child->performAndWait([&] {
        auto c = child->insert<QVContact>();
        c->setUserId(QStringLiteral("1001"));
        ASSERT_TRUE(child->save());
    });
    controller.save();
    EXPECT_EQ(controller.persistentContainer()->store()->writeGeneration(), before + 1);

    // A failing save is logged and keeps the change.
    ASSERT_TRUE(controller.persistentContainer()->store()->execOnWriterForTesting(QStringLiteral(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.QVContact BEGIN SELECT RAISE(ABORT, 'no'); END")));
    // Renames the contact saved above, so the next save needs an update.
    main->fetchAs<QVContact>(QVContact::fetchRequest())[0]->setNickname(QStringLiteral("x"));
    controller.save();
    EXPECT_TRUE(log.contains(QStringLiteral("Error saving context: no")));
    // The failed save keeps the change in the main context instead of discarding it.
    EXPECT_TRUE(main->hasChanges());

    // Nobody saves again: the controller does, until the write goes through. (The change stayed unsaved until
    // the next save someone happened to make, and was lost at close.)
    ASSERT_EVENTUALLY(log.contains(QStringLiteral("saving again in 1000 ms")), true);
    // Once the trigger is gone, the controller's own retry must succeed and leave main without
    // changes.
    ASSERT_TRUE(controller.persistentContainer()->store()->execOnWriterForTesting(
        QStringLiteral("DROP TRIGGER temp.refuse")));
    ASSERT_EVENTUALLY(main->hasChanges(), false);
    // A new background context reads from the store, so the count proves the rename reached the
    // file and not only the main context.
    auto reader = controller.persistentContainer()->newBackgroundContext();
    qint64 renamed = -1;
    reader->performAndWait([&] {
        FetchRequest r = QVContact::fetchRequest();
        r.where(QStringLiteral("t.\"nickname\" = 'x'"), {}, [](const ManagedObject &) { return true; });
        renamed = reader->count(r);
    });
    EXPECT_EQ(renamed, 1);
}

// The controller ends its child before the main context the child refers to, also while a block of the child is
// still running (a sign-out during a look-up on the child): it waits for that block, so once the controller is
// gone the child and the store are too, instead of ending afterwards on the child's thread.
TEST_F(PersistenceControllerTest, TheChildEndsWithTheControllerAlsoWhileOneOfItsBlocksRuns)
{
    auto controller = std::make_shared<QVXPersistenceController>(QStringLiteral("srv"));
    Context *child = controller->backgroundContext();
    const std::weak_ptr<Context> childAlive = controller->privateBackgroundContext();
    const std::weak_ptr<SqliteStore> storeAlive = controller->persistentContainer()->store();
    const std::weak_ptr<QVXPersistenceController> controllerAlive = controller;
    const auto running = std::make_shared<std::atomic<bool>>(false);
    // The weak pointer expires when the last shared owner is released, which is before the
    // destructor runs. So this block ends only after destruction has begun, and the destructor
    // must wait for it.
    child->perform([controllerAlive, running] {
        *running = true;
        // Runs until the controller is being destroyed.
        while (!controllerAlive.expired())
            std::this_thread::yield();
    });
    // Waits until the block really runs on the child's thread, so the reset below happens during
    // the block.
    while (!*running)
        std::this_thread::yield();

    // Destroys the controller; both checks below require it to have ended the child and the store
    // before returning.
    controller.reset();
    EXPECT_TRUE(childAlive.expired());
    EXPECT_TRUE(storeAlive.expired());
    // A child left behind ends here, before the test does.
    if (const std::shared_ptr<Context> left = childAlive.lock())
        left->performAndWait([] {});
}

TEST_F(PersistenceControllerTest, AnotherContextsSaveIsMergedIntoTheMainContext)
{
    QVXPersistenceController controller(QStringLiteral("srv"));
    Context *main = controller.mainContext();
    auto c = main->insert<QVContact>();
    c->setUserId(QStringLiteral("1001"));
    controller.save();
    QObject receiver;
    // Forwards every context save notification to contextDidSave on the main thread. The
    // notification is captured by value because it is handled later.
    NotificationCenter::defaultCenter().addObserver(
        QLatin1String(kContextDidSaveNotification), &receiver,
        [&](const Notification &n) { runOnMainThread([&controller, n] { controller.contextDidSave(n); }); });
    // A separate background context of the same container, not a child of main, so its save
    // reaches main only through the merge.
    auto background = controller.persistentContainer()->newBackgroundContext();
    const ObjectId id = c->objectID();
    background->performAndWait([&] {
        background->existing<QVContact>(id)->setNickname(QStringLiteral("Ann"));
        ASSERT_TRUE(background->save());
    });
    // The merge happens asynchronously, so the test waits until main's own object shows the new
    // nickname.
    ASSERT_EVENTUALLY(c->nickname(), QStringLiteral("Ann"));
}

} // namespace tarnel::test
