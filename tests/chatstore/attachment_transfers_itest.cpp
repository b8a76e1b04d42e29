// Attachment downloads, uploads and thumbnail fetches against the fake platform server, with a real store
// stack and the notifications the chat screens observe.
#include "helpers/EntityFixture.h"

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVXDownloadAttachmentRequest.h"
#include "chatstore/QVXFetchThumbnailRequest.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/QVXUploadAttachmentRequest.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QDir>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QThread>

#include <mutex>
#include <set>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

// The chat manager as the attachments see it.
class FakeChatEngine final : public EntityEnvironment
{
public:
    // The tests expect exactly this value in the X-zelvo-App-Token header of every download and
    // upload, so changing the default means changing those expectations too.
    QString networkToken() const override { return token; }
    QVXNetworkRequestDelegate *attachmentUploadDelegate() const override { return uploadDelegate; }
    QVXPersistenceController *persistenceController() const override { return controller; }
    // Each id goes into both sets: fetching holds the fetches still running, and everFetched keeps
    // every id ever started, so a finished test can still tell which fetches were begun.
    void addFileIdOfFetchingThumbnail(const QString &fileId) const override
    {
        fetching.insert(fileId);
        everFetched.insert(fileId);
    }
    // Only the running set shrinks; everFetched is never trimmed, which is what lets the thumbnail
    // test expect {"F/9", "G"} after both fetches have ended.
    void removeFileIdOfFetchingThumbnail(const QString &fileId) const override { fetching.erase(fileId); }

    QString token = QStringLiteral("tok-123");
    // Both pointers are filled in by SetUp from fixture members that outlive the engine's
    // installation; the fake owns neither.
    QVXNetworkRequestDelegate *uploadDelegate = nullptr;
    QVXPersistenceController *controller = nullptr;
    // The sets are mutable because the environment declares the bookkeeping calls const.
    mutable std::set<QString> fetching;
    mutable std::set<QString> everFetched;
};

// One observed notification, copied out of the callback so the tests can inspect it after the
// fact.
struct PostedTransfer {
    QString name;
    QVAttachmentPtr attachment;
    QVariantMap userInfo;
    // Taken at delivery by comparing the current thread with qApp's thread; the tests require it
    // to be true for progress, success and failure posts.
    bool onMainThread;
};

// Deterministic content with a period of 251 bytes: byte i is (i*131+7) mod 251, so bytes 0, 1 and
// 2 are 7, 138 and 18. A chunk that is lost, repeated or shifted by a length other than a multiple
// of 251 shows up as a content mismatch.
QByteArray pattern(int size)
{
    // Qt::Uninitialized skips zero-filling because the loop writes every byte.
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + 7) % 251);
    return b;
}

