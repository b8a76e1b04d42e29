// The call screens and the main screen as a screen reader drives them, through Qt's accessibility interface
// (what the desktop's accessibility bus reads): every button a reader sees, invoked by its default action, does
// what a click does, and every window they are or open is named.
#include "support/TestKit.h"
#include "ui/calls/CallHistoryWidgets.h"
#include "ui/calls/CallScreens.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootViewController.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// The signals of `object` that have receivers, as Qt's own object dump lists them ("signal: clicked(bool)").
QStringList connectedSignals(QObject *object)
{
    static QStringList *lines = nullptr;
    QStringList captured;
    lines = &captured;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) { *lines << message.split(u'\n'); });
    object->dumpObjectInfo();
    qInstallMessageHandler(previous);
    lines = nullptr;
    QStringList signalNames;
    bool out = false;
    static const QRegularExpression signal(QStringLiteral("^\\s*signal: (\\w+)"));
    for (const QString &line : captured) {
        if (line.contains(QStringLiteral("SIGNALS OUT")))
            out = true;
        else if (line.contains(QStringLiteral("SIGNALS IN")))
            out = false;
        else if (const auto m = signal.match(line); out && m.hasMatch())
            signalNames << m.captured(1);
    }
    return signalNames;
}

QString buttonName(QAbstractButton *button)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
    return button->objectName() + QStringLiteral(" \"") + (iface ? iface->text(QAccessible::Name) : QString())
        + QStringLiteral("\"");
}

QSet<QWidget *> shownWindows()
{
    QSet<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            shown.insert(w);
    return shown;
}

// The name a screen reader says for a window, read where it reads it: among the application's windows.
QString windowName(QWidget *window)
{
    QAccessibleInterface *app = QAccessible::queryAccessibleInterface(qApp);
    for (int i = 0; app && i < app->childCount(); ++i)
        if (QAccessibleInterface *child = app->child(i); child && child->object() == window)
            return child->text(QAccessible::Name);
    return QStringLiteral("<not among the application's windows>");
}

class ScreenReaderActionsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        registerCallScreens(registry);
        registerCallHistoryScreens(registry);
        registerMainScreens(registry);
    }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && !before.contains(w))
                w->close();
        test::drainEvents();
    }

    ScreenRegistry registry;
    QSet<QWidget *> before = shownWindows();
};

} // namespace

TEST_F(ScreenReaderActionsTest, EveryButtonsDefaultActionDoesWhatAClickDoesAndEveryWindowIsNamed)
{
    // The look-up of connected signals sees a connection.
    QPushButton probe;
    QObject::connect(&probe, &QAbstractButton::clicked, &probe, [] {});
    ASSERT_EQ(connectedSignals(&probe), QStringList{QStringLiteral("clicked")});

    const QList<std::pair<QString, QString>> scenes = registry.scenes();
    ASSERT_GE(scenes.size(), 6);
    int buttonsTried = 0;
    for (const auto &[storyboard, scene] : scenes) {
        SCOPED_TRACE((storyboard + QStringLiteral(" / ") + scene).toStdString());
        // Made in a window as the program makes it: a pane is a part of it, a dialog or the mini call window
        // a window of its own, which is named.
        QWidget host;
        host.resize(1024, 700);
        QPointer<QWidget> screen = registry.instantiate(storyboard, scene, &host);
        ASSERT_TRUE(screen);
        // A session's screen is wired to its session when it gets the services (none here: no engine).
        if (auto *content = dynamic_cast<MainContentScreen *>(screen.data()))
            content->receiveServices(SessionServices());
        if (!screen->isWindow())
            screen->resize(1024, 700);
        host.show();
        screen->show();
        test::drainEvents();
        if (screen->isWindow())
            EXPECT_FALSE(windowName(screen).isEmpty()) << "unnamed window";

        QList<QPointer<QAbstractButton>> buttons;
        for (QAbstractButton *b : screen->findChildren<QAbstractButton *>())
            buttons << b;
        for (const QPointer<QAbstractButton> &button : buttons) {
            if (!button || !screen || !button->isEnabled() || !button->isVisibleTo(screen) || !screen->isVisible())
                continue;
            SCOPED_TRACE(buttonName(button).toStdString());
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
            ASSERT_TRUE(iface && iface->actionInterface());
            const QStringList actions = iface->actionInterface()->actionNames();
            ASSERT_FALSE(actions.isEmpty());
            const QSet<QWidget *> windowsBefore = shownWindows();
            ++buttonsTried;
            if (button->isCheckable()) {
                // A reader's "Toggle" flips the check without a click: what a click does hangs on toggled.
                EXPECT_EQ(actions.front(), QAccessibleActionInterface::toggleAction());
                EXPECT_FALSE(connectedSignals(button).contains(QStringLiteral("clicked")))
                    << "acts on clicked, which a reader's Toggle does not emit";
                QSignalSpy toggled(button.data(), &QAbstractButton::toggled);
                const bool was = button->isChecked();
                iface->actionInterface()->doAction(actions.front());
                EXPECT_EQ(toggled.size(), 1);
                if (button)
                    EXPECT_NE(button->isChecked(), was);
            } else {
                EXPECT_EQ(actions.front(), QAccessibleActionInterface::pressAction());
                QSignalSpy clicked(button.data(), &QAbstractButton::clicked);
                iface->actionInterface()->doAction(actions.front());
                EXPECT_TRUE(test::waitUntil([&] { return !button || clicked.size() == 1; }, 2000));
            }
            test::drainEvents();
            // A window it opened is named.
            for (QWidget *w : shownWindows())
                if (!windowsBefore.contains(w)) {
                    EXPECT_FALSE(windowName(w).isEmpty()) << "unnamed window " << w->metaObject()->className();
                    w->close();
                }
            test::drainEvents();
        }
        delete screen.data();
        test::drainEvents();
    }
    EXPECT_GE(buttonsTried, 20);
}
