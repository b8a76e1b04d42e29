// What a screen reader hears of a ring window, read on the accessibility bus itself: a bus of the test's own with
// the desktop's accessibility registry (at-spi2-registryd) on it, and the ring windows shown on a display of the
// test's own under openbox, by the toolkit's own bridge, to a reader that asked the registry for the events a
// screen reader listens to. A ring window takes no keyboard, so all the reader learns of it is that it shows: it
// shows as a notification named after the caller, which readers speak as it appears (a call waiting beside
// another rings silently), and neither it nor anything in it takes the focus or is activated.
#include "support/ChildProcess.h"
#include "support/PeerProcesses.h"
#include "support/SecretServiceSession.h"
#include "support/TestKit.h"
#include "support/WindowManagerDisplay.h"
#include "ui/main/IncomingCallWindows.h"
#include "ui/main/QVKIncomingScreenViewController.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>

using namespace tarnel;

// Named, not anonymous: the ui layer's test files are compiled in batches.
namespace screen_reader_bus {

const QString kLauncher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
const QString kRegistryName = QStringLiteral("org.a11y.atspi.Registry");

// A screen reader's ear on the bus: it asks the registry for the events readers listen to and keeps what comes,
// each event with its source's role and name as the bridge answers them.
class Reader : public QObject
{
    Q_OBJECT
public:
    explicit Reader(const QDBusConnection &bus) : m_bus(bus)
    {
        for (const char *member : {"StateChanged"})
            m_bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Object"),
                          QString::fromLatin1(member), this, SLOT(heard(QDBusMessage)));
        for (const char *member : {"Focus"})
            m_bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Focus"),
                          QString::fromLatin1(member), this, SLOT(heard(QDBusMessage)));
        for (const char *member : {"Activate"})
            m_bus.connect(QString(), QString(), QStringLiteral("org.a11y.atspi.Event.Window"),
                          QString::fromLatin1(member), this, SLOT(heard(QDBusMessage)));
        for (const char *event : {"object:state-changed:showing", "object:state-changed:focused", "focus:",
                                  "window:activate"}) {
            QDBusMessage ask = QDBusMessage::createMethodCall(kRegistryName, QStringLiteral("/org/a11y/atspi/registry"),
                                                              kRegistryName, QStringLiteral("RegisterEvent"));
            ask << QString::fromLatin1(event);
            const QDBusMessage answer = m_bus.call(ask, QDBus::BlockWithGui);
            if (answer.type() == QDBusMessage::ErrorMessage)
                refused += QString::fromLatin1(event) + QStringLiteral(": ") + answer.errorMessage() + u'\n';
        }
    }

    // "showing 1 notification | Incoming call from …", one line an event, as they came.
    QStringList events;
    QString refused;

public slots:
    void heard(const QDBusMessage &event)
    {
        QString what = event.member() == QLatin1String("StateChanged")
            ? event.arguments().value(0).toString() + u' ' + event.arguments().value(1).toString()
            : event.member().toLower();
        what += u' ' + ask(event, QStringLiteral("GetRoleName"), {}) + QStringLiteral(" | ")
            + property(event, QStringLiteral("Name"));
        events << what;
    }

private:
    // Asks the event's source, through the bridge that sent it (in this process: the call turns the event loop).
    QString ask(const QDBusMessage &event, const QString &method, const QVariantList &arguments) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(event.service(), event.path(),
                                                           QStringLiteral("org.a11y.atspi.Accessible"), method);
        call.setArguments(arguments);
        const QDBusMessage answer = m_bus.call(call, QDBus::BlockWithGui);
        return answer.type() == QDBusMessage::ReplyMessage ? answer.arguments().value(0).toString()
                                                           : QStringLiteral("(no answer)");
    }
    QString property(const QDBusMessage &event, const QString &name) const
    {
        QDBusMessage call = QDBusMessage::createMethodCall(event.service(), event.path(),
                                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                                           QStringLiteral("Get"));
        call << QStringLiteral("org.a11y.atspi.Accessible") << name;
        const QDBusMessage answer = m_bus.call(call, QDBus::BlockWithGui);
        return answer.type() == QDBusMessage::ReplyMessage
            ? qvariant_cast<QDBusVariant>(answer.arguments().value(0)).variant().toString()
            : QStringLiteral("(no answer)");
    }

    QDBusConnection m_bus;
};

