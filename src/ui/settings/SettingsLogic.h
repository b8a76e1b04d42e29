#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace tarnel {

class QVXUserProfile;
class ScreenRegistry;
struct SessionServices;

// The entries of the settings list, in the order the list shows them.
enum class SettingsEntry { call = 0, log = 1, callForward = 2, about = 3 };

// The settings list: four fixed rows of 60 points whatever the user may do, each a title and a description
// by localisation key, and the scene a click opens over the list.
class SettingsList
{
public:
    static constexpr int kRowCount = 4;
    static constexpr int kRowHeight = 60;
    static inline const QString kStoryboard = QStringLiteral("QVKSettingsStoryboard");

    static int numberOfRows() { return kRowCount; }
    // The entry of a row; false for a row outside the list (the empty area below the rows).
    static bool entryAt(int row, SettingsEntry *entry);
    static QString titleKey(SettingsEntry entry);
    static QString descriptionKey(SettingsEntry entry);
    static QString sceneIdentifier(SettingsEntry entry);
    // The localised texts of a row.
    static QString title(SettingsEntry entry);
    static QString description(SettingsEntry entry);
    // A fresh screen for the clicked row from the registry; null for no row or a scene nobody registered.
    static QWidget *open(const ScreenRegistry &registry, int row, QWidget *parent = nullptr);
};

// What the logging screen turns on and off: the root manager's loggers and the folder they write to.
class LoggingControl
{
public:
    virtual ~LoggingControl() = default;
    virtual void setUpLogger() = 0;
    // Removes the loggers and deletes the existing log files.
    virtual void removeLogger() = 0;
    // The folder of the installed file logger; empty while none is installed.
    virtual QString logsFolder() const = 0;
};

// The running program's loggers, as the session's services reach them (none until they are handed over).
class RootManagerLoggingControl : public LoggingControl
{
public:
    RootManagerLoggingControl() = default;
    explicit RootManagerLoggingControl(const SessionServices &services) { setServices(services); }
    void setServices(const SessionServices &services);
    void setUpLogger() override;
    void removeLogger() override;
    QString logsFolder() const override;

private:
    std::function<void()> m_setUpLogger;
    std::function<void()> m_removeLogger;
    std::function<QString()> m_logsFolder;
};

// The logging screen's state: the switch as stored ("QVKLoggingSettingsKey" in the secure suite, 0 on, 1 off,
// none reads as on), whether the button that opens the logs folder shows, and the confirmation that turning
// logging off asks for. Turning it off stores 1 at once, while the question is still open; the answer then
// deletes the logs (confirm) or puts the switch back on (cancel, or the question closed any other way).
class LoggingSettings : public QObject
{
    Q_OBJECT
public:
    enum Segment { On = 0, Off = 1 };
    using UrlOpener = std::function<bool(const QUrl &)>;

    // `openUrl`: how a folder is shown in the desktop's file manager (QDesktopServices::openUrl by default).
    explicit LoggingSettings(LoggingControl &control, UrlOpener openUrl = {}, QObject *parent = nullptr);

    // Reads the stored switch.
    void load();
    int selectedSegment() const { return m_segment; }
    bool openLogButtonVisible() const { return m_segment == On; }
    bool isAwaitingConfirmation() const { return m_awaitingConfirmation; }

    // The user picked a segment; the one already chosen changes nothing.
    void selectSegment(int segment);
    // The answers to the question turning logging off asks.
    void confirmRemoval();
    void cancelRemoval();

    // Shows the logs folder in the file manager; false (and nothing shown) while no file logger is installed.
    bool openLogFolder();
    // Where the logs are, for when nothing opens the folder: the folder's path in a sentence (empty while no
    // file logger is installed).
    QString logsFolderText() const;

    static int storedSwitch();

    // The texts of the question (by key, looked up).
    static QString confirmationMessage();
    static QString confirmButtonTitle();
    static QString cancelButtonTitle();
    static QString openLogFolderTitle();

signals:
    void changed();
    // The screen should ask the user; answer with confirmRemoval() or cancelRemoval().
    void confirmationRequested();

private:
    void store(int value);

    LoggingControl &m_control;
    UrlOpener m_openUrl;
    int m_segment = On;
    // What the question about deleting the logs puts back when it is cancelled.
    int m_previousSegment = On;
    bool m_awaitingConfirmation = false;
};

// The about screen's texts.
struct AboutTexts {
    // Empty when either version is unknown: the label then keeps the text it was built with.
    QString version;
    QString description;
    QString loginInfo;
};

// `shortVersion` and `buildVersion` as the program knows them (either empty: no version line); `profile`: the
// root manager's record, which only counts when it is signed in.
AboutTexts aboutTexts(const QString &shortVersion, const QString &buildVersion,
                      const std::shared_ptr<const QVXUserProfile> &profile);

// The settings, logging and about scenes of "QVKSettingsStoryboard".
void registerSettingsScreens(ScreenRegistry &registry);

} // namespace tarnel