// Chat content is private: the file 0600, and every folder from "media" down to it 0700.
void expectTheUsersAlone(const QString &file)
{
    // The User flags are masked out, leaving the owner, group and other bits, so the exact
    // comparisons below fail on any group or other permission.
    auto mode = [](const QString &path) {
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    EXPECT_EQ(mode(file), QFile::ReadOwner | QFile::WriteOwner) << file.toStdString();
    const QString media = QDir(Paths::documentsDir()).filePath(QStringLiteral("media"));
    // The assertion keeps the upward walk below from checking folders outside the media tree.
    ASSERT_TRUE(file.startsWith(media + QLatin1Char('/')));
    // The walk climbs one parent at a time and stops once the path is shorter than the media root.
    // The root itself is still checked, because its length equals media.size(). For
    // .../media/a/b/f it checks b, then a, then media.
    for (QString dir = QFileInfo(file).path(); dir.size() >= media.size(); dir = QFileInfo(dir).path())
        EXPECT_EQ(mode(dir), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) << dir.toStdString();
}

class AttachmentTransfersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        // This is paired with QVXNetworkAgent::resetSharedForTesting in TearDown.
        server.useAsSharedAgentSite();
        // The tests expect a sender whose in-server name is site-b to be sent with the domain
        // site-b.example, and a sender on the own server to be sent with no domain.
        XmppDomainLookup::install(&domains);
        controller = std::make_unique<QVXPersistenceController>(QStringLiteral("pbx.example.com"));
        // Asserting the load here makes a broken store fail in setup instead of inside every test.
        ASSERT_TRUE(controller->isLoaded());
        engine = std::make_shared<FakeChatEngine>();
        engine->controller = controller.get();
        engine->uploadDelegate = &uploads;
        // The engine holds raw pointers to controller and uploads. TearDown uninstalls it before
        // resetting the controller, so no request can reach a destroyed store through it.
        EntityEnvironment::install(engine);
        // One observer object watches every name the tests inspect, so a single removeObserver in
        // TearDown detaches them all.
        for (const QString &name : {kAttachmentDownloadDidSuccessNotification, kAttachmentDownloadDidFailNotification,
                                    kAttachmentDownloadUpdateProgressNotification, kAttachmentUploadDidFailNotification,
                                    kAttachmentThumbnailDidFetchNotification, kAttachmentThumbnailDidFailNotification,
                                    kDidSelectAttachmentNotification, QVXTokenInvalidNotification})
            NotificationCenter::defaultCenter().addObserver(name, &observer, [this, name](const Notification &n) {
                posted.append({n.name, n.object.value<QVAttachmentPtr>(), n.userInfo,
                               QThread::currentThread() == qApp->thread()});
                // The selection post carries the message uid as a string in its object, not an
                // attachment, so it is copied out separately.
                if (name == kDidSelectAttachmentNotification)
                    selectedUid = n.object.toString();
            });

        // There are three contacts: the local user, a sender on the own server, and a sender on
        // the linked server site-b. The conversation and each test's messages hang off them, so
        // they are saved before any test inserts more.
        Context &c = *controller->mainContext();
        local = c.insert<QVContact>();
        local->setUserId("1001");
        localSender = c.insert<QVContact>();
        localSender->setUserId("2001");
        linkedSender = c.insert<QVContact>();
        linkedSender->setUserId("3001");
        linkedSender->setInServerName("site-b");
        chat = c.insert<QVConversation>();
        chat->setLocalContact(local.get());
        chat->setRemoteContact(localSender.get());
        ASSERT_TRUE(c.save());
    }
    // Observing stops first, so late posts cannot touch posted. Draining after the agent reset
    // lets queued completions run while the environment is still installed. The second drain
    // handles events that destroying the controller queues.
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(&observer);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
        EntityEnvironment::install(nullptr);
        XmppDomainLookup::install(nullptr);
        controller.reset();
        drainEvents();
    }

    // This builds a saved message with an attachment in the main context. A missing type becomes
    // NumberValue::none(), which the download tests expect to leave attachmentType out of the
    // request. The MIME type is always image/png.
    QVAttachmentPtr attachment(const QString &uid, const QString &fid, const QString &fileName,
                               const QVContactPtr &sender, std::optional<int> type = std::nullopt)
    {
        Context &c = *controller->mainContext();
        auto m = c.insert<QVMessage>();
        m->setUid(uid);
        m->setInConversation(chat.get());
        m->setSenderContact(sender.get());
        auto a = QVAttachment::attachmentWithFileName(fileName, "image/png", 0, &c);
        if (type)
            a->setAttachmentType(*type);
        else
            a->setAttachmentType(NumberValue::none());
        a->setFid(fid);
        m->setAttachment(a.get());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(c.save());
        return a;
    }

    // Arrival order is kept, so first() and last() mean the earliest and latest post of that name.
    QList<PostedTransfer> named(const QString &name) const
    {
        QList<PostedTransfer> out;
        for (const PostedTransfer &p : posted)
            if (p.name == name)
                out << p;
        return out;
    }
    // Counts are cumulative over the whole test, and Ge lets extra posts pass; this is why the
    // looping tests pass ++n. The wait gives up after 30000 ms.
    testing::AssertionResult waitFor(const QString &name, int n = 1)
    {
        return test::waitFor("the count of " + name.toStdString() + " posts", [&] { return named(name).size(); },
                             testing::Ge(qsizetype(n)), 30000);
    }
    static tarnel::Error errorOf(const PostedTransfer &p)
    {
        return AttachmentFailureInfo::fromUserInfo(p.userInfo).error;
    }
    // Hidden and system files are included, so a leftover partial file under a dot-name is caught
    // too.
    static QStringList filesIn(const QString &dir)
    {
        return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // The server is declared first and so is destroyed last, after every member that could still
    // send it a request.
    FakePlatformServer server;
    TwoSiteDomains domains;
    std::unique_ptr<QVXPersistenceController> controller;
    std::shared_ptr<FakeChatEngine> engine;
    RecordingRequestDelegate uploads;
    // This object is used only as the identity that addObserver and removeObserver key on.
    QObject observer;
    QList<PostedTransfer> posted;
    QString selectedUid;
    QVContactPtr local, localSender, linkedSender;
    QVConversationPtr chat;
};

