// The check of the windows' keys (helpers/KeyClashes.h) on windows made for it: each clash it is to find, planted
// on a table of its own, is found, and a window without one passes.
#include "helpers/KeyClashes.h"

#include "support/TestKit.h"
#include "ui/common/DialogBesideCalls.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// One row of the table: name labels a failing case through SCOPED_TRACE, fill plants the widgets,
// and found is the whole answer keyClashes must give for the windows the loop then shows.
struct ClashCase {
    const char *name;
    // Fills the main window's content, a dialog over it and a window of its own (the mini window's kind; the
    // ring window keeps its keys); each of the last two may stay empty, and then does not show.
    std::function<void(QMainWindow &, QDialog &, QWidget &)> fill;
    // Compared whole with EXPECT_EQ, so the messages' count, order and wording all count; an empty
    // list means the windows pass.
    QStringList found;
};

// On the first call it makes the central widget and a vertical layout on it, so add() has a layout
// to fill; later calls give back that same widget, so the two buttons of "two buttons on one key"
// land in one layout.
QWidget *content(QMainWindow &main)
{
    if (!main.centralWidget()) {
        main.setCentralWidget(new QWidget);
        new QVBoxLayout(main.centralWidget());
    }
    return main.centralWidget();
}

// The widget given must already have a layout: content() makes the main window's, and the loop
// makes the dialog's and the own window's before fill runs.
void add(QWidget *into, QWidget *widget) { into->layout()->addWidget(widget); }

} // namespace

TEST(KeyClashesTest, EveryPlantedClashIsFoundAndNothingElse)
{
    // Alt+A is routed to the ring window, as its Answer's key is, from every window but the ring window itself.
    const auto routed = [](const QWidget *window, const QKeySequence &key) {
        // Only Alt+A is routed, and the window is told by its title: "Main", "Form" and "Mini"
        // route it, "Ring" does not, so an &Answer button there is found by nothing.
        return key == QKeySequence(Qt::AltModifier | Qt::Key_A) && window->windowTitle() != QStringLiteral("Ring");
    };
    const std::vector<ClashCase> cases = {
        {"distinct keys",
         [](QMainWindow &m, QDialog &, QWidget &) {
             add(content(m), new QPushButton(QStringLiteral("&Keypad")));
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
         },
         {}},
        {"two buttons on one key",
         [](QMainWindow &m, QDialog &, QWidget &) {
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
             add(content(m), new QPushButton(QStringLiteral("&Hold")));
         },
         {"Main: button \"&Hang Up\" and button \"&Hold\" both take Alt+H"}},
        {"a menu title and a button",
         [](QMainWindow &m, QDialog &, QWidget &) {
             m.menuBar()->addMenu(QStringLiteral("&Help"));
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
         },
         {"Main: menu \"&Help\" and button \"&Hang Up\" both take Alt+H"}},
        {"a label's buddy and a shortcut",
         [](QMainWindow &m, QDialog &, QWidget &) {
             auto *label = new QLabel(QStringLiteral("&Number:"));
             auto *field = new QLineEdit;
             label->setBuddy(field);
             add(content(m), label);
             add(content(m), field);
             // The shortcut is put on the content widget with Alt+N, the key the label's &N gives
             // its buddy field, so the label and the shortcut clash.
             new QShortcut(QKeySequence(Qt::AltModifier | Qt::Key_N), content(m));
         },
         {"Main: label \"&Number:\" and shortcut Alt+N both take Alt+N"}},
        {"a hidden or disabled holder offers nothing",
         [](QMainWindow &m, QDialog &, QWidget &) {
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
             auto *hidden = new QPushButton(QStringLiteral("&Hold"));
             add(content(m), hidden);
             // Both other buttons would take Alt+H with &Hang Up, yet found is empty: the hidden
             // one and the disabled one offer no key.
             hidden->hide();
             auto *disabled = new QPushButton(QStringLiteral("&Help"));
             add(content(m), disabled);
             disabled->setEnabled(false);
         },
         {}},
        {"the main window underlines the routed key",
         [](QMainWindow &m, QDialog &, QWidget &) { add(content(m), new QPushButton(QStringLiteral("&Add Call"))); },
         {"Main: button \"&Add Call\" takes Alt+A, which goes to the ring window from there"}},
        {"a dialog over the main window underlines the routed key",
         [](QMainWindow &m, QDialog &d, QWidget &) {
             add(content(m), new QPushButton(QStringLiteral("&Keypad")));
             add(&d, new QPushButton(QStringLiteral("&Add to Phonebook")));
         },
         {"Form: button \"&Add to Phonebook\" takes Alt+A, which goes to the ring window from there"}},
        {"a window of its own underlines the routed key",
         [](QMainWindow &m, QDialog &, QWidget &w) {
             add(content(m), new QPushButton(QStringLiteral("&Keypad")));
             w.setWindowTitle(QStringLiteral("Mini"));
             add(&w, new QPushButton(QStringLiteral("&Answer Later")));
         },
         {"Mini: button \"&Answer Later\" takes Alt+A, which goes to the ring window from there"}},
        {"the ring window keeps its own keys",
         [](QMainWindow &m, QDialog &, QWidget &w) {
             add(content(m), new QPushButton(QStringLiteral("&Keypad")));
             w.setWindowTitle(QStringLiteral("Ring"));
             add(&w, new QPushButton(QStringLiteral("&Answer")));
         },
         {}},
    };
    // Each case builds its windows afresh on the stack, so nothing planted in one case is seen by
    // the next.
    for (const ClashCase &c : cases) {
        SCOPED_TRACE(c.name);
        QMainWindow main;
        main.setWindowTitle(QStringLiteral("Main"));
        // Declared after main, the dialog is deleted before main at the end of the case and leaves
        // main's children then, so it is deleted once.
        auto dialog = std::make_unique<QDialog>(&main);
        dialog->setWindowTitle(QStringLiteral("Form"));
        // The layout is a QObject, not a QWidget, so an untouched dialog still has no widget
        // children and is not shown.
        new QVBoxLayout(dialog.get());
        QWidget alone;
        new QVBoxLayout(&alone);
        c.fill(main, *dialog, alone);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, kStateWaitMs));
        QList<QWidget *> windows{&main};
        // The dialog joins the checked windows only when fill put a widget in it; for most cases
        // it stays unshown and unchecked.
        if (!dialog->findChildren<QWidget *>().isEmpty()) {
            openBesideCalls(dialog.get());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get(), kStateWaitMs));
            windows.append(dialog.get());
        }
        // The own window likewise joins only when filled, after the dialog, so windows holds main,
        // then the dialog, then it.
        if (!alone.findChildren<QWidget *>().isEmpty()) {
            alone.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&alone, kStateWaitMs));
            windows.append(&alone);
        }
        EXPECT_EQ(keyClashes(windows, routed), c.found);
    }
}
