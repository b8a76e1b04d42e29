// Every registered scene as a screen reader and the keyboard meet it, through Qt's accessibility interface (what
// the desktop's accessibility bus reads): every control named (no strings-table key, never empty) and reached
// by Tab, every button a reader sees, invoked by its default action, doing what a click does, every row a view
// paints saying more than a number, and every window a scene is or opens named.
#include "account/QVXUserProfile.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "shell/QVKRootManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/ScreenServices.h"
#include "ui/search/MainSearchWidgets.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QButtonGroup>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QHeaderView>
#include <QSet>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>
#include <QToolButton>
#include <QAction>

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

QString readerName(QObject *object)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QString();
}

// How a failure names a control: its class, its object name and what a reader calls it.
QString describe(QWidget *widget)
{
    return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" ") + widget->objectName()
        + QStringLiteral(" \"") + readerName(widget) + QStringLiteral("\"");
}

// A text that is a strings-table key rather than what was written for it.
bool isKey(const QString &text)
{
    return text.startsWith(QStringLiteral("com.corvanta.")) || missingLocalizedKeys().contains(text);
}

// A text that says nothing but a number (digits and a number's punctuation).
bool isOnlyANumber(const QString &text)
{
    static const QRegularExpression number(QStringLiteral("^[\\d\\s+*#().,:/-]+$"));
    return number.match(text).hasMatch();
}

// The widgets a person works with (what takes input or acts), as opposed to what only shows. A view's scroll
// bars and headers follow the view's own keys, and a field's clear button is Qt's own, beside what the keyboard
// does in the field: none of them is a stop of its own.
bool isControl(QWidget *w)
{
    if (qobject_cast<QScrollBar *>(w) || qobject_cast<QHeaderView *>(w) || qobject_cast<QLineEdit *>(w->parentWidget()))
        return false;
    if (auto *text = qobject_cast<QTextEdit *>(w))
        return !text->isReadOnly();
    if (auto *text = qobject_cast<QPlainTextEdit *>(w))
        return !text->isReadOnly();
    if (auto *field = qobject_cast<QLineEdit *>(w))
        return !field->isReadOnly();
    return qobject_cast<QAbstractButton *>(w) || qobject_cast<QComboBox *>(w) || qobject_cast<QAbstractSlider *>(w)
        || qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QAbstractItemView *>(w) || qobject_cast<QTabBar *>(w);
}

// The buttons Tab treats as one stop with `button`: the checkable buttons of its exclusive group (Qt lets Tab
// stop at the checked one only, the arrows move within), else `button` alone.
QList<QWidget *> tabStopOf(QWidget *widget)
{
    auto *button = qobject_cast<QAbstractButton *>(widget);
    if (!button || !button->isCheckable())
        return {widget};
    QList<QWidget *> stop;
    if (QButtonGroup *group = button->group(); group && group->exclusive()) {
        for (QAbstractButton *b : group->buttons())
            stop << b;
    } else if (button->autoExclusive() && button->parentWidget()) {
        for (QAbstractButton *b : button->parentWidget()->findChildren<QAbstractButton *>(Qt::FindDirectChildrenOnly))
            if (b->autoExclusive() && b->isCheckable())
                stop << b;
    } else {
        stop << button;
    }
    return stop;
}

// Whether Tab may stop at `widget` (or its group): what its focus policy says.
bool takesTab(QWidget *widget)
{
    const QList<QWidget *> stop = tabStopOf(widget);
    return std::any_of(stop.begin(), stop.end(), [](QWidget *w) { return bool(w->focusPolicy() & Qt::TabFocus); });
}

// The menu a button drops down, if any.
QMenu *buttonMenu(QAbstractButton *button)
{
    if (auto *tool = qobject_cast<QToolButton *>(button))
        return tool->menu() ? tool->menu() : (tool->defaultAction() ? tool->defaultAction()->menu() : nullptr);
    if (auto *push = qobject_cast<QPushButton *>(button))
        return push->menu();
    return nullptr;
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

// The controls of `screen` a person can see and use now.
QList<QPointer<QWidget>> visibleControls(QWidget *screen)
{
    QList<QPointer<QWidget>> controls;
    QList<QWidget *> widgets{screen};
    widgets << screen->findChildren<QWidget *>();
    for (QWidget *w : std::as_const(widgets))
        if (isControl(w) && w->isEnabled() && w->isVisibleTo(screen) && (w == screen || !w->isWindow()))
            controls << w;
    return controls;
}

// The widgets Tab and Backtab pass through in `window`, from its first focus on, each counted with the widgets
// it sits in (a combo box's own field stands for the box).
QSet<QWidget *> reachedByTab(QWidget *window, const QList<QPointer<QWidget>> &controls)
{
    QSet<QWidget *> reached;
    window->activateWindow();
    if (!test::waitUntil([&] { return window->isActiveWindow(); }))
        return reached;
    QWidget *start = nullptr;
    for (const QPointer<QWidget> &c : controls)
        if (c && (c->focusPolicy() & Qt::TabFocus)) {
            start = c;
            break;
        }
    if (!start)
        return reached;
    start->setFocus(Qt::TabFocusReason);
    test::drainEvents();
    const int presses = 2 * int(controls.size()) + 4;
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        for (int i = 0; i < presses; ++i) {
            QWidget *focus = QApplication::focusWidget();
            if (!focus)
                break;
            for (QWidget *w = focus; w; w = w->parentWidget())
                reached.insert(w);
            QTest::keyClick(focus, key);
            test::drainEvents();
        }
    }
    return reached;
}