// ---- Downloads

TEST_F(AttachmentTransfersTest, DownloadReportsProgressAndSuccess)
{
    // A body of 600000 bytes gives the transfer room to report progress in several steps before it
    // ends at 1.0.
    const QByteArray body = pattern(600000);
    server.rest("GET", "get/im/attachment/*", FakeResponse::file(body, "image/png"));
    // This fid carries both '/' and '?', and the type is explicitly 1.
    auto a = attachment("msg/1", "fid/1?x", "photo.png", localSender, 1);
    // Capturing starts before the download, so every line it logs, debug lines included, is
    // checked below.
    LogCapture log;
    logging::setLevel(spdlog::level::debug); // the capture puts the level back

    a->downloadToDisk();
    ASSERT_TRUE(waitFor(kAttachmentDownloadDidSuccessNotification));

    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    // The server capture equals the raw fid, which means the client escaped '/' and '?' so that
    // they neither split the path nor start a query.
    EXPECT_EQ(r.captures, QStringList{"fid/1?x"}); // the fid is one path segment
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok-123");
    // The comparison is exact: no domain is sent, because this sender is on the own server.
    EXPECT_EQ(r.parameters(), (QVariantMap{{"filename", "photo.png"}, {"attachmentType", "1"}}));

    const QList<PostedTransfer> progress = named(kAttachmentDownloadUpdateProgressNotification);
    ASSERT_FALSE(progress.isEmpty());
    // The fractions must rise strictly from above 0 and end at exactly 1.0.
    double previous = 0;
    for (const PostedTransfer &p : progress) {
        EXPECT_TRUE(p.onMainThread);
        EXPECT_EQ(p.attachment, a);
        const double fraction = AttachmentProgressInfo::fromUserInfo(p.userInfo).progress;
        EXPECT_GT(fraction, previous);
        previous = fraction;
    }
    EXPECT_DOUBLE_EQ(previous, 1.0);

    const PostedTransfer success = named(kAttachmentDownloadDidSuccessNotification).first();
    EXPECT_TRUE(success.onMainThread);
    EXPECT_EQ(success.attachment, a);
    EXPECT_EQ(AttachmentDownloadInfo::fromUserInfo(success.userInfo).messageUid, "msg/1");
    EXPECT_EQ(success.userInfo, AttachmentDownloadInfo{"msg/1"}.toUserInfo()) << "nothing else in it";
    ASSERT_TRUE(a->hasLocalFile());
    QFile f(a->localFileURL());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), body);
    EXPECT_TRUE(named(kAttachmentDownloadDidFailNotification).isEmpty());
    // The log names the message and the file id, never the file's name.
    EXPECT_TRUE(log.contains(QStringLiteral("msg/1")));
    // The file name counts as private content, so no captured line may contain any part of it.
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("photo"))) << line.toStdString();
    expectTheUsersAlone(a->localFileURL());
}

