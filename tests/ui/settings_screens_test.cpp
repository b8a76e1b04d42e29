// The settings list, the logging switch with its confirmation and the logs folder, and the about texts: the
// screens' logic on the real loggers of the root manager and the real secure suite.
#include "account/QVXUserProfile.h"
#include "foundation/AppInfo.h"
#include "foundation/Log.h"
#include "foundation/LogFiles.h"
#include "foundation/LogSetup.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "shell/QVKRootManager.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/settings/CallForwardingSheet.h"
#include "ui/settings/CallSettingsWidgets.h"
#include "ui/settings/SettingsLogic.h"
#include "ui/settings/SettingsWidgets.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Logger that writeLine emits through; its lines go to the root manager's file logger like any
// other logger's, so the tests can find them in the current log file.
const tarnel::Logger kSettingsScreensTestLog("SettingsTest");

// Each test gets a logging control wired to the shared root manager with its file logger already
// set up, the logs folder it writes to, and an opener that records every URL it is handed instead
// of opening anything.
class LoggingSettingsTest : public ::testing::Test
{
protected:
    // Services are set before setUpLogger, and the folder is read only after the logger exists. An
    // empty folder would make currentLog() and currentLogExists() look for the file at the
    // filesystem root, so the test stops there.
    void SetUp() override
    {
        control.setServices(SessionServices::of(QVKRootManager::shared()));
        control.setUpLogger();
        folder = control.logsFolder();
        ASSERT_FALSE(folder.isEmpty());
    }
    // The stored switch is removed so that each test starts with no stored value, which
    // NoStoredValueReadsAsOn relies on. The logger is removed before the shared root manager is
    // reset.
    void TearDown() override
    {
        QVKRootManager::shared().removeLogger();
        QVKRootManager::resetSharedForTesting();
        SecureSuite().remove(logging::kLoggingSettingsKey);
        drainEvents();
    }

    // A line in the current log file, on disk.
    void writeLine(const char *text)
    {
        kSettingsScreensTestLog.warn("{}", text); // warn: the tests run at that level
        // Flushed so the line is in the file before currentLog() reads it. The file logger must
        // exist here, so writeLine is called only while logging is on.
        QVKRootManager::shared().fileLogger()->flush();
    }
    // Reads only the current file, LogFiles::kFileName in the logs folder; any other file in the
    // folder is not looked at.
    QByteArray currentLog() const { return fileBytes(folder + QLatin1Char('/') + LogFiles::kFileName); }
    // Tells "deleted" apart from "empty": after a confirmed removal the file must be gone, not
    // just truncated.
    bool currentLogExists() const { return QFile::exists(folder + QLatin1Char('/') + LogFiles::kFileName); }
    // The switch as a fresh read of the suite's file finds it.
    static qint64 switchOnDisk()
    {
        // The shared defaults are reset first, so the value comes from the suite's stored file and
        // not from what this process holds in memory. As the tests read it, 0 means on (after
        // cancel or on again) and 1 means off (after choosing Off).
        UserDefaults::resetSharedForTesting();
        return SecureSuite().integer(logging::kLoggingSettingsKey);
    }

    RootManagerLoggingControl control;
    QString folder;
    QList<QUrl> opened;
    // Records each URL and reports success, so openLogFolder's result and the URL it passes can
    // both be checked without opening a file manager.
    LoggingSettings::UrlOpener opener = [this](const QUrl &url) {
        opened << url;
        return true;
    };
};

} // namespace

