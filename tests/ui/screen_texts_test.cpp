// Every text a screen shows was written for it: each registered scene, and the main window with its menus and
// its settings and about windows, opened offscreen, shows no localisation key ("com.corvanta.…") and no text
// that is a key its table lacks (which shows as itself).
#include "account/QVXUserProfile.h"
#include "foundation/Localization.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "shell/QVKRootManager.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/main/DesktopRootWindowController.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Walks every cell under `parent`, row by row and column by column, and adds four roles' strings
// for each cell, empty ones included; shownTexts drops the blank ones later. Children are visited
// only through column 0, so a tree's sub-rows are read once per row and not once per column.
void addModelTexts(const QAbstractItemModel *model, const QModelIndex &parent, QStringList *texts)
{
    for (int row = 0; row < model->rowCount(parent); ++row)
        for (int column = 0; column < model->columnCount(parent); ++column) {
            const QModelIndex index = model->index(row, column, parent);
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole),
                             int(Qt::AccessibleDescriptionRole)})
                *texts << index.data(role).toString();
            if (column == 0)
                addModelTexts(model, index, texts);
        }
}

// Hidden actions are skipped along with their submenus, so a menu entry the user cannot see is
// never checked. Each visible action's submenu is walked the same way, to any depth.
void addActionTexts(const QList<QAction *> &actions, QStringList *texts)
{
    for (QAction *action : actions) {
        if (!action->isVisible())
            continue;
        *texts << action->text() << action->toolTip();
        if (QMenu *menu = action->menu())
            addActionTexts(menu->actions(), texts);
    }
}

// What the window shows and what it tells screen readers, each text on its own, mnemonics taken out.
QStringList shownTexts(QWidget *root)
{
    // The root widget is put in the list itself, so its own accessible name, description and
    // tooltip are read along with its children's.
    QStringList texts{root->windowTitle()};
    QList<QWidget *> widgets{root};
    widgets << root->findChildren<QWidget *>();
    for (QWidget *w : std::as_const(widgets)) {
        // isVisibleTo(root) leaves out children hidden relative to the root, such as a page that
        // is not current. The root is exempt from this check.
        if (w != root && !w->isVisibleTo(root))
            continue;
        texts << w->accessibleName() << w->accessibleDescription() << w->toolTip();
        // Only the first widget kind that matches adds its own text. The item-view check further
        // down is a separate `if`, so a view adds its model's texts on top of its general texts.
        if (auto *label = qobject_cast<QLabel *>(w))
            texts << label->text().split(u'\n');
        else if (auto *button = qobject_cast<QAbstractButton *>(w))
            texts << button->text();
        else if (auto *field = qobject_cast<QLineEdit *>(w))
            texts << field->text() << field->placeholderText();
        else if (auto *combo = qobject_cast<QComboBox *>(w))
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
        else if (auto *group = qobject_cast<QGroupBox *>(w))
            texts << group->title();
        else if (auto *menuBar = qobject_cast<QMenuBar *>(w))
            addActionTexts(menuBar->actions(), &texts);
        // A view with no model is skipped. Reading starts at the view's root index, so only what
        // the view presents is read.
        if (auto *view = qobject_cast<QAbstractItemView *>(w); view && view->model())
            addModelTexts(view->model(), view->rootIndex(), &texts);
    }
    // Each text is split into lines and blank lines are dropped. Every '&' is removed, not only
    // mnemonic markers, so the table value "&Done" is compared as "Done".
    QStringList lines;
    for (const QString &text : std::as_const(texts))
        for (const QString &line : text.split(u'\n'))
            if (!line.trimmed().isEmpty())
                lines << QString(line).remove(u'&').trimmed();
    return lines;
}

// The texts among `texts` that are keys rather than what was written for them.
QStringList keysAmong(const QStringList &texts)
{
    // SetUp clears this list, so it holds only what was recorded since the current test began.
    const QStringList missing = missingLocalizedKeys();
    QStringList keys;
    for (const QString &text : texts)
        if (text.startsWith(QStringLiteral("com.corvanta.")) || missing.contains(text))
            keys << text;
    // Duplicates are removed so a failure lists each offending text once; the callers compare the
    // result with an empty list.
    keys.removeDuplicates();
    return keys;
}

