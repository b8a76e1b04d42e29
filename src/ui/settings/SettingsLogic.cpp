/*
 * Holds the widget-free rules of the settings screens: the settings list's fixed rows, the logging
 * switch with its confirmation step, and the about screen's texts. SettingsList maps a row to an
 * entry, and an entry to its localisation keys and scene name, through one static table; open()
 * asks the screen registry for that scene. LoggingSettings keeps the switch state, writes it to
 * the secure suite on every change and drives a LoggingControl. RootManagerLoggingControl reaches
 * the real loggers through callbacks taken from the session services. aboutTexts composes the
 * version line and the sign-in details.
 */
#include "ui/settings/SettingsLogic.h"

#include "account/QVXUserProfile.h"
#include "foundation/LogFiles.h"
#include "foundation/LogSetup.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/ScreenServices.h"

#include <QDesktopServices>
#include <QDir>

namespace tarnel {

namespace {

// One list row: its title key, its description key and the registry scene a click opens.
struct SettingsRow {
    const char *title;
    const char *description;
    const char *scene;
};

// Indexed by SettingsEntry's integer value, so the rows must stay in the enum's order (call 0, log
// 1, callForward 2, about 3), which is also the order the list shows.
const SettingsRow kSettingsRows[SettingsList::kRowCount] = {
    {"com.corvanta.tarnel.callSettings.title", "com.corvanta.tarnel.callSettings.description",
     "QVKCallSettingsViewController"},
    {"com.corvanta.tarnel.loggingSettings.title", "com.corvanta.tarnel.loggingSettings.description",
     "QVKLoggingSettingsViewController"},
    {"com.corvanta.tarnel.callForwardSettings.title", "com.corvanta.tarnel.callForwardSettings.description",
     "QVKCallForwardingSettingsViewController"},
    {"com.corvanta.tarnel.about.title", "com.corvanta.tarnel.about.description", "QVKAboutViewController"},
};

// No bounds check here; the entry must be a valid enumerator, as entryAt guarantees for rows.
const SettingsRow &settingsRow(SettingsEntry entry) { return kSettingsRows[static_cast<int>(entry)]; }

} // namespace

// Row 3 yields about; row 4 or -1 (a click below the rows) returns false and leaves *entry
// untouched.
bool SettingsList::entryAt(int row, SettingsEntry *entry)
{
    if (row < 0 || row >= kRowCount)
        return false;
    *entry = static_cast<SettingsEntry>(row);
    return true;
}

QString SettingsList::titleKey(SettingsEntry entry) { return QString::fromLatin1(settingsRow(entry).title); }
QString SettingsList::descriptionKey(SettingsEntry entry)
{
    return QString::fromLatin1(settingsRow(entry).description);
}
QString SettingsList::sceneIdentifier(SettingsEntry entry) { return QString::fromLatin1(settingsRow(entry).scene); }
QString SettingsList::title(SettingsEntry entry) { return localizedString(titleKey(entry)); }
QString SettingsList::description(SettingsEntry entry) { return localizedString(descriptionKey(entry)); }

QWidget *SettingsList::open(const ScreenRegistry &registry, int row, QWidget *parent)
{
    SettingsEntry entry;
    // has() is checked first, so a row whose scene was never registered returns null.
    if (!entryAt(row, &entry) || !registry.has(kStoryboard, sceneIdentifier(entry)))
        return nullptr;
    return registry.instantiate(kStoryboard, sceneIdentifier(entry), parent);
}

// ---- logging ----------------------------------------------------------------------------------------------

void RootManagerLoggingControl::setServices(const SessionServices &services)
{
    // Any of these callbacks may be empty; the wrappers below then do nothing or report no folder.
    m_setUpLogger = services.setUpLogger;
    m_removeLogger = services.removeLogger;
    m_logsFolder = services.logsFolder;
}

void RootManagerLoggingControl::setUpLogger()
{
    if (m_setUpLogger)
        m_setUpLogger();
}

void RootManagerLoggingControl::removeLogger()
{
    if (m_removeLogger)
        m_removeLogger();
}

// Without a callback the folder is empty, which openLogFolder and logsFolderText treat as no file
// logger installed.
QString RootManagerLoggingControl::logsFolder() const { return m_logsFolder ? m_logsFolder() : QString(); }

LoggingSettings::LoggingSettings(LoggingControl &control, UrlOpener openUrl, QObject *parent)
    : QObject(parent), m_control(control), m_openUrl(std::move(openUrl))
{
    if (!m_openUrl)
        m_openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
}

// Maps the stored switch to On (0) or Off (1).
int LoggingSettings::storedSwitch() { return logging::loggingSwitchOn() ? On : Off; }

void LoggingSettings::load()
{
    m_segment = storedSwitch();
    // Reloading drops any question left open, so a later answer to it is ignored.
    m_awaitingConfirmation = false;
    emit changed();
}

void LoggingSettings::store(int value)
{
    // Each store is flushed at once, so another screen or a restart reads the new value.
    SecureSuite().setInteger(logging::kLoggingSettingsKey, value);
    SecureSuite().flush();
}

void LoggingSettings::selectSegment(int segment)
{
    // Picking what is already chosen is no change: asking again could only end in a state nobody chose.
    if (segment == m_segment && !m_awaitingConfirmation)
        return;
    // Choosing On while the question is open also clears it, so the question's later answer finds
    // nothing awaiting and does nothing.
    if (segment == On) {
        m_awaitingConfirmation = false;
        m_control.setUpLogger();
        m_segment = On;
        store(On);
        emit changed();
    } else if (segment == Off) {
        // The switch reads off while the question is open, so a screen opened meanwhile agrees with this one.
        m_previousSegment = m_segment;
        // From On to Off: m_previousSegment becomes On and 1 is stored before the user answers;
        // cancelling then stores 0 again.
        m_segment = Off;
        m_awaitingConfirmation = true;
        store(Off);
        emit changed();
        emit confirmationRequested();
    }
}

void LoggingSettings::confirmRemoval()
{
    // An answer without an open question, such as one arriving after On was chosen again, changes
    // nothing.
    if (!m_awaitingConfirmation)
        return;
    m_awaitingConfirmation = false;
    // Confirming keeps the switch Off with 1 stored and only removes the loggers.
    m_control.removeLogger();
    emit changed();
}

void LoggingSettings::cancelRemoval()
{
    if (!m_awaitingConfirmation)
        return;
    m_awaitingConfirmation = false;
    // Undoes the store(Off) made when the question opened.
    m_segment = m_previousSegment;
    store(m_segment);
    emit changed();
}

bool LoggingSettings::openLogFolder()
{
    const QString folder = m_control.logsFolder();
    // With no folder the opener is never called, and the caller can show the folder-less message.
    if (folder.isEmpty())
        return false;
    return m_openUrl(QUrl::fromLocalFile(folder));
}

QString LoggingSettings::logsFolderText() const
{
    const QString folder = m_control.logsFolder();
    if (folder.isEmpty())
        return QString();
    // The path is shown with the platform's separators, so it can be pasted as it is.
    return localizedString(QStringLiteral("com.corvanta.tarnel.loggingSettings.openLogFolder.failed.path"))
        .arg(QDir::toNativeSeparators(folder));
}

QString LoggingSettings::confirmationMessage() { return QStringLiteral("Do you want to remove all existing logs?"); }
QString LoggingSettings::confirmButtonTitle()
{
    return localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.deleteContact.delete"));
}
QString LoggingSettings::cancelButtonTitle()
{
    return localizedString(QStringLiteral("com.corvanta.tarnel.phonebook.deleteContact.cancel"));
}
QString LoggingSettings::openLogFolderTitle()
{
    return localizedString(QStringLiteral("com.corvanta.tarnel.loggingSettings.openLogFolder"));
}

// ---- about -------------------------------------------------------------------------------------------------

AboutTexts aboutTexts(const QString &shortVersion, const QString &buildVersion,
                      const std::shared_ptr<const QVXUserProfile> &profile)
{
    AboutTexts texts;
    // With "1.2" and "345" this gives the localised word for version, then "1.2  (345)"; if either
    // is empty, version stays empty.
    if (!shortVersion.isEmpty() && !buildVersion.isEmpty())
        texts.version = localizedString(QStringLiteral("com.corvanta.tarnel.about.version")) + QLatin1Char(' ')
            + shortVersion + QStringLiteral("  (") + buildVersion + QLatin1Char(')');
    texts.description = localizedString(QStringLiteral("com.corvanta.tarnel.about.aboutTarnelDescription"));
    if (profile && profile->isSignedIn()) {
        // The server as the user named it at sign-in: with its port unless that is the HTTPS one, so a site on
        // another port is not mistaken for the one on the host's standard port.
        QString server = profile->server();
        // Server "host" with port 8080 becomes "host:8080"; with port 443 or no port the name
        // stays as it is.
        if (const std::optional<int> port = profile->httpPort(); port && *port != 443)
            server += QLatin1Char(':') + QString::number(*port);
        // Two lines: the server, then the user's extension, each after its localised label.
        texts.loginInfo = localizedString(QStringLiteral("com.corvanta.tarnel.about.server")) + QStringLiteral(": ")
            + server + QLatin1Char('\n') + localizedString(QStringLiteral("com.corvanta.tarnel.about.user"))
            + QStringLiteral(": ") + profile->extension();
    }
    else
        texts.loginInfo = localizedString(QStringLiteral("com.corvanta.tarnel.about.noLoginInformation"));
    return texts;
}

} // namespace tarnel
