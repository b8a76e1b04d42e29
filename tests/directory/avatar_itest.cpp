// Avatars against the fake platform site: addresses, the first download and the cached answers after it,
// what each kind of reply does to the cache, and TLS.
#include "directory/QVKAvatarManager.h"
#include "foundation/Console.h"
#include "foundation/Crypto.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// What the completions of downloads brought, from the manager's queue.
struct Completions {
    // Completions arrive on the manager's queue while the test thread reads the list, so every
    // access takes the mutex.
    void add(const QImage &image, bool onMainThread)
    {
        QMutexLocker lock(&mutex);
        images.append(image);
        mainThread = mainThread || onMainThread;
    }
    int count()
    {
        QMutexLocker lock(&mutex);
        return int(images.size());
    }
    std::function<void(const QImage &)> callback()
    {
        // The callback captures this, so the Completions object must outlive every download that
        // can still complete.
        return [this](const QImage &image) {
            add(image, QThread::currentThread() == QCoreApplication::instance()->thread());
        };
    }
    QMutex mutex;
    QList<QImage> images;
    // This flag only ever goes from false to true: a single completion on the main thread is
    // enough to set it.
    bool mainThread = false;
};

class AvatarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        installDirectorySite(server, site);
        // Screen scale 2 doubles the thumbnail request from 80 to 160 pixels a side, as the
        // Addresses test shows.
        QVKAvatarManager::setScreenScaleForTesting(2);
        manager = std::make_unique<QVKAvatarManager>(nullptr, server.restBaseUrl());
    }
    void TearDown() override
    {
        // The manager is destroyed first, before the scale and the shared agent are reset and
        // pending events are drained.
        manager.reset();
        QVKAvatarManager::setScreenScaleForTesting(0);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Downloads and waits until the reply has been handled, cache work included.
    void download(const QString &id, bool isGroup = false, bool fullSize = false)
    {
        // This waits for three things in turn: one more request at the server, no download
        // pending, and the cache work finished. Only after all three can the cache be read. It is
        // used only for asks that do reach the server.
        const int before = server.requestCount();
        manager->downloadAvatar(id, isGroup, fullSize, done.callback());
        ASSERT_TRUE(server.waitForRequests(before + 1));
        ASSERT_EVENTUALLY(manager->pendingDownloadCount(), 0);
        manager->waitForCacheWork();
    }

    QString key(const QString &id, bool isGroup = false, bool fullSize = false)
    {
        return QVKAvatarManager::cacheKey(manager->avatarURL(id, isGroup, fullSize));
    }

    FakePlatformServer server;
    std::shared_ptr<FakeDirectorySite> site = std::make_shared<FakeDirectorySite>();
    std::unique_ptr<QVKAvatarManager> manager;
    Completions done;
};

} // namespace

TEST_F(AvatarTest, Addresses)
{
    const QString base = server.restBaseUrl().toString();
    // At scale 2, maxWidth and maxHeight are 2 × 80 = 160. Full-size addresses carry no size
    // parameters.
    EXPECT_EQ(manager->avatarURL("201", false, false).toString(),
              base + "get/im/user/201/avatar?maxWidth=160&maxHeight=160");
    EXPECT_EQ(manager->avatarURL("77", true, true).toString(), base + "get/im/group/77/avatar");
    QVKAvatarManager::setScreenScaleForTesting(1);
    EXPECT_EQ(manager->avatarURL("201", false, false).toString(),
              base + "get/im/user/201/avatar?maxWidth=80&maxHeight=80");
    // An identifier stays one segment; one that cannot be gives no address, and no download.
    EXPECT_EQ(manager->avatarURL("a/b c", false, true).toString(QUrl::FullyEncoded),
              base + "get/im/user/a%2Fb%20c/avatar");
    EXPECT_TRUE(manager->avatarURL("..", false, false).isEmpty());
    // A refused identifier makes no address, so this ask must send nothing and complete nothing.
    manager->downloadAvatar("..", false, false, done.callback());
    QVKAvatarManager noBase(nullptr, QUrl());
    EXPECT_TRUE(noBase.avatarURL("201", false, false).isEmpty());
    tarnel::test::nothingHappensFor(50, "Nothing is asked for a refused name or without a base",
                                    [&] { return server.requestCount() == 0 && done.count() == 0; });
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(done.count(), 0);
}