TEST_F(AttachmentTransfersTest, TheDomainGoesOnlyWithALinkedServersSender)
{
    server.rest("GET", "get/im/attachment/*", FakeResponse::file("x"));
    const struct {
        const char *name;
        QVContactPtr sender;
        std::optional<QString> domain;
    } cases[] = {
        {"own server", localSender, std::nullopt},
        {"linked server", linkedSender, QString("site-b.example")},
        {"no sender", nullptr, std::nullopt},
    };
    // n is the number of successes so far, because waitFor counts every post of the test, not only
    // this case's.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A distinct uid per case gives each download its own message.
        auto a = attachment(QStringLiteral("m-%1").arg(n), "F", "f.bin", c.sender);
        a->downloadToDisk();
        ASSERT_TRUE(waitFor(kAttachmentDownloadDidSuccessNotification, ++n));
        const RecordedRequest r = server.lastRequest();
        // findParameter yields nullopt when the parameter is absent, so the first and last cases
        // require no domain at all.
        EXPECT_EQ(r.findParameter("domain"), c.domain);
        EXPECT_FALSE(r.hasParameter("attachmentType")); // none set on these
        EXPECT_EQ(r.parameter("filename"), "f.bin");
    }
}

TEST_F(AttachmentTransfersTest, AFailedDownloadIsReportedAndLeavesNoFile)
{
    const struct {
        const char *name;
        FakeResponse response;
        int code;
    } cases[] = {
        {"refused", FakeResponse::status(404, "no such file"), QVXNetworkErrorBadServerResponse},
        {"cut off midway", FakeResponse::file(pattern(400000)).cutOffAfter(150000), QVXNetworkErrorConnectionLost},
        {"dropped", FakeResponse::dropConnection(), QVXNetworkErrorConnectionLost},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Routes are cleared first, so the previous case's response cannot answer this request.
        server.clearRoutes();
        server.rest("GET", "get/im/attachment/*", c.response);
        auto a = attachment(QStringLiteral("m-%1").arg(n), "F", "big.bin", localSender);
        a->downloadToDisk();
        ASSERT_TRUE(waitFor(kAttachmentDownloadDidFailNotification, ++n));
        const PostedTransfer failure = named(kAttachmentDownloadDidFailNotification).last();
        EXPECT_TRUE(failure.onMainThread);
        EXPECT_EQ(failure.attachment, a);
        EXPECT_EQ(errorOf(failure).code, c.code) << errorOf(failure).toString().toStdString();
        // Neither the file nor any piece of it under another name is left in the message's folder.
        EXPECT_FALSE(a->hasLocalFile());
        // Hidden files count too, so not even a temporary piece of the download may remain.
        EXPECT_EQ(filesIn(a->qv_attachmentDirectoryURL()), QStringList());
    }
    EXPECT_TRUE(named(kAttachmentDownloadDidSuccessNotification).isEmpty());
}

TEST_F(AttachmentTransfersTest, ACutOffDownloadKeepsTheCompleteFileThatWasThere)
{
    // Only 1000 of the 300000 bytes arrive before the connection is cut.
    server.rest("GET", "get/im/attachment/*", FakeResponse::file(pattern(300000)).cutOffAfter(1000));
    auto a = attachment("m-1", "F", "kept.bin", localSender);
    {
        QFile f(a->localFileURL());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("complete earlier download");
    }
    a->downloadToDisk();
    ASSERT_TRUE(waitFor(kAttachmentDownloadDidFailNotification));
    QFile f(a->localFileURL());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "complete earlier download");
    // Only the original name remains: no temporary file beside it.
    EXPECT_EQ(filesIn(a->qv_attachmentDirectoryURL()), QStringList{"kept.bin"});
}

