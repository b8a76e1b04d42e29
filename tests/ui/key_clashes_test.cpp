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

struct ClashCase {
    const char *name;
    // Fills the main window's content and a dialog over it (which may stay empty, and then does not show).
    std::function<void(QMainWindow &, QDialog &)> fill;
    QStringList found;
};

QWidget *content(QMainWindow &main)
{
    if (!main.centralWidget()) {
        main.setCentralWidget(new QWidget);
        new QVBoxLayout(main.centralWidget());
    }
    return main.centralWidget();
}

void add(QWidget *into, QWidget *widget) { into->layout()->addWidget(widget); }

} // namespace

TEST(KeyClashesTest, EveryPlantedClashIsFoundAndNothingElse)
{
    // Alt+A is routed to the ring window, as its Answer's key is.
    const auto routed = [](const QKeySequence &key) { return key == QKeySequence(Qt::AltModifier | Qt::Key_A); };
    const std::vector<ClashCase> cases = {
        {"distinct keys",
         [](QMainWindow &m, QDialog &) {
             add(content(m), new QPushButton(QStringLiteral("&Keypad")));
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
         },
         {}},
        {"two buttons on one key",
         [](QMainWindow &m, QDialog &) {
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
             add(content(m), new QPushButton(QStringLiteral("&Hold")));
         },
         {"Main: button \"&Hang Up\" and button \"&Hold\" both take Alt+H"}},
        {"a menu title and a button",
         [](QMainWindow &m, QDialog &) {
             m.menuBar()->addMenu(QStringLiteral("&Help"));
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
         },
         {"Main: menu \"&Help\" and button \"&Hang Up\" both take Alt+H"}},
        {"a label's buddy and a shortcut",
         [](QMainWindow &m, QDialog &) {
             auto *label = new QLabel(QStringLiteral("&Number:"));
             auto *field = new QLineEdit;
             label->setBuddy(field);
             add(content(m), label);
             add(content(m), field);
             new QShortcut(QKeySequence(Qt::AltModifier | Qt::Key_N), content(m));
         },
         {"Main: label \"&Number:\" and shortcut Alt+N both take Alt+N"}},
        {"a hidden or disabled holder offers nothing",
         [](QMainWindow &m, QDialog &) {
             add(content(m), new QPushButton(QStringLiteral("&Hang Up")));
             auto *hidden = new QPushButton(QStringLiteral("&Hold"));
             add(content(m), hidden);
             hidden->hide();
             auto *disabled = new QPushButton(QStringLiteral("&Help"));
             add(content(m), disabled);
             disabled->setEnabled(false);
         },
         {}},
        {"the main window underlines the routed key",
         [](QMainWindow &m, QDialog &) { add(content(m), new QPushButton(QStringLiteral("&Add Call"))); },
         {"Main: button \"&Add Call\" takes Alt+A, which goes to the ring window from there"}},
        {"a dialog over the main window underlines the routed key",
         [](QMainWindow &m, QDialog &d) {
             add(content(m), new QPushButton(QStringLiteral("&Keypad")));
             add(&d, new QPushButton(QStringLiteral("&Add to Phonebook")));
         },
         {"Form: button \"&Add to Phonebook\" takes Alt+A, which goes to the ring window from there"}},
    };
    for (const ClashCase &c : cases) {
        SCOPED_TRACE(c.name);
        QMainWindow main;
        main.setWindowTitle(QStringLiteral("Main"));
        auto dialog = std::make_unique<QDialog>(&main);
        dialog->setWindowTitle(QStringLiteral("Form"));
        new QVBoxLayout(dialog.get());
        c.fill(main, *dialog);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main, kStateWaitMs));
        QList<QWidget *> windows{&main};
        if (!dialog->findChildren<QWidget *>().isEmpty()) {
            openBesideCalls(dialog.get());
            ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get(), kStateWaitMs));
            windows.append(dialog.get());
        }
        EXPECT_EQ(keyClashes(windows, &main, routed), c.found);
    }
}