// Checks each fixed row's keys, scene name and shown texts, then which rows a registry holding
// only the settings screens can open.
TEST(SettingsListTest, FourFixedRowsOpenTheirScenes)
{
    struct Row {
        const char *title;
        const char *description;
        const char *scene;
        const char *titleText;
        const char *descriptionText;
    };
    const Row rows[] = {
        {"com.corvanta.tarnel.callSettings.title", "com.corvanta.tarnel.callSettings.description",
         "QVKCallSettingsViewController", "Call Settings",
         "Ringtone, microphone, speaker, camera, call rate and call waiting"},
        {"com.corvanta.tarnel.loggingSettings.title", "com.corvanta.tarnel.loggingSettings.description",
         "QVKLoggingSettingsViewController", "Logging", "Keep a log file to help solve problems"},
        {"com.corvanta.tarnel.callForwardSettings.title", "com.corvanta.tarnel.callForwardSettings.description",
         "QVKCallForwardingSettingsViewController", "Call Forwarding", "Forward all your calls to another number"},
        {"com.corvanta.tarnel.about.title", "com.corvanta.tarnel.about.description", "QVKAboutViewController", "About",
         "Version and account information"},
    };
    ASSERT_EQ(SettingsList::numberOfRows(), 4);
    // The same height is checked on the real list items in the third test.
    EXPECT_EQ(SettingsList::kRowHeight, 60);
    for (int row = 0; row < 4; ++row) {
        SettingsEntry entry;
        ASSERT_TRUE(SettingsList::entryAt(row, &entry));
        // The entry's value is its row index, so row 1 is SettingsEntry::log, as
        // openRow(int(SettingsEntry::log)) relies on later.
        EXPECT_EQ(int(entry), row);
        EXPECT_EQ(SettingsList::titleKey(entry), rows[row].title);
        EXPECT_EQ(SettingsList::descriptionKey(entry), rows[row].description);
        EXPECT_EQ(SettingsList::sceneIdentifier(entry), rows[row].scene);
        EXPECT_EQ(SettingsList::title(entry), rows[row].titleText);
        EXPECT_EQ(SettingsList::description(entry), rows[row].descriptionText);
    }

    // A local registry with only the settings family registered; the last test registers all three
    // families in the shared registry, and there every row opens.
    ScreenRegistry registry;
    registerSettingsScreens(registry);
    SettingsEntry entry;
    EXPECT_FALSE(SettingsList::entryAt(-1, &entry)); // no selected row
    EXPECT_FALSE(SettingsList::entryAt(4, &entry));  // the empty area below the rows
    // A row outside 0..3, such as -1 for no selection or 4 for the empty area below the rows,
    // opens nothing instead of failing.
    EXPECT_EQ(SettingsList::open(registry, -1), nullptr);
    EXPECT_EQ(SettingsList::open(registry, 4), nullptr);
    // Call settings and forwarding are scenes of other screen families: nothing registered here opens.
    EXPECT_EQ(SettingsList::open(registry, 0), nullptr);
    EXPECT_EQ(SettingsList::open(registry, 2), nullptr);
    // The caller owns the returned page; unique_ptr deletes it at the end of the test.
    std::unique_ptr<QWidget> logging(SettingsList::open(registry, 1));
    EXPECT_TRUE(qobject_cast<QVKLoggingSettingsViewController *>(logging.get()));
    std::unique_ptr<QWidget> about(SettingsList::open(registry, 3));
    EXPECT_TRUE(qobject_cast<QVKAboutViewController *>(about.get()));
    // Opening the screens may create the shared root manager, so it is reset for the tests that
    // follow.
    QVKRootManager::resetSharedForTesting();
}