// A profile marked as signed in, with the IM module, built from test-only values. The second test
// sets it so the signed-in menus and the main screen can be shown.
QVXUserProfile signedInRecord()
{
    QVXUserProfile p;
    p.setIsSignedIn(true);
    p.setHasIMModule(true);
    p.setServer(QStringLiteral("pbx.example.test"));
    p.setExtension(QStringLiteral("100"));
    p.setPin(QStringLiteral("pin-100"));
    p.setNetworkToken(QStringLiteral("token-100"));
    return p;
}

class ScreenTextsTest : public ::testing::Test
{
protected:
    void SetUp() override { clearMissingLocalizedKeys(); }
    void TearDown() override
    {
        // The shared root manager and network agent are reset so the next test starts from a fresh
        // state. drainEvents then runs whatever events the resets posted.
        QVKRootManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }
};

} // namespace

TEST_F(ScreenTextsTest, NoRegisteredSceneShowsAKey)
{
    // This first checks that the five required scenes are registered, so the loop below cannot
    // pass by instantiating nothing.
    ScreenRegistry &registry = ScreenRegistry::shared();
    const QList<std::pair<QString, QString>> scenes = registry.scenes();
    for (const char *scene : {"QVKSettingsViewController", "QVKLoggingSettingsViewController", "QVKAboutViewController",
                              "QVKLoginViewController", "DesktopRootViewController"})
        EXPECT_TRUE(std::any_of(scenes.begin(), scenes.end(), [&](const auto &s) { return s.second == scene; }))
            << scene;

    QStringList allTexts;
    for (const auto &[storyboard, scene] : scenes) {
        // Each registered scene is opened on its own at a fixed size. Events are drained before
        // its texts are read, so setup that runs after show() has taken effect.
        std::unique_ptr<QWidget> screen(registry.instantiate(storyboard, scene));
        ASSERT_NE(screen, nullptr) << scene.toStdString();
        screen->resize(1024, 700);
        screen->show();
        drainEvents();
        const QStringList texts = shownTexts(screen.get());
        allTexts << texts;
        EXPECT_EQ(keysAmong(texts), QStringList()) << storyboard.toStdString() << " / " << scene.toStdString();
        // The screen is destroyed and events drained before the next scene, so windows from one
        // scene do not linger into the next scene's reading.
        screen.reset();
        drainEvents();
    }
    // The texts were seen: the settings rows and the sign-in button among them.
    EXPECT_TRUE(allTexts.contains(QStringLiteral("Call Settings")));
    // These two texts prove that rows and buttons were actually collected, not just an empty list
    // that holds no keys.
    EXPECT_TRUE(allTexts.contains(QStringLiteral("Sign In")));
}

TEST_F(ScreenTextsTest, TheMainWindowItsMenusAndItsSettingsAndAboutWindowsShowNoKey)
{
    // The window is first checked signed out, on the login screen, and then signed in with the
    // main screen and signed-in menus.
    DesktopRootWindowController window(QVKRootManager::shared());
    window.window()->show();
    window.showLoginScreen();
    drainEvents();
    EXPECT_EQ(keysAmong(shownTexts(window.window())), QStringList()) << "signed out";

    // The profile is set before the menus are shown. The "Preferences…" check proves the menu
    // bar's action texts were gathered.
    window.rootManager().setUserProfile(std::make_shared<QVXUserProfile>(signedInRecord()));
    window.setSignedInMenusVisible(true);
    window.showMainScreen();
    drainEvents();
    const QStringList signedIn = shownTexts(window.window());
    EXPECT_TRUE(signedIn.contains(QStringLiteral("Preferences…")));
    EXPECT_EQ(keysAmong(signedIn), QStringList()) << "signed in";

    // Triggering the menu items opens the settings and about windows. The ASSERTs stop the test
    // before a null window is read.
    window.preferenceItem()->trigger();
    ASSERT_NE(window.settingsWindow(), nullptr);
    drainEvents();
    EXPECT_EQ(keysAmong(shownTexts(window.settingsWindow())), QStringList()) << "settings";
    window.aboutMenuItem()->trigger();
    ASSERT_NE(window.aboutWindow(), nullptr);
    drainEvents();
    EXPECT_EQ(keysAmong(shownTexts(window.aboutWindow())), QStringList()) << "about";
}

