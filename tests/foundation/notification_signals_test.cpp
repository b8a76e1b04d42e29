/*
 * Checks that a NotificationSignals subclass observes the default center lazily. The local Events
 * class ties each signal to an announcement name with bind, and the bound handler turns the
 * notification into signal arguments. A binding adds one observer per name, and only once a
 * receiver is connected, however many connections follow. The observer goes away when the signals
 * object is destroyed. The tests post with center.post and read the signal arguments right away,
 * so delivery here is synchronous, then check observerCount.
 */
#include "foundation/NotificationSignals.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>

using tarnel::Notification;
using tarnel::NotificationCenter;
using tarnel::NotificationSignals;

namespace {

// The names differ from every other name in this file, so each observerCount on the shared default
// center counts only the binding under test.
const QString kDone = QStringLiteral("NotificationSignalsTestDone");
const QString kOfOne = QStringLiteral("NotificationSignalsTestOfOne");
const QString kWentWell = QStringLiteral("NotificationSignalsTestWentWell");
const QString kWentWrong = QStringLiteral("NotificationSignalsTestWentWrong");

// A layer's events as the layers write them: one signal per announcement, the second only for one sender.
class Events : public NotificationSignals
{
    Q_OBJECT
public:
    explicit Events(const QVariant &sender)
    {
        // The "count" entry becomes the int argument. A notification without it emits 0, from
        // QVariant::toInt.
        bind(&Events::done, kDone, [this](const Notification &n) { emit done(n.userInfo.value("count").toInt()); });
        bind(&Events::ofOne, kOfOne, [this](const Notification &) { emit ofOne(); }, sender);
        // Two bindings share one signal, so connecting ended registers an observer for each name,
        // and the bool tells the two apart.
        bind(&Events::ended, kWentWell, [this](const Notification &) { emit ended(true); });
        bind(&Events::ended, kWentWrong, [this](const Notification &) { emit ended(false); });
    }

signals:
    void done(int count);
    void ofOne();
    // Either of two announcements.
    void ended(bool well);
};

} // namespace

// The store skips building an announcement nobody observes: a signal observes only once connected, and only
// until its object goes.
TEST(NotificationSignals, ObservesOnlyWhileASignalIsConnected)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    auto events = std::make_unique<Events>(QVariant());
    // Constructing Events registered nothing yet, since no signal is connected.
    EXPECT_EQ(center.observerCount(kDone), 0);
    QList<int> seen;
    QObject receiver;
    QObject::connect(events.get(), &Events::done, &receiver, [&](int count) { seen << count; });
    // A second connection to the same signal adds no observer: the count stays 1, and that one
    // emit reaches both lambdas in connection order, giving 3 then -3.
    QObject::connect(events.get(), &Events::done, &receiver, [&](int count) { seen << -count; });
    EXPECT_EQ(center.observerCount(kDone), 1);
    EXPECT_EQ(center.observerCount(kOfOne), 0);

    center.post(kDone, {}, {{"count", 3}});
    EXPECT_EQ(seen, (QList<int>{3, -3}));

    // Destroying events removes its observer, so the next post reaches neither lambda even though
    // receiver still lives.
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
    // The binding was made with "mine" as its sender, so a post whose object is "other" emits
    // nothing.
    QObject::connect(&events, &Events::ofOne, &events, [&] { ++seen; });
    center.post(kOfOne, QStringLiteral("other"));
    EXPECT_EQ(seen, 0);
    center.post(kOfOne, QStringLiteral("mine"));
    EXPECT_EQ(seen, 1);
}

// A signal that stands for two announcements (a transfer that ended well or not) observes both once connected.
TEST(NotificationSignals, OneSignalMayStandForSeveralAnnouncements)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    auto events = std::make_unique<Events>(QVariant());
    QList<bool> seen;
    QObject::connect(events.get(), &Events::ended, events.get(), [&](bool well) { seen << well; });
    // With two connections, each post emits ended once and both lambdas append, so wrong then well
    // gives false, false, true, true.
    QObject::connect(events.get(), &Events::ended, events.get(), [&](bool well) { seen << well; });
    EXPECT_EQ(center.observerCount(kWentWell), 1);
    EXPECT_EQ(center.observerCount(kWentWrong), 1);
    center.post(kWentWrong);
    center.post(kWentWell);
    EXPECT_EQ(seen, (QList<bool>{false, false, true, true}));
    events.reset();
    EXPECT_EQ(center.observerCount(kWentWell), 0);
    EXPECT_EQ(center.observerCount(kWentWrong), 0);
}

#include "notification_signals_test.moc"