// Every page opened in the preferences window has one way out, its own Done button: the window's Close button
// hides while a page is open and comes back with the list. The pages' titles share one style.
TEST(SettingsListTest, AnOpenedPageHasOneCloseButtonAndTheSharedTitleStyle)
{
    QVKSettingsWindow window(new QVKSettingsViewController);
    window.show();
    QVKSettingsViewController *list = window.settingsList();
    ASSERT_TRUE(list);
    EXPECT_TRUE(window.closeButton()->isVisible());
    // Row 1, the logging page, is presented over the list inside the window.
    list->openRow(int(SettingsEntry::log));
    auto *logging = qobject_cast<QVKLoggingSettingsViewController *>(list->presentedScreen());
    ASSERT_TRUE(logging);
    EXPECT_FALSE(window.closeButton()->isVisible()) << "the page's Done is the one close button";
    EXPECT_TRUE(logging->dismissButton()->isVisible());
    auto *title = logging->findChild<QLabel *>("pageTitle");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text(), "Logging");
    // A title made by the shared helper with no parent, used only to compare fonts; it is deleted
    // by hand below.
    QLabel *reference = settingsPageTitle("x", nullptr);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->font(), reference->font());
    // The title font must be larger than a plain label's default font, not just bold.
    EXPECT_GT(title->font().pointSizeF(), QLabel().font().pointSizeF());
    delete reference;
    logging->dismissButton()->click();
    // Dismissal finishes asynchronously, so the test waits for the presented screen to clear
    // before checking that the window's Close button is back.
    EXPECT_EVENTUALLY(list->presentedScreen() == nullptr, true);
    EXPECT_TRUE(window.closeButton()->isVisible());
    QVKRootManager::resetSharedForTesting();
}

TEST(SettingsListTest, TheListShowsFourRowsAndPresentsTheAboutScreenWithItsDismissButton)
{
    QVKSettingsViewController list;
    list.resize(600, 400);
    list.show();
    ASSERT_EQ(list.tableView()->count(), 4);
    // Row 1's item: 60 pixels high, with title and description in one text separated by a newline,
    // while screen readers get only the title.
    EXPECT_EQ(list.tableView()->item(1)->sizeHint().height(), 60);
    EXPECT_EQ(list.tableView()->item(1)->text(), "Logging\nKeep a log file to help solve problems");
    EXPECT_EQ(list.tableView()->item(1)->data(Qt::AccessibleTextRole).toString(), "Logging");
    EXPECT_EQ(list.tableView()->accessibleName(), "Settings");
    list.openRow(3);
    auto *about = qobject_cast<QVKAboutViewController *>(list.presentedScreen());
    ASSERT_TRUE(about);
    // isVisibleTo(about) checks the button against its own screen, whether or not the screen is on
    // display yet.
    EXPECT_TRUE(about->dismissButton()->isVisibleTo(about));
    about->dismissButton()->click();
    EXPECT_EVENTUALLY(list.presentedScreen() == nullptr, true);

    // The same scene as a window's content has no one to go back to.
    QVKAboutViewController alone;
    // Built alone, with no list presenting it, the about screen keeps its dismiss button hidden.
    EXPECT_FALSE(alone.dismissButton()->isVisibleTo(&alone));
    QVKRootManager::resetSharedForTesting();
}

TEST_F(LoggingSettingsTest, NoStoredValueReadsAsOn)
{
    // TearDown removed the stored key, so load() finds nothing and must treat logging as on, with
    // the folder button shown.
    LoggingSettings settings(control, opener);
    settings.load();
    EXPECT_EQ(settings.selectedSegment(), LoggingSettings::On);
    EXPECT_TRUE(settings.openLogButtonVisible());
}