TEST_F(AvatarTest, DownloadedOnceThenAnsweredFromTheCache)
{
    const QByteArray picture = testPicture(32, 1);
    site->setAvatar("user", "201", picture);
    EXPECT_TRUE(manager->cachedAvatar("201", false, false).isNull()) << "never downloaded";

    download("201");
    ASSERT_EQ(done.count(), 1);
    // The callback ran off the main thread, on the manager's queue.
    EXPECT_FALSE(done.mainThread) << "completions run on the manager's queue";
    EXPECT_EQ(done.images.at(0).size(), QSize(32, 32));
    EXPECT_EQ(server.lastRequest().method, "GET");
    // Nothing is cached yet, so the first request carries no md5 parameter.
    EXPECT_FALSE(server.lastRequest().hasParameter("md5"));
    EXPECT_FALSE(server.lastRequest().hasHeader("X-zelvo-App-Token")) << "avatars carry no token";
    const auto entry = manager->cache().entry(key("201"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->data, picture);
    EXPECT_EQ(entry->md5, MD5(picture));
    EXPECT_EQ(manager->cachedAvatar("201", false, false).size(), QSize(32, 32));

    // The next request carries the stored MD5, the server answers "unchanged", and the picture stays.
    download("201");
    // The second request sends the stored MD5. The site answers "unchanged", so the count stays at
    // 1 and the cached bytes stay the same.
    EXPECT_EQ(server.lastRequest().parameter("md5"), MD5(picture));
    EXPECT_EQ(site->avatarsUnchanged(), 1);
    EXPECT_EQ(done.count(), 1) << "no completion for an unchanged picture";
    EXPECT_EQ(manager->cache().entry(key("201"))->data, picture);

    // A new picture on the server replaces the cached one.
    const QByteArray newer = testPicture(40, 2);
    site->setAvatar("user", "201", newer);
    download("201");
    EXPECT_EQ(done.count(), 2);
    EXPECT_EQ(manager->cache().entry(key("201"))->md5, MD5(newer));
    EXPECT_EQ(manager->cachedAvatar("201", false, false).size(), QSize(40, 40));

    // A manager of a later session reads the same cache without the network.
    const int requests = server.requestCount();
    // A new manager on the same base reads the cached 40x40 picture from disk, and the request
    // count shows no network use.
    QVKAvatarManager later(nullptr, server.restBaseUrl());
    EXPECT_EQ(later.cachedAvatar("201", false, false).size(), QSize(40, 40));
    EXPECT_EQ(server.requestCount(), requests);
}

TEST_F(AvatarTest, FullSizeNeverSendsMd5)
{
    site->setAvatar("group", "77", testPicture(64, 3));
    download("77", true, true);
    download("77", true, true);
    EXPECT_EQ(server.lastRequest().target, "/RESTful/index.php/get/im/group/77/avatar");
    // Full-size requests never send md5, so the site sends the body both times and both downloads
    // complete.
    EXPECT_EQ(site->avatarBodiesSent(), 2);
    EXPECT_EQ(done.count(), 2);
    EXPECT_EQ(manager->cachedAvatar("77", true, true).size(), QSize(64, 64));
    // The thumbnail key is a different address, so it has no cached entry.
    EXPECT_TRUE(manager->cachedAvatar("77", true, false).isNull()) << "the thumbnail is an entry of its own";
}

TEST_F(AvatarTest, WhatEachReplyDoesToTheCachedPicture)
{
    const QByteArray picture = testPicture(20, 4);
    site->setAvatar("user", "300", picture);
    download("300");
    ASSERT_EQ(done.count(), 1);

    struct Case {
        const char *what;
        FakeResponse reply;
        bool kept;
        bool quiet = false; // an answer, logged as no failure: the server's "unchanged", or no picture at all
    };
    // Only the 404 removes the cached picture. Every other reply keeps it, and no reply here
    // brings a completion.
    const Case cases[] = {
        {"an empty 200", FakeResponse::file(QByteArray(), "image/png"), true, true},
        {"a 304", FakeResponse::status(304), true, true},
        {"an HTML error page with 200", FakeResponse::file("<html>oops</html>", "text/html"), true},
        {"a broken PNG", FakeResponse::file(picture.left(40), "image/png"), true},
        {"a 500 with a picture body", FakeResponse::file(testPicture(8, 9), "image/png"), true},
        {"a 403", FakeResponse::status(403, "{\"success\":false}"), true},
        {"a dropped connection", FakeResponse::dropConnection(), true},
        {"a 404", FakeResponse::status(404), false, true},
    };
    // None of these answers is news for standard output.
    QStringList printed;
    console::setOutputForTesting([&](const QString &line) { printed << line; });
    for (const Case &c : cases) {
        LogCapture log;
        FakeResponse reply = c.reply;
        // The 500 case is built as a picture reply, and its status is then changed to 500 by
        // matching the case name.
        if (QByteArray(c.what).startsWith("a 500"))
            reply.statusCode = 500;
        server.rest("GET", "get/im/user/300/avatar", reply);
        download("300");
        const auto entry = manager->cache().entry(key("300"));
        EXPECT_EQ(bool(entry), c.kept) << c.what;
        if (entry) {
            EXPECT_EQ(entry->data, picture) << c.what;
        }
        EXPECT_EQ(manager->cachedAvatar("300", false, false).isNull(), !c.kept) << c.what;
        // The count stays at the 1 from the first download, so none of these replies called the
        // callback.
        EXPECT_EQ(done.count(), 1) << c.what << ": no completion";
        if (c.quiet) {
            // For the quiet cases no log line contains "fail".
            EXPECT_TRUE(log.lines().filter(QStringLiteral("fail")).isEmpty())
                << c.what << ": " << log.lines().join(QStringLiteral(" | ")).toStdString();
        }
    }
    console::setOutputForTesting({});
    // Console output is restored first; nothing was printed while the cases ran.
    EXPECT_EQ(printed, QStringList());
    // After the 404 the next request goes without "md5".
    download("300");
    EXPECT_FALSE(server.lastRequest().hasParameter("md5"));
}

TEST_F(AvatarTest, AServerTheProgramDoesNotTrustGetsNoRequest)
{
    // The stranger's certificate comes from an authority the program does not trust.
    const TestCertificateAuthority strangersCA(QStringLiteral("Someone Else's CA"));
    FakePlatformServer stranger(strangersCA);
    ASSERT_TRUE(stranger.start());
    installDirectorySite(stranger, site);
    site->setAvatar("user", "201", testPicture(16, 6));
    QVKAvatarManager untrusted(nullptr, stranger.restBaseUrl());
    // The cache is filled beforehand, so the test can check that a refused connection leaves it
    // alone.
    untrusted.cache().store(QVKAvatarManager::cacheKey(untrusted.avatarURL("201", false, false)), testPicture(16, 7));
    untrusted.downloadAvatar("201", false, false, done.callback());
    ASSERT_EVENTUALLY(untrusted.pendingDownloadCount(), 0);
    untrusted.waitForCacheWork();
    EXPECT_EQ(stranger.requestCount(), 0);
    EXPECT_EQ(done.count(), 0);
    EXPECT_EQ(untrusted.cachedAvatar("201", false, false).size(), QSize(16, 16)) << "the cached picture stays";
}

TEST_F(AvatarTest, ASessionEndingWithADownloadInFlightHearsNothing)
{
    // The 300 ms delay keeps the reply in flight while the manager is destroyed.
    server.rest("GET", "get/im/user/500/avatar", FakeResponse::file(testPicture(16, 8), "image/png").withDelay(300));
    manager->downloadAvatar("500", false, false, done.callback());
    ASSERT_TRUE(server.waitForRequests(1));
    manager.reset();
    tarnel::test::nothingHappensFor(500, "The dropped manager's download tells nobody later",
                                    [&] { return done.count() == 0; });
    EXPECT_EQ(done.count(), 0);
}

// Stopped at a session's end (while screens of it are still up), the manager cancels what is in flight and
// sends nothing for later asks.
TEST_F(AvatarTest, StoppedDownloadsSendNothingMore)
{
    // The wildcard route answers any user, so a request for 501 would be answered too if it were
    // sent.
    server.rest("GET", "get/im/user/*/avatar", FakeResponse::file(testPicture(16, 8), "image/png").withDelay(300));
    manager->downloadAvatar("500", false, false, done.callback());
    ASSERT_TRUE(server.waitForRequests(1));
    manager->stopDownloads();
    // After stopDownloads, this ask sends no request.
    manager->downloadAvatar("501", false, false, done.callback());
    // The download in flight is cancelled as the loop runs: its count goes to 0 meanwhile.
    tarnel::test::nothingHappensFor(600, "Stopped, the manager asks nothing more and tells nothing",
                                    [&] { return server.requestCount() == 1 && done.count() == 0; });
    EXPECT_EQ(server.requestCount(), 1);
    // The cancelled download leaves the pending count at 0 once the event loop has run.
    EXPECT_EVENTUALLY(manager->pendingDownloadCount(), 0);
    manager->waitForCacheWork();
    EXPECT_EQ(done.count(), 0);
}