// While an action runs, whatever it opens modally (a question, a file dialog, a menu) is answered "no" at
// once, so that the walk goes on.
class ModalCloser
{
public:
    ModalCloser()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [] {
            if (QWidget *popup = QApplication::activePopupWidget())
                popup->close();
            if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                dialog->reject();
            else if (QWidget *modal = QApplication::activeModalWidget())
                modal->close();
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

// The session the screens get, as the phonebook's screen tests give it: an account and a server phonebook of
// two people (no call engine, no chat store), so that the phonebook's painted rows are there to be read.
struct SessionFixture {
    SessionFixture()
    {
        profile->setServer(QStringLiteral("pbx.example.com"));
        profile->setExtension(QStringLiteral("1001"));
        const auto person = [](const char *id, const char *first, const char *last, const char *direct,
                               const char *mobile) {
            auto r = QVXPhonebookRecord::create();
            r->setRecordId(QString::fromLatin1(id));
            r->setFirstName(QString::fromLatin1(first));
            r->setLastName(QString::fromLatin1(last));
            r->setPhoneNum(QString::fromLatin1(direct));
            r->setMobileNumber(QString::fromLatin1(mobile));
            r->setCompany(QStringLiteral("Zelvo"));
            r->setDepartment(QStringLiteral("Sales"));
            r->setEmail(QString::fromLatin1(first).toLower() + QStringLiteral("@example.com"));
            r->setRecordType(QStringLiteral("User"));
            return r;
        };
        manager.addRecord(person("1", "Ann", "Berg", "2001", "555 0101"), false);
        manager.addRecord(person("2", "Bo", "Dahl", "2002", ""), false);
        services.userProfile = profile;
        services.phonebookManager = &manager;
    }
    std::shared_ptr<QVXUserProfile> profile = std::make_shared<QVXUserProfile>();
    QVXPhonebookManager manager{profile};
    SessionServices services;
};

class ScreenReaderActionsTest : public testing::Test
{
protected:
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && !before.contains(w))
                w->close();
        test::drainEvents();
        QVKRootManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        test::drainEvents();
    }

    QSet<QWidget *> before = shownWindows();
    SessionFixture session;
};

// Made in a window as the program makes it: a pane is a part of it, a dialog or the mini call window a window
// of its own.
struct Scene {
    explicit Scene(const QString &storyboard, const QString &identifier, const SessionServices &services)
    {
        host.resize(1024, 700);
        screen = ScreenRegistry::shared().instantiate(storyboard, identifier, &host);
        if (!screen)
            return;
        // A session's screen is wired to its session when it gets the services.
        if (auto *content = dynamic_cast<MainContentScreen *>(screen.data()))
            content->receiveServices(services);
        if (!screen->isWindow())
            screen->resize(1024, 700);
        host.show();
        screen->show();
        test::drainEvents();
    }
    ~Scene()
    {
        delete screen.data();
        test::drainEvents();
    }
    QWidget host;
    QPointer<QWidget> screen;
};

const QList<std::pair<QString, QString>> &everyScene()
{
    static const QList<std::pair<QString, QString>> scenes = ScreenRegistry::shared().scenes();
    return scenes;
}

} // namespace

// The walk covers what the program registers: the screens of every side-menu row, the call screens, chat,
// settings and sign-in among them.
TEST_F(ScreenReaderActionsTest, TheTableCoversEveryRegisteredScene)
{
    const QList<std::pair<QString, QString>> &scenes = everyScene();
    for (const char *scene :
         {"QVKLoginViewController", "DesktopRootViewController", "QVKRootInCallViewController",
          "QVKCallHistoryViewController", "QVKVoicemailViewController", "QVKPhonebookViewController",
          "QVKChatRoomViewController", "QVKConferenceRootViewController", "QVKSettingsViewController",
          "QVKMainScreenSearchResultViewController", "QVKMapViewController"})
        EXPECT_TRUE(std::any_of(scenes.begin(), scenes.end(), [&](const auto &s) { return s.second == scene; }))
            << scene;
    EXPECT_GE(scenes.size(), 40);
}