TEST_F(LoggingSettingsTest, OffDeletesTheLogsOnlyAfterConfirmationAndPersists)
{
    writeLine("before the switch");
    LoggingSettings settings(control, opener);
    settings.load();
    int asked = 0;
    QObject::connect(&settings, &LoggingSettings::confirmationRequested, [&] { ++asked; });

    // Choosing Off asks exactly once. The stored value and the shown segment change to off at
    // once, but the logger and files stay until the answer.
    settings.selectSegment(LoggingSettings::Off);
    EXPECT_EQ(asked, 1);
    // While the question is open: off shown and stored, nothing deleted yet.
    EXPECT_TRUE(settings.isAwaitingConfirmation());
    EXPECT_EQ(settings.selectedSegment(), LoggingSettings::Off);
    EXPECT_EQ(switchOnDisk(), 1);
    EXPECT_TRUE(currentLog().contains("before the switch"));

    // Confirming removes the root manager's file logger and deletes every file LogFiles lists in
    // the folder, including the current one. The stored 1 stays and the global switch reads off.
    settings.confirmRemoval();
    EXPECT_FALSE(settings.isAwaitingConfirmation());
    EXPECT_FALSE(settings.openLogButtonVisible());
    EXPECT_EQ(QVKRootManager::shared().fileLogger(), nullptr);
    EXPECT_TRUE(LogFiles::logFiles(folder).isEmpty());
    EXPECT_FALSE(currentLogExists());
    EXPECT_EQ(switchOnDisk(), 1);
    EXPECT_FALSE(logging::loggingSwitchOn());

    // The next screen shows what was stored, and there is no folder to open.
    LoggingSettings reopened(control, opener);
    reopened.load();
    EXPECT_EQ(reopened.selectedSegment(), LoggingSettings::Off);
    EXPECT_FALSE(reopened.openLogButtonVisible());
    // With logging off, openLogFolder returns false without calling the opener, so the recorded
    // list stays empty.
    EXPECT_FALSE(reopened.openLogFolder());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(LoggingSettingsTest, CancelRestoresTheSwitchAndKeepsTheLogs)
{
    writeLine("kept line");
    LoggingSettings settings(control, opener);
    settings.load();
    // Choose Off, then cancel while the question is open: the segment goes back to On and 0 is
    // stored again.
    settings.selectSegment(LoggingSettings::Off);
    settings.cancelRemoval();
    EXPECT_EQ(settings.selectedSegment(), LoggingSettings::On);
    EXPECT_TRUE(settings.openLogButtonVisible());
    EXPECT_EQ(switchOnDisk(), 0);
    EXPECT_TRUE(logging::loggingSwitchOn());
    // The same logger keeps writing the same file, so the line from before the question and the
    // one after cancel are both in it.
    ASSERT_TRUE(QVKRootManager::shared().fileLogger());
    writeLine("after cancel");
    EXPECT_TRUE(currentLog().contains("kept line"));
    EXPECT_TRUE(currentLog().contains("after cancel"));
    // A late second answer changes nothing.
    settings.confirmRemoval();
    EXPECT_TRUE(QVKRootManager::shared().fileLogger());
}

TEST_F(LoggingSettingsTest, ChoosingTheCurrentSegmentAgainChangesNothing)
{
    writeLine("first line");
    // The view controller wraps a LoggingSettings object, reachable through settings(); its
    // buttons drive the same selectSegment path.
    QVKLoggingSettingsViewController screen(control, opener);
    screen.show();
    int asked = 0;
    QObject::connect(&screen.settings(), &LoggingSettings::confirmationRequested, [&] { ++asked; });

    // On, chosen again: the same file goes on, nothing asked.
    screen.onButton()->click();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(switchOnDisk(), 0);
    writeLine("second line");
    EXPECT_TRUE(currentLog().contains("first line"));

    // Off, confirmed.
    screen.offButton()->click();
    ASSERT_TRUE(screen.confirmation());
    // The first button is Delete, as the button order checked in a later test shows.
    screen.confirmation()->buttons().first()->click();
    ASSERT_EVENTUALLY(QVKRootManager::shared().fileLogger() == nullptr, true);
    EXPECT_EQ(asked, 1);

    // Off, chosen again: no second question, so no answer that could store "on" without a logger.
    screen.offButton()->click();
    drainEvents();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(screen.confirmation(), nullptr);
    EXPECT_TRUE(screen.offButton()->isChecked());
    EXPECT_FALSE(screen.openLogButton()->isVisibleTo(&screen));
    EXPECT_EQ(switchOnDisk(), 1);
    EXPECT_EQ(QVKRootManager::shared().fileLogger(), nullptr);
    EXPECT_FALSE(screen.settings().isAwaitingConfirmation());
    // A cancel arriving now has nothing to put back.
    screen.settings().cancelRemoval();
    EXPECT_EQ(switchOnDisk(), 1);
    EXPECT_EQ(screen.settings().selectedSegment(), LoggingSettings::Off);
}

TEST_F(LoggingSettingsTest, OnAgainStartsAFreshFileAndTheFolderOpens)
{
    writeLine("old session line");
    LoggingSettings settings(control, opener);
    settings.load();
    settings.selectSegment(LoggingSettings::Off);
    settings.confirmRemoval();
    ASSERT_FALSE(currentLogExists());

    // Switching on needs no confirmation: it stores 0 and creates a new file logger. The old file
    // was deleted, so the new file holds only the new line.
    settings.selectSegment(LoggingSettings::On);
    EXPECT_EQ(settings.selectedSegment(), LoggingSettings::On);
    EXPECT_TRUE(settings.openLogButtonVisible());
    EXPECT_EQ(switchOnDisk(), 0);
    ASSERT_TRUE(QVKRootManager::shared().fileLogger());
    writeLine("new session line");
    EXPECT_TRUE(currentLog().contains("new session line"));
    EXPECT_FALSE(currentLog().contains("old session line"));

    // The opener receives the logs folder as a local-file URL, and its true becomes
    // openLogFolder's result.
    EXPECT_TRUE(settings.openLogFolder());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl::fromLocalFile(folder));
}