TEST_F(ScreenTextsTest, TheLoggingScreenAndTheMainSearchTakeTheirTextsFromTheTable)
{
    struct Text {
        const char *key;
        const char *english;
    };
    // Each key is paired with its English text, mnemonic markers included, exactly as the shipped
    // table should hold it.
    const std::vector<Text> texts{
        {"com.corvanta.tarnel.loggingSettings.on", "&On"},
        {"com.corvanta.tarnel.loggingSettings.off", "O&ff"},
        {"com.corvanta.button.title.done", "&Done"},
        {"com.corvanta.tarnel.mainSearch.label", "&Search:"},
        {"com.corvanta.tarnel.mainSearch.placeholder", "Search"},
        {"com.corvanta.tarnel.mainSearch.clear", "Clear search"},
        {"com.corvanta.tarnel.mainSearch.filter.all", "All"},
        {"com.corvanta.tarnel.mainSearch.filter.name", "Name"},
        {"com.corvanta.tarnel.mainSearch.filter.number", "Number"},
        {"com.corvanta.tarnel.mainSearch.filter.email", "E-mail"},
        {"com.corvanta.tarnel.mainSearch.filter.chat", "Chat"},
        {"com.corvanta.tarnel.mainSearch.unread", "%1 unread"},
    };
    for (const Text &text : texts)
        EXPECT_EQ(localizedString(QString::fromLatin1(text.key)), QString::fromUtf8(text.english)) << text.key;
    // This lookup uses the two-argument form, naming the "MainScreen" table.
    EXPECT_EQ(localizedString("com.corvanta.tarnel.menu.changePicture", "MainScreen"), "Change picture…");

    // A translated table in place of the shipped one: the screens show its texts, so none is built in.
    QFile shipped(":/strings/Localizable.json");
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    // The shipped table is copied with every listed key's value wrapped in brackets; all other
    // keys keep their values. For example "&On" becomes "[&On]", which shownTexts reads as "[On]".
    QJsonObject translated = QJsonDocument::fromJson(shipped.readAll()).object();
    for (const Text &text : texts)
        translated.insert(QString::fromLatin1(text.key), QStringLiteral("[") + QString::fromUtf8(text.english) + "]");
    QTemporaryDir dir;
    QFile table(dir.filePath("Localizable.json"));
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    table.write(QJsonDocument(translated).toJson());
    table.close();
    // The bracketed table is loaded in place of "Localizable". The shipped file is loaded back
    // once both screens have been read.
    ASSERT_TRUE(loadStringTable("Localizable", table.fileName()));

    ScreenRegistry &registry = ScreenRegistry::shared();
    const QList<std::pair<QString, QString>> scenes = registry.scenes();
    // typed: put in the screen's search field first (its clear button shows only over some text).
    const auto shown = [&](const char *identifier, const QString &typed = QString()) {
        const auto scene =
            std::find_if(scenes.begin(), scenes.end(), [&](const auto &s) { return s.second == identifier; });
        if (scene == scenes.end())
            return QStringList{QStringLiteral("<no scene>")};
        std::unique_ptr<QWidget> screen(registry.instantiate(scene->first, scene->second));
        screen->show();
        drainEvents();
        // Text is typed only when the field exists and `typed` is non-empty; "bo" is enough text
        // to make the clear button show.
        if (auto *field = screen->findChild<QLineEdit *>(QStringLiteral("searchField")); field && !typed.isEmpty()) {
            field->setText(typed);
            drainEvents();
        }
        const QStringList lines = shownTexts(screen.get());
        screen.reset();
        drainEvents();
        return lines;
    };
    const QStringList logging = shown("QVKLoggingSettingsViewController");
    const QStringList search = shown("QVKMainScreenViewController", QStringLiteral("bo"));
    ASSERT_TRUE(loadStringTable("Localizable", ":/strings/Localizable.json"));

    // These expected lines have '&' removed, to match shownTexts' output.
    for (const char *line : {"[On]", "[Off]", "[Done]"})
        EXPECT_TRUE(logging.contains(QString::fromLatin1(line))) << line << " in " << logging.join(" | ").toStdString();
    for (const char *line :
         {"[Search:]", "[Search]", "[Clear search]", "[All]", "[Name]", "[Number]", "[E-mail]", "[Chat]"})
        EXPECT_TRUE(search.contains(QString::fromLatin1(line))) << line << " in " << search.join(" | ").toStdString();
}