TEST_F(AttachmentTransfersTest, TheAttachmentHearsTheEndEvenWhenTheCallerLetGo)
{
    // The 200 ms delay leaves time to drop the test's reference and save before the reply arrives.
    server.rest("GET", "get/im/attachment/*", FakeResponse::file("late", "text/plain").withDelay(200));
    ObjectId id;
    {
        auto a = attachment("m-late", "F", "late.txt", localSender);
        id = a->objectID();
        a->downloadToDisk();
    }
    // A later save lets the context forget the objects of the earlier one: nothing of the store holds it now.
    controller->mainContext()->insert<QVContact>()->setUserId("other");
    ASSERT_TRUE(controller->mainContext()->save());
    ASSERT_TRUE(waitFor(kAttachmentDownloadDidSuccessNotification));
    const PostedTransfer success = named(kAttachmentDownloadDidSuccessNotification).first();
    // The post still carries an attachment, and it must be the same object by id, now with its
    // file on disk.
    ASSERT_TRUE(success.attachment);
    EXPECT_EQ(success.attachment->objectID(), id);
    EXPECT_TRUE(success.attachment->hasLocalFile());
}

// ---- Uploads

class UploadTest : public AttachmentTransfersTest
{
protected:
    QVAttachmentPtr outgoing(const QString &uid, const QByteArray &content)
    {
        // Every outgoing attachment first stores "5" under the maximum upload size setting.
        QVXMessageSettings::setString("5", kMaxUploadFileSizeKey);
        // The attachment has no fid, the local contact as sender, and a name with a space; its
        // local file is written below.
        auto a = attachment(uid, QString(), "photo one.png", local);
        QFile f(a->localFileURL());
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return a;
    }
    // The attachment's row as a fresh context reads it from the file.
    std::shared_ptr<QVAttachment> stored(ObjectId id)
    {
        // A new background context reads from the persistent store, so assertions see what was
        // saved rather than the main context's memory. It is kept as a member so the returned
        // object's context stays alive.
        fresh = Context::createBackground(controller->persistentContainer()->store(), "check");
        std::shared_ptr<QVAttachment> out;
        fresh->performAndWait([&] { out = fresh->existing<QVAttachment>(id); });
        return out;
    }
    std::shared_ptr<Context> fresh;
};

TEST_F(UploadTest, SendsThePartAndRecordsTheServersValues)
{
    server.rest("POST", "post/im/attachment/",
                FakeResponse::json(QJsonObject{{"success", true},
                                               {"meta",
                                                QJsonObject{{"fid", "srv-77"},
                                                            {"fileSize", 11},
                                                            {"fileName", "photo_one.png"},
                                                            {"fileType", "image/png"},
                                                            {"thumbnail", true}}}}));
    auto a = outgoing("up/1", "hello world");

    a->uploadToServer();
    // The selection post must have arrived before uploadToServer returns.
    EXPECT_EQ(selectedUid, "up/1"); // posted synchronously before the upload starts
    ASSERT_TRUE(uploads.waitForOutcomes());
    EXPECT_TRUE(uploads.last().success) << uploads.last().error.toString().toStdString();

    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok-123");
    // Exactly one multipart part is sent, under the name attachment, carrying the local name with
    // its space.
    ASSERT_EQ(r.parts.size(), 1);
    EXPECT_EQ(r.parts[0].name, "attachment");
    EXPECT_EQ(r.parts[0].fileName, "photo one.png");
    EXPECT_EQ(r.parts[0].contentType, "image/png");
    EXPECT_EQ(r.parts[0].data, "hello world");

    // Recorded before the delegate heard of it, and saved to the file.
    for (const auto &seen : {a, stored(a->objectID())}) {
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->fid(), "srv-77");
        EXPECT_EQ(seen->fileSize(), NumberValue(11));
        // The server's name is kept apart: the sent file stays where the attachment finds it.
        EXPECT_EQ(seen->fileName(), "photo one.png");
        EXPECT_EQ(seen->serverFileName(), "photo_one.png");
        EXPECT_EQ(seen->sharedFileName(), "photo_one.png");
        // Asking the server for the file again names it as the server knows it.
        EXPECT_TRUE(seen->remoteFileURL().endsWith("filename=photo_one.png")) << seen->remoteFileURL();
        EXPECT_TRUE(seen->hasLocalFile());
        EXPECT_EQ(seen->mimeType(), "image/png");
        EXPECT_EQ(seen->hasThumbnail(), NumberValue(true));
    }
    EXPECT_TRUE(named(kAttachmentUploadDidFailNotification).isEmpty());
}