TEST_F(ScreenReaderActionsTest, EveryControlIsNamedAndReachedByTabAndEveryRowSaysMoreThanANumber)
{
    int controlsSeen = 0;
    int rowsSeen = 0;
    int tabStopsChecked = 0;
    QStringList rowsSaid;
    for (const auto &[storyboard, identifier] : everyScene()) {
        SCOPED_TRACE((storyboard + QStringLiteral(" / ") + identifier).toStdString());
        clearMissingLocalizedKeys();
        Scene scene(storyboard, identifier, session.services);
        ASSERT_TRUE(scene.screen);
        QWidget *screen = scene.screen;
        if (screen->isWindow()) {
            EXPECT_FALSE(windowName(screen).isEmpty()) << "unnamed window";
            EXPECT_FALSE(isKey(windowName(screen))) << windowName(screen).toStdString();
        }

        // The main search with a query, so that its result rows are there to be read too.
        if (auto *search = qobject_cast<QVKMainScreenViewController *>(screen)) {
            QTest::keyClicks(search->searchField(), "Berg");
            QTreeView *results = search->resultsView()->outlineView();
            // The sections come as their searches answer: until the phonebook's hit is among them.
            const auto annListed = [results] {
                const QAbstractItemModel *model = results->model();
                for (int section = 0; section < model->rowCount(); ++section) {
                    const QModelIndex parent = model->index(section, 0);
                    for (int row = 0; row < model->rowCount(parent); ++row)
                        if (model->index(row, 0, parent).data().toString().contains(QStringLiteral("Ann Berg")))
                            return true;
                }
                return false;
            };
            EXPECT_EVENTUALLY(results->isVisible() && annListed(), true);
            // And laid out: the outline tells a screen reader the rows its last layout placed.
            EXPECT_EVENTUALLY(QAccessible::queryAccessibleInterface(results)->childCount() > results->model()->rowCount(),
                              true);
        }

        const QList<QPointer<QWidget>> controls = visibleControls(screen);
        for (const QPointer<QWidget> &control : controls) {
            ++controlsSeen;
            const QString name = readerName(control).trimmed();
            EXPECT_FALSE(name.isEmpty()) << "unnamed " << describe(control).toStdString();
            EXPECT_FALSE(isKey(name)) << "named by a key: " << describe(control).toStdString();
            EXPECT_TRUE(takesTab(control)) << "Tab passes by " << describe(control).toStdString();

            // Each row a view paints says what it shows: more than a number, and never a key.
            auto *view = qobject_cast<QAbstractItemView *>(control.data());
            QAccessibleInterface *viewIface = view ? QAccessible::queryAccessibleInterface(view) : nullptr;
            for (int i = 0; viewIface && i < std::min(viewIface->childCount(), 60); ++i) {
                QAccessibleInterface *row = viewIface->child(i);
                if (!row || row->state().invisible
                    || !QList<QAccessible::Role>{QAccessible::Cell, QAccessible::ListItem, QAccessible::TreeItem,
                                                 QAccessible::Row}
                            .contains(row->role()))
                    continue;
                ++rowsSeen;
                const QString text = row->text(QAccessible::Name).trimmed();
                rowsSaid << text;
                EXPECT_FALSE(text.isEmpty()) << "row " << i << " of " << describe(view).toStdString();
                EXPECT_FALSE(isKey(text)) << "row " << i << " of " << describe(view).toStdString();
                EXPECT_FALSE(isOnlyANumber(text)) << "row " << i << " \"" << text.toStdString() << "\" of "
                                                  << describe(view).toStdString();
            }
        }

        // Tab reaches every control that takes the focus.
        const QSet<QWidget *> reached = reachedByTab(screen->window(), controls);
        for (const QPointer<QWidget> &control : controls) {
            if (!control || !takesTab(control) || !control->isVisible())
                continue;
            ++tabStopsChecked;
            bool isReached = false;
            for (QWidget *target : tabStopOf(control)) {
                while (target->focusProxy())
                    target = target->focusProxy();
                isReached = isReached || reached.contains(target);
            }
            EXPECT_TRUE(isReached) << "Tab never reaches " << describe(control).toStdString();
        }
    }
    EXPECT_GE(controlsSeen, 150);
    EXPECT_GE(tabStopsChecked, 150);
    EXPECT_GE(rowsSeen, 5);
    // A phonebook row is heard as drawn: name, company, department, e-mail, then each number with its label.
    EXPECT_TRUE(rowsSaid.contains(
        "Ann Berg, Zelvo, Sales, ann@example.com, 2001 (Direct Number), 555 0101 (Mobile Number)"))
        << rowsSaid.join(" | ").toStdString();
    // So is a search result: the lines it draws, each number after its caption.
    EXPECT_TRUE(rowsSaid.contains("Ann Berg, Zelvo, Sales, ann@example.com, Phone: 2001, Mobile: 555 0101"))
        << rowsSaid.join(" | ").toStdString();
}

