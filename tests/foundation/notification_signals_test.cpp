#include "foundation/NotificationSignals.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>

using tarnel::Notification;
using tarnel::NotificationCenter;
using tarnel::NotificationSignals;

namespace {

const QString kDone = QStringLiteral("NotificationSignalsTestDone");
const QString kOfOne = QStringLiteral("NotificationSignalsTestOfOne");

// A layer's events as the layers write them: one signal per announcement, the second only for one sender.
class Events : public NotificationSignals
{
    Q_OBJECT
public:
    explicit Events(const QVariant &sender)
    {
        bind(&Events::done, kDone, [this](const Notification &n) { emit done(n.userInfo.value("count").toInt()); });
        bind(&Events::ofOne, kOfOne, [this](const Notification &) { emit ofOne(); }, sender);
    }

signals:
    void done(int count);
    void ofOne();
};

} // namespace

// The store skips building an announcement nobody observes: a signal observes only once connected, and only
// until its object goes.
TEST(NotificationSignals, ObservesOnlyWhileASignalIsConnected)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    auto events = std::make_unique<Events>(QVariant());
    EXPECT_EQ(center.observerCount(kDone), 0);
    QList<int> seen;
    QObject receiver;
    QObject::connect(events.get(), &Events::done, &receiver, [&](int count) { seen << count; });
    QObject::connect(events.get(), &Events::done, &receiver, [&](int count) { seen << -count; });
    EXPECT_EQ(center.observerCount(kDone), 1);
    EXPECT_EQ(center.observerCount(kOfOne), 0);

    center.post(kDone, {}, {{"count", 3}});
    EXPECT_EQ(seen, (QList<int>{3, -3}));

    events.reset();
    EXPECT_EQ(center.observerCount(kDone), 0);
    center.post(kDone, {}, {{"count", 4}});
    EXPECT_EQ(seen, (QList<int>{3, -3}));
}

TEST(NotificationSignals, KeepsTheSenderFilter)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    Events events(QStringLiteral("mine"));
    int seen = 0;
    QObject::connect(&events, &Events::ofOne, &events, [&] { ++seen; });
    center.post(kOfOne, QStringLiteral("other"));
    EXPECT_EQ(seen, 0);
    center.post(kOfOne, QStringLiteral("mine"));
    EXPECT_EQ(seen, 1);
}

#include "notification_signals_test.moc"