TEST_F(LoggingSettingsTest, OpenLogFolderWithNothingToOpenItSaysSo)
{
    // An opener that records the URL but reports failure, as when nothing on the system can open a
    // folder.
    LoggingSettings::UrlOpener refusing = [this](const QUrl &url) {
        opened << url;
        return false;
    };
    QVKLoggingSettingsViewController screen(control, refusing);
    screen.show();
    ASSERT_TRUE(screen.openLogButton()->isVisible());
    screen.openLogButton()->click();
    ASSERT_EQ(opened.size(), 1);
    // The failure shows as exactly one message box parented to the screen; it is closed afterwards
    // so it outlives nothing.
    const auto boxes = screen.findChildren<QMessageBox *>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes.front()->text(),
              "No application on this computer opens folders.");
    boxes.front()->close();
}

TEST_F(LoggingSettingsTest, TheScreenAsksAndAnyAnswerButDeleteKeepsLoggingOn)
{
    QVKLoggingSettingsViewController screen(control, opener);
    screen.show();
    EXPECT_TRUE(screen.onButton()->isChecked());
    EXPECT_TRUE(screen.openLogButton()->isVisibleTo(&screen));

    screen.offButton()->click();
    ASSERT_TRUE(screen.confirmation());
    EXPECT_TRUE(screen.offButton()->isChecked());
    EXPECT_EQ(screen.confirmation()->text(), "Do you want to remove all existing logs?");
    QStringList answers;
    for (QAbstractButton *button : screen.confirmation()->buttons())
        answers << button->text();
    EXPECT_EQ(answers, QStringList({"Delete", "Cancel"}));
    EXPECT_EQ(screen.openLogButton()->text(), "Open &Log Folder");
    // reject() takes the same path as Cancel: On is checked again, 0 is stored, and the logger
    // stays.
    screen.confirmation()->reject(); // Escape, or the window closing
    EXPECT_EVENTUALLY(screen.onButton()->isChecked(), true);
    EXPECT_TRUE(screen.openLogButton()->isVisibleTo(&screen));
    EXPECT_EQ(switchOnDisk(), 0);
    EXPECT_TRUE(QVKRootManager::shared().fileLogger());

    screen.offButton()->click();
    // A second Off click asks again; the test waits until the new question box exists before
    // answering Delete.
    ASSERT_EVENTUALLY(screen.confirmation() != nullptr, true);
    screen.confirmation()->buttons().first()->click(); // the first button deletes
    EXPECT_EVENTUALLY(QVKRootManager::shared().fileLogger() == nullptr, true);
    EXPECT_TRUE(screen.offButton()->isChecked());
    EXPECT_FALSE(screen.openLogButton()->isVisibleTo(&screen));
}