// Run only in the child, on the test's display with the bridge on: the reader listens, the ring windows show, and
// what the reader heard of each is checked.
TEST(ScreenReaderBusChildTest, DISABLED_EachRingWindowAsTheReaderHearsIt)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // Where the accessibility bus is, as readers and toolkits learn it: from its launcher, on the session bus.
    const QDBusMessage address = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    ASSERT_EQ(address.type(), QDBusMessage::ReplyMessage) << address.errorMessage().toStdString();
    const QDBusConnection bus =
        QDBusConnection::connectToBus(address.arguments().value(0).toString(), QStringLiteral("reader"));
    ASSERT_TRUE(bus.isConnected());
    Reader reader(bus);
    ASSERT_EQ(reader.refused, QString());
    // The bridge sends only what a reader asked for, once the registry has told it so: a probe shows (again)
    // until its showing is heard.
    QLabel probe(QStringLiteral("probe"));
    probe.setAccessibleName(QStringLiteral("probe"));
    const auto probeHeard = [&] {
        if (reader.events.filter(QStringLiteral("| probe")).isEmpty()) {
            probe.hide();
            probe.show();
        }
        return !reader.events.filter(QStringLiteral("| probe")).isEmpty();
    };
    ASSERT_EVENTUALLY(probeHeard(), true) << "the bridge never sent a showing";
    probe.hide();
    test::drainEvents();

    IncomingCallWindows windows;
    int calls = 1;
    IncomingCallWindows::Actions actions;
    actions.callCount = [&calls] { return calls; };
    actions.makeWindow = [&windows](const IncomingCallWindows::CallInfo &call, bool first) -> QWidget * {
        return new QVKIncomingScreenViewController(windows, call, first, QStringLiteral("Ada %1").arg(call.number));
    };
    windows.setActions(actions);
    int keys[2] = {};
    struct Case {
        const char *name;
        int calls;
        QString heard;
    };
    const Case cases[] = {
        {"a first call", 1, QStringLiteral("showing 1 notification | Incoming call from Ada 1026")},
        {"a call waiting beside another (no ringtone)", 2,
         QStringLiteral("showing 1 notification | Incoming call from Ada 1027")},
    };
    for (int n = 0; n < 2; ++n) {
        const Case &c = cases[n];
        SCOPED_TRACE(c.name);
        calls = c.calls;
        reader.events.clear();
        IncomingCallWindows::CallInfo call;
        call.key = &keys[n];
        call.state = IncomingCallWindows::IncomingReceived;
        call.callId = QStringLiteral("call-%1").arg(n);
        call.number = QStringLiteral("102%1").arg(n + 6);
        windows.callStateChanged(call);
        const QString name = QStringLiteral("Incoming call from Ada %1").arg(call.number);
        EXPECT_EVENTUALLY(!reader.events.filter(name).isEmpty(), true)
            << "nothing heard of " << name.toStdString() << ": " << reader.events.join(u'\n').toStdString();
        // What else comes of it comes at once: the focus, an activation.
        test::nothingHappensFor(500, "a focus or an activation", [&] {
            return reader.events.filter(QStringLiteral("focus")) + reader.events.filter(QStringLiteral("activate"));
        });
        EXPECT_EQ(reader.events.filter(QStringLiteral("| Incoming call from")), QStringList{c.heard})
            << reader.events.join(u'\n').toStdString();
    }
}

const test::ChildEntry kRingWindowsHeard("ring-windows-on-the-accessibility-bus", [] {
    static char program[] = "screen-reader-bus";
    static char filter[] = "--gtest_filter=ScreenReaderBusChildTest.*";
    static char disabled[] = "--gtest_also_run_disabled_tests";
    char *argv[] = {program, filter, disabled, nullptr};
    int argc = 3;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
});

TEST(ScreenReaderBusTest, ARingWindowShowsToScreenReadersAsANotificationNamingTheCallerAndTakesNoFocus)
{
    TARNEL_REQUIRE_PEER(test::WindowManagerDisplay::isAvailable(), "openbox (with Xvfb)");
    TARNEL_REQUIRE_PEER(test::SecretServiceSession::isAvailable(), "dbus-daemon");
    TARNEL_REQUIRE_PEER(QFile::exists(kLauncher), "at-spi2-core");
    test::WindowManagerDisplay display;
    QString why;
    ASSERT_TRUE(display.start({QSize(1024, 700), 1, test::WindowManagerDisplay::Manager::openbox}, &why))
        << why.toStdString();
    // A desktop session of the test's own: its session bus, and on it the accessibility bus's launcher, which
    // starts that bus and the registry on it as a desktop does.
    test::SecretServiceSession session;
    ASSERT_TRUE(session.start(test::SecretServiceSession::Mode::BusOnly)) << session.log().toStdString();
    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    const qint64 launcherPid = test::PeerProcesses::start(launcher, kLauncher, {});
    ASSERT_GT(launcherPid, 0);
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(session.busAddress(), QStringLiteral("a11y-watch"));
        EXPECT_EVENTUALLY(bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")).value(), true)
            << launcher.readAll().toStdString();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("a11y-watch"));

    QMap<QString, QString> environment = display.environment();
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    const std::unique_ptr<QProcess> child =
        test::startChild(QStringLiteral("ring-windows-on-the-accessibility-bus"), {}, environment);
    ASSERT_TRUE(child->waitForStarted(30000));
    // A bound on a hang, not a guess at the length.
    ASSERT_TRUE(child->waitForFinished(300000));
    const QByteArray out = child->readAllStandardOutput();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test.") && !out.contains("[  FAILED  ]"))
        << out.right(12000).toStdString() << child->readAllStandardError().right(4000).toStdString();
    EXPECT_EQ(child->exitCode(), 0);

    ::kill(-pid_t(launcherPid), SIGKILL);
    // own limit: a grace before the clean-up that follows; no test's pass waits on it
    launcher.waitForFinished(10000);
    test::PeerProcesses::forgetGroup(launcherPid);
}

} // namespace screen_reader_bus

#include "screen_reader_bus_itest.moc"