TEST_F(ScreenReaderActionsTest, EveryButtonsDefaultActionDoesWhatAClickDoesAndEveryWindowIsNamed)
{
    // The look-up of connected signals sees a connection.
    QPushButton probe;
    QObject::connect(&probe, &QAbstractButton::clicked, &probe, [] {});
    ASSERT_EQ(connectedSignals(&probe), QStringList{QStringLiteral("clicked")});

    int buttonsTried = 0;
    for (const auto &[storyboard, identifier] : everyScene()) {
        SCOPED_TRACE((storyboard + QStringLiteral(" / ") + identifier).toStdString());
        Scene scene(storyboard, identifier, session.services);
        ASSERT_TRUE(scene.screen);
        QPointer<QWidget> screen = scene.screen;

        QList<QPointer<QAbstractButton>> buttons;
        for (QAbstractButton *b : screen->findChildren<QAbstractButton *>())
            buttons << b;
        for (const QPointer<QAbstractButton> &button : buttons) {
            if (!button || !screen || !button->isEnabled() || !button->isVisibleTo(screen) || !screen->isVisible())
                continue;
            SCOPED_TRACE(describe(button).toStdString());
            QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
            ASSERT_TRUE(iface && iface->actionInterface());
            const QStringList actions = iface->actionInterface()->actionNames();
            ASSERT_FALSE(actions.isEmpty());
            const QSet<QWidget *> windowsBefore = shownWindows();
            ++buttonsTried;
            {
                ModalCloser closer;
                if (button->isCheckable()) {
                    // A reader's "Toggle" flips the check without a click: what a click does hangs on toggled.
                    EXPECT_EQ(actions.front(), QAccessibleActionInterface::toggleAction());
                    EXPECT_FALSE(connectedSignals(button).contains(QStringLiteral("clicked")))
                        << "acts on clicked, which a reader's Toggle does not emit";
                    QSignalSpy toggled(button.data(), &QAbstractButton::toggled);
                    const bool was = button->isChecked();
                    iface->actionInterface()->doAction(actions.front());
                    // The in-call switches show the call's state: with no call in the scene the Toggle reaches
                    // the screen (toggled) and the switch goes back to the state there is, off.
                    const bool showsCallState = storyboard == QStringLiteral("QVKInCallStoryboard")
                        && QStringList{QStringLiteral("muteButton"), QStringLiteral("pauseButton"),
                                       QStringLiteral("cameraButton")}
                               .contains(button->objectName());
                    if (button && showsCallState) {
                        EXPECT_FALSE(was);
                        EXPECT_EQ(toggled.size(), 1);
                        EXPECT_FALSE(button->isChecked());
                    }
                    // An exclusive group's checked button stays checked, as it does under a click.
                    else if (button && !(button->group() && button->group()->exclusive() && was)) {
                        EXPECT_EQ(toggled.size(), 1);
                        EXPECT_NE(button->isChecked(), was);
                    }
                } else if (QMenu *menu = buttonMenu(button); menu && actions.front() != QAccessibleActionInterface::pressAction()) {
                    // A button that drops a menu down under a click does so under the reader's action too.
                    EXPECT_EQ(actions.front(), QAccessibleActionInterface::showMenuAction());
                    QSignalSpy shown(menu, &QMenu::aboutToShow);
                    iface->actionInterface()->doAction(actions.front());
                    EXPECT_EVENTUALLY(shown.size(), 1);
                } else {
                    EXPECT_EQ(actions.front(), QAccessibleActionInterface::pressAction());
                    QSignalSpy clicked(button.data(), &QAbstractButton::clicked);
                    iface->actionInterface()->doAction(actions.front());
                    EXPECT_EVENTUALLY(!button || clicked.size() == 1, true);
                }
                test::drainEvents();
            }
            // A window it opened is named.
            for (QWidget *w : shownWindows())
                if (!windowsBefore.contains(w) && w != screen) {
                    EXPECT_FALSE(windowName(w).isEmpty()) << "unnamed window " << w->metaObject()->className();
                    w->close();
                }
            test::drainEvents();
        }
    }
    EXPECT_GE(buttonsTried, 100);
}