TEST(AboutTextsTest, VersionAndLoginInformation)
{
    const QString version = "Version";
    const QString server = "Server";
    const QString user = "User";
    const QString none = "Not signed in.";
    // Builds a profile; with no port given, the HTTP port is left unset.
    auto profile = [](bool signedIn, const QString &host, const QString &extension,
                      std::optional<int> port = std::nullopt) {
        auto p = std::make_shared<QVXUserProfile>();
        p->setIsSignedIn(signedIn);
        p->setServer(host);
        p->setExtension(extension);
        p->setHttpPort(port);
        return p;
    };
    struct Case {
        const char *name;
        QString shortVersion, build;
        std::shared_ptr<QVXUserProfile> profile;
        QString expectedVersion, expectedLogin;
    };
    // Version text is "Version", the short version, two spaces, and the build in brackets, e.g.
    // "Version 2.4.1  (318)". If either part is empty, the version text is empty. Port 8444 is
    // appended to the server, while 443 or no port leaves the host alone. No profile or signed out
    // gives "Not signed in.", and empty fields still give both lines.
    const std::vector<Case> cases{
        {"signed in", "2.4.1", "318", profile(true, "pbx.example.com", "201"), version + " 2.4.1  (318)",
         server + ": pbx.example.com\n" + user + ": 201"},
        {"on another port", "2.4.1", "318", profile(true, "pbx.example.com", "201", 8444),
         version + " 2.4.1  (318)", server + ": pbx.example.com:8444\n" + user + ": 201"},
        {"on the HTTPS port", "2.4.1", "318", profile(true, "pbx.example.com", "201", 443),
         version + " 2.4.1  (318)", server + ": pbx.example.com\n" + user + ": 201"},
        {"no profile", "2.4.1", "318", nullptr, version + " 2.4.1  (318)", none},
        {"signed out", "2.4.1", "318", profile(false, "pbx.example.com", "201"), version + " 2.4.1  (318)", none},
        {"empty fields", "1.0", "1", profile(true, "", ""), version + " 1.0  (1)", server + ": \n" + user + ": "},
        {"no build version", "1.0", "", nullptr, "", none},
        {"no short version", "", "7", nullptr, "", none},
    };
    for (const Case &c : cases) {
        const AboutTexts texts = aboutTexts(c.shortVersion, c.build, c.profile);
        EXPECT_EQ(texts.version, c.expectedVersion) << c.name;
        EXPECT_EQ(texts.loginInfo, c.expectedLogin) << c.name;
        EXPECT_EQ(texts.description,
                  "Tarnel is the desktop client of the Zelvo business phone platform: calls, meet-me conferences, "
                  "chat, the company phonebook and voicemail.")
            << c.name;
    }

    // A missing version leaves the label as it was built.
    QVKAboutViewController screen;
    const QString built = screen.versionLabel()->text();
    // With both version parts empty the version text is empty, and the label keeps the text it was
    // built with; the login line still switches to the signed-out text.
    screen.reload(QString(), QString(), nullptr);
    EXPECT_EQ(screen.versionLabel()->text(), built);
    EXPECT_EQ(screen.loginInfoLabel()->text(), none);
    QVKRootManager::resetSharedForTesting();
}

TEST(AboutTextsTest, TheScreenShowsTheShortVersionAndTheBuildNumber)
{
    // The build number is a number of its own (the checkout's commit count, or one the build set), not the
    // short version a second time.
    const QString build = app::buildVersionString();
    // Only digits with optional dot-separated groups are accepted as a build number, e.g. "318" or
    // "12.3", never an empty string.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+(\\.[0-9]+)*$")).match(build).hasMatch())
        << build.toStdString();
    EXPECT_NE(build, app::shortVersionString());
    QVKAboutViewController screen;
    EXPECT_EQ(screen.versionLabel()->text(), "Version " + app::shortVersionString() + "  (" + build + ")");
    QVKRootManager::resetSharedForTesting();
}