TEST_F(UploadTest, RepliesThatAreNotAPlainSuccess)
{
    const struct {
        const char *name;
        FakeResponse response;
        bool success;
    } cases[] = {
        {"success with a file id only",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", "only-fid"}}}}), true},
        // Without a file id the message would point at nothing on the server.
        {"success without meta", FakeResponse::json(QJsonObject{{"success", true}}), false},
        {"success with an empty file id",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", ""}, {"fileSize", 4}}}}),
         false},
        // The file id names files and a download path segment, here and at every recipient.
        {"success with a file id of two segments",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", "a/b"}}}}), false},
        {"success with a file id climbing up",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", "../../etc"}}}}), false},
        {"success with a file id of dot-dot",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", ".."}}}}), false},
        {"success with a file id with a backslash",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", "a\\b"}}}}), false},
        {"success with a file id with a newline",
         FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", "ab\n"}}}}), false},
        {"refused",
         FakeResponse::json(QJsonObject{{"success", false}, {"error", QJsonObject{{"code", 7}, {"reason", "quota"}}}}),
         false},
        {"not a dictionary", FakeResponse::json(QJsonArray{1, 2}), false},
        {"server error, one attempt only", FakeResponse::status(500), false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRoutes();
        // Requests are cleared per case, so requestCount covers only this upload; for the 500
        // reply this proves there is no retry.
        server.clearRequests();
        server.rest("POST", "post/im/attachment/", c.response);
        auto a = outgoing(QStringLiteral("up-%1").arg(n), "data");
        // These values are preset and saved, so the failing cases can show that they are left
        // untouched.
        a->setFid("before");
        a->setHasThumbnail(true);
        a->setFileSize(4);
        ASSERT_TRUE(controller->mainContext()->save());
        a->uploadToServer();
        // Outcomes accumulate over the cases, hence ++n.
        ASSERT_TRUE(uploads.waitForOutcomes(++n));
        EXPECT_EQ(uploads.last().success, c.success);
        EXPECT_EQ(server.requestCount(), 1);
        const auto seen = stored(a->objectID());
        // The success branch shows that fields absent from the reply are cleared: names and MIME
        // type become null, the size becomes 0 and the thumbnail flag becomes false.
        if (c.success) {
            // Absent values clear the attachment's attributes.
            EXPECT_EQ(seen->fid(), "only-fid");
            EXPECT_TRUE(seen->serverFileName().isNull());
            EXPECT_EQ(seen->fileName(), "photo one.png"); // names the local file
            EXPECT_EQ(seen->sharedFileName(), "photo one.png");
            EXPECT_TRUE(seen->mimeType().isNull());
            EXPECT_EQ(seen->fileSize(), NumberValue(0));
            EXPECT_EQ(seen->hasThumbnail(), NumberValue(false));
        } else {
            EXPECT_EQ(seen->fid(), "before");
            EXPECT_EQ(seen->fileName(), "photo one.png");
            EXPECT_EQ(seen->fileSize(), NumberValue(4));
        }
    }
}

TEST_F(UploadTest, AnExpiredTokenRaisesTheTokenInvalidNotification)
{
    server.rest("POST", "post/im/attachment/", FakeResponse::status(401));
    auto a = outgoing("up-401", "data");
    a->uploadToServer();
    ASSERT_TRUE(uploads.waitForOutcomes());
    EXPECT_FALSE(uploads.last().success);
    // Exactly one post, so a single 401 raises the notification once.
    EXPECT_EQ(named(QVXTokenInvalidNotification).size(), 1);
}

// An upload without its file would be refused at best, or accepted as an empty file: it fails here instead.
TEST_F(UploadTest, AFileGoneBeforeTheBodyIsBuiltFailsWithNothingSent)
{
    // The route would accept the upload, so a request count of zero proves that nothing was sent.
    server.rest("POST", "post/im/attachment/",
                FakeResponse::json(QJsonObject{{"success", true}, {"meta", QJsonObject{{"fid", "srv-9"}}}}));
    auto a = outgoing("up-gone", "data");
    // The request is built directly, rather than through uploadToServer, so the file can be
    // removed between creating the request and starting it.
    auto request = QVXNetworkTokenRequest::create<QVXUploadAttachmentRequest>("tok", a->objectID(), controller.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->attachmentObjectID(), a->objectID());
    QFile::remove(a->localFileURL());
    // Capturing begins after the removal, so only the request's own lines are checked.
    LogCapture log;
    request->setDelegate(&uploads);
    request->start();
    ASSERT_TRUE(uploads.waitForOutcomes());
    EXPECT_FALSE(uploads.last().success);
    EXPECT_EQ(uploads.last().error.code, QVXNetworkErrorCannotOpenFile);
    EXPECT_EQ(server.requestCount(), 0);
    // The fid stays null because outgoing set none and the failure records nothing.
    EXPECT_TRUE(stored(a->objectID())->fid().isNull());
    EXPECT_TRUE(log.contains(QStringLiteral("constructFormDataBlock error")));
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("photo one"))) << line.toStdString();
}

// ---- Thumbnails

TEST_F(AttachmentTransfersTest, ThumbnailFetchWritesTheImageAndKeepsTheBookkeeping)
{
    const QByteArray png = pattern(5000);
    server.rest("GET", "get/im/attachment/*/thumbnail", FakeResponse::file(png, "image/png"));
    // A linked-server sender and a fid containing a slash exercise both the domain and the
    // escaping.
    auto a = attachment("m-thumb", "F/9", "pic.png", linkedSender);
    a->fetchThumbnail();
    // The id is registered synchronously, before the reply arrives.
    EXPECT_EQ(engine->fetching, std::set<QString>{"F/9"});
    ASSERT_TRUE(waitFor(kAttachmentThumbnailDidFetchNotification));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.captures, QStringList{"F/9"});
    // Only the domain is sent: without a width and a height, no size parameters are added.
    EXPECT_EQ(r.parameters(), (QVariantMap{{"domain", "site-b.example"}}));
    const PostedTransfer fetched = named(kAttachmentThumbnailDidFetchNotification).first();
    EXPECT_EQ(fetched.attachment, a);
    EXPECT_TRUE(fetched.userInfo.isEmpty());
    QFile f(a->thumbnailFileURL());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), png);
    // The id is unregistered once the fetch succeeds.
    EXPECT_TRUE(engine->fetching.empty());
    expectTheUsersAlone(a->thumbnailFileURL());

    // The second half checks the failure path: a 404 must still unregister its id.
    server.clearRoutes();
    server.rest("GET", "get/im/attachment/*/thumbnail", FakeResponse::status(404));
    auto b = attachment("m-thumb-2", "G", "pic.png", localSender);
    b->fetchThumbnail();
    ASSERT_TRUE(waitFor(kAttachmentThumbnailDidFailNotification));
    EXPECT_EQ(errorOf(named(kAttachmentThumbnailDidFailNotification).first()).httpStatus, 404);
    EXPECT_TRUE(engine->fetching.empty());
    EXPECT_EQ(engine->everFetched, (std::set<QString>{"F/9", "G"}));
    // The own-server sender gets no domain on thumbnails either.
    EXPECT_FALSE(server.lastRequest().hasParameter("domain"));
}

// The store closed (sign-out) while the thumbnail was on its way: the image still goes where the request
// was made for, never to a folder of a message the attachment no longer knows.
TEST_F(AttachmentTransfersTest, AThumbnailArrivingAfterTheStoreClosedGoesToItsOwnPlace)
{
    const QByteArray png = pattern(3000);
    server.rest("GET", "get/im/attachment/*/thumbnail", FakeResponse::file(png, "image/png").withDelay(200));
    // The target path is taken while the attachment and the store still exist.
    QString target;
    {
        auto a = attachment("m-closed", "C", "late.png", localSender);
        target = a->thumbnailFileURL();
        a->fetchThumbnail();
    }
    // Every fixture reference to store objects is dropped before the controller, so the store
    // really closes while the fetch is still under way.
    chat.reset();
    local.reset();
    localSender.reset();
    linkedSender.reset();
    controller.reset();
    ASSERT_TRUE(waitFor(kAttachmentThumbnailDidFetchNotification));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), png);
    // The thumbnail root holds exactly one entry, the target's folder, so nothing was written
    // anywhere else.
    EXPECT_EQ(
        QDir(QVAttachment::thumbnailRootDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{QFileInfo(target).dir().dirName()});
}

// ---- The requests on their own

TEST(AttachmentRequestsTest, PathsAndParameters)
{
    // The fid "a b/c" must stay one path segment: the space becomes %20 and the slash becomes %2F.
    QVXDownloadAttachmentRequest download("t", "a b/c", "n.png", "", "/tmp/x", "uid");
    EXPECT_EQ(download.requestURL(), "get/im/attachment/a%20b%2Fc");
    EXPECT_EQ(download.httpMethod(), "GET");
    EXPECT_EQ(download.responseType(), QVXResponseTypeFile);
    EXPECT_EQ(download.downloadToURL(), "/tmp/x");
    // An empty domain adds no domain parameter.
    EXPECT_EQ(download.requestParameters(), (QVariantMap{{"filename", "n.png"}}));
    download.setAttachmentType(0);
    // Type 0 is still sent, so zero is kept distinct from no type at all.
    EXPECT_EQ(download.requestParameters(), (QVariantMap{{"filename", "n.png"}, {"attachmentType", "0"}}));
    EXPECT_FALSE(download.isOldMessage());

    QVXFetchThumbnailRequest thumbnail("t", "f", "d.example", "/tmp/t", "uid");
    EXPECT_EQ(thumbnail.requestURL(), "get/im/attachment/f/thumbnail");
    EXPECT_TRUE(thumbnail.downloadToURL().isEmpty()); // the bytes come back in memory
    thumbnail.setMaxWidth(80);
    EXPECT_EQ(thumbnail.requestParameters(), (QVariantMap{{"domain", "d.example"}})); // both or neither
    thumbnail.setMaxHeight(60);
    EXPECT_EQ(thumbnail.requestParameters(),
              (QVariantMap{{"domain", "d.example"}, {"maxWidth", "80"}, {"maxHeight", "60"}}));

    // The URL and the method need neither an object id nor a controller.
    QVXUploadAttachmentRequest upload("t", ObjectId(), nullptr);
    EXPECT_EQ(upload.requestURL(), "post/im/attachment/");
    EXPECT_EQ(upload.httpMethod(), "POST");

    // No token, no request.
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXDownloadAttachmentRequest>("", "f", "n", "", "/tmp/x", "u"), nullptr);
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXUploadAttachmentRequest>("", ObjectId(), nullptr), nullptr);
    EXPECT_EQ(QVXNetworkTokenRequest::create<QVXFetchThumbnailRequest>("", "f", "", "", "u"), nullptr);
}

} // namespace
} // namespace tarnel::test
