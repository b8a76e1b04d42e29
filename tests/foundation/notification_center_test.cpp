#include "foundation/NotificationCenter.h"

#include "support/TestKit.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using tarnel::Notification;
using tarnel::NotificationCenter;

TEST(NotificationCenter, PostReachesObserversByNameAndObjectFilter)
{
    NotificationCenter c;
    QObject ctx;
    QStringList seen;
    c.addObserver("a", &ctx, [&](const Notification &n) { seen << "any:" + n.userInfo.value("k").toString(); });
    c.addObserver(
        "a", &ctx, [&](const Notification &n) { seen << "only-x:" + n.object.toString(); }, QString("x"));
    c.addObserver("b", &ctx, [&](const Notification &) { seen << "b"; });

    c.post("a", QString("y"), {{"k", "1"}});
    c.post("a", QString("x"), {{"k", "2"}});
    EXPECT_EQ(seen, (QStringList{"any:1", "any:2", "only-x:x"}));
}

TEST(NotificationCenter, ObserversGoAwayWithTheirContextAndMayLeaveDuringAPost)
{
    NotificationCenter c;
    int first = 0, second = 0;
    auto ctx = std::make_unique<QObject>();
    NotificationCenter::Token t2 = 0;
    c.addObserver("n", ctx.get(), [&](const Notification &) {
        ++first;
        c.removeObserver(t2); // removing a later observer during the post: it is not called
    });
    t2 = c.addObserver("n", nullptr, [&](const Notification &) { ++second; });
    c.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);

    ctx.reset();
    c.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(c.observerCount("n"), 0);
}

TEST(NotificationCenter, MainThreadPostsAreQueuedInOrderEvenFromTheMainThread)
{
    NotificationCenter &c = NotificationCenter::defaultCenter();
    QObject ctx;
    QStringList seen;
    c.addObserver("ordered", &ctx, [&](const Notification &n) {
        EXPECT_TRUE(tarnel::isMainThread());
        seen << n.userInfo.value("i").toString();
    });
    for (int i = 0; i < 5; ++i)
        c.postNotificationNameOnMainThread("ordered", {}, {{"i", QString::number(i)}});
    EXPECT_TRUE(seen.isEmpty()) << "observed only after the poster returns";

    // Posts from another thread join the same queue, in the order requested.
    QThread *worker = QThread::create([&c] {
        for (int i = 5; i < 10; ++i)
            c.postNotificationNameOnMainThread("ordered", {}, {{"i", QString::number(i)}});
    });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_EVENTUALLY(seen.size(), 10);
    EXPECT_EQ(seen, (QStringList{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

// A queued post outlives nothing: when its sender (a QObject) is destroyed before the main thread gets to the
// post, the post is dropped, so no observer is handed a dead sender or a new object at the dead one's address.
TEST(NotificationCenter, AQueuedPostWhoseSenderWentAwayIsDropped)
{
    NotificationCenter &c = NotificationCenter::defaultCenter();
    QObject ctx;
    QStringList seen;
    c.addObserver("sender", &ctx, [&](const Notification &n) {
        QObject *sender = n.object.value<QObject *>();
        seen << (sender ? sender->objectName() : QStringLiteral("null"));
    });

    auto gone = std::make_unique<QObject>();
    gone->setObjectName("gone");
    auto kept = std::make_unique<QObject>();
    kept->setObjectName("kept");
    c.postNotificationNameOnMainThread("sender", QVariant::fromValue(gone.get()));
    c.postNotificationNameOnMainThread("sender", QVariant::fromValue(kept.get()), {{"i", 1}});
    c.postNotificationNameOnMainThread("sender", QVariant::fromValue(static_cast<QObject *>(nullptr)));
    c.postNotificationNameOnMainThread("sender", {});
    gone.reset();

    // From another thread too: the sender dies while the post waits in the main thread's queue.
    auto goneLater = std::make_unique<QObject>();
    std::thread worker([&] { c.postNotificationNameOnMainThread("sender", QVariant::fromValue(goneLater.get())); });
    worker.join();
    goneLater.reset();

    c.postNotificationNameOnMainThread("sender", QVariant::fromValue(kept.get()), {{"i", 2}});
    ASSERT_EVENTUALLY(seen.size(), 4);
    tarnel::test::drainEvents();
    // A sender that was null when posted stays a delivery (with a null sender); a living one arrives as itself.
    EXPECT_EQ(seen, (QStringList{"kept", "null", "null", "kept"}));
}