// A build number set in place of the configured one (the screens' pictures set one that stays the same) is the
// one the about screen shows; an empty one gives the configured one back.
TEST(AboutTextsTest, ASetBuildNumberReplacesTheConfiguredOne)
{
    const QString configured = app::buildVersionString();
    // The set value replaces the configured one everywhere buildVersionString is read, including a
    // newly built about screen.
    app::setBuildVersionString(QStringLiteral("1000"));
    EXPECT_EQ(app::buildVersionString(), "1000");
    {
        // Scoped so that the screen is destroyed before the build number is restored.
        QVKAboutViewController screen;
        EXPECT_EQ(screen.versionLabel()->text(), "Version " + app::shortVersionString() + "  (1000)");
    }
    // An empty string clears the override, and the configured value comes back.
    app::setBuildVersionString(QString());
    EXPECT_EQ(app::buildVersionString(), configured);
    QVKRootManager::resetSharedForTesting();
}

// Every page of the preferences starts with a title in the shared style, and their titles line up: the
// forwarding page sat further in than the others, and About had none.
TEST(SettingsListTest, EveryPageHasATitleAndTheTitlesLineUp)
{
    // The shared registry with all three families registered, so each of the four rows opens a
    // page.
    ScreenRegistry &registry = ScreenRegistry::shared();
    registerSettingsScreens(registry);
    registerCallForwardingScreens(registry);
    registerCallSettingsScreens(registry);
    QList<int> lefts;
    for (int row = 0; row < SettingsList::numberOfRows(); ++row) {
        SCOPED_TRACE(row);
        std::unique_ptr<QWidget> page(SettingsList::open(registry, row));
        ASSERT_TRUE(page);
        // Every page gets the settings window's default size and is shown and exposed before
        // measuring, so the titles are compared after layout.
        page->resize(QVKSettingsWindow::kDefaultSize);
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get(), tarnel::test::kStateWaitMs));
        auto *title = page->findChild<QLabel *>("pageTitle");
        ASSERT_TRUE(title);
        SettingsEntry entry;
        ASSERT_TRUE(SettingsList::entryAt(row, &entry));
        EXPECT_EQ(title->text(), SettingsList::title(entry));
        // The title's left edge in page coordinates; every page must match the first page's value.
        lefts << title->mapTo(page.get(), QPoint(0, 0)).x();
    }
    for (int left : lefts)
        EXPECT_EQ(left, lefts.first()) << "lefts " << lefts.size();
    QVKRootManager::resetSharedForTesting();
}

// With nothing to open the folder, the message gives the folder's path, as text that can be selected and
// copied.
TEST_F(LoggingSettingsTest, OpenLogFolderWithNothingToOpenItGivesThePath)
{
    // An opener that always fails, so the box with the folder's path appears.
    LoggingSettings::UrlOpener refusing = [](const QUrl &) { return false; };
    QVKLoggingSettingsViewController screen(control, refusing);
    screen.show();
    screen.openLogButton()->click();
    const auto boxes = screen.findChildren<QMessageBox *>();
    ASSERT_EQ(boxes.size(), 1);
    // The path is given with the platform's native separators, so on Windows it shows backslashes.
    const QString where = "The log files are in " + QDir::toNativeSeparators(folder);
    EXPECT_EQ(boxes.front()->informativeText(), where);
    QLabel *path = nullptr;
    // The path label is found among the box's own labels by its exact text.
    for (QLabel *label : boxes.front()->findChildren<QLabel *>())
        if (label->text() == where)
            path = label;
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    // Plain text, so characters in a path are never taken as markup, and the path can be selected
    // with mouse or keyboard to copy it.
    EXPECT_EQ(path->textFormat(), Qt::PlainText);
    boxes.front()->close();
}
