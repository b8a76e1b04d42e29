#pragma once

#include "ui/common/ScreenServices.h"
#include "ui/settings/SettingsLogic.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QButtonGroup;
class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;
class QRadioButton;

namespace tarnel {

class QVKPresentAnimator;

// The title line every settings page starts with, in the one style they share (bold, a fifth larger).
QLabel *settingsPageTitle(const QString &text, QWidget *parent);

// The settings list. Enter or a click opens the row's screen over the list; that screen's dismiss button
// fades it out again.
class QVKSettingsViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKSettingsViewController(QWidget *parent = nullptr);
    // Kept for the screens the list opens.
    void receiveServices(const SessionServices &services) override { m_services = services; }

    QListWidget *tableView() const { return m_table; }
    // The screen opened over the list, while it is there.
    QWidget *presentedScreen() const { return m_presented; }
    // Opens the screen of a row (nothing for a row outside the list or a scene nobody registered).
    void openRow(int row);
    // Fades the opened screen out, back to the list; false when no screen is open.
    bool dismissPresentedScreen();
    // Leaving the opened screen some other way than its own button (Escape, the window's close keys or its
    // close): runs `leave` once the screen lets it go, at once or after the question it asks about what the
    // user typed (the forwarding page's number). Without an opened screen, at once.
    void leavePresentedScreen(std::function<void()> leave);
    // An app-wide exit (quit, sign-out): asks once about what the opened screen holds (the forwarding page's
    // typed number) and answers whether the exit goes on; at once (true) without one.
    void askToEnd(std::function<void(bool proceed)> answer);
    // The session ended: the opened screen drops what it holds, unasked and without sending it.
    void endSession();

signals:
    // A screen was opened over the list (`screen`), or the list is back (null).
    void presentedScreenChanged(QWidget *screen);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QListWidget *m_table = nullptr;
    SessionServices m_services;
    QPointer<QWidget> m_presented;
    QPointer<QVKPresentAnimator> m_animator;
    bool m_dismissing = false;
};

// The window the preferences item opens: the settings list above a Close button (the about item's window is
// one too, around the about screen). While an entry is open its own Done button is the page's one way out
// (back to the list), and the window's Close button hides. Escape goes back from an
// opened entry to the list, and from the list closes the window; the desktop's close keys (Ctrl+W) and the
// button close it at once.
class QVKSettingsWindow : public QDialog
{
    Q_OBJECT
public:
    static inline const QSize kDefaultSize{560, 400};
    static inline const QSize kMinimumSize{460, 340};

    // Takes `content` (the settings list, or another screen of these, such as the about screen) as its own;
    // the title is the preferences title unless one is given.
    explicit QVKSettingsWindow(QWidget *content, QWidget *parent = nullptr, const QString &title = QString());

    QWidget *content() const { return m_content; }
    QVKSettingsViewController *settingsList() const;
    QPushButton *closeButton() const { return m_close; }

public slots:
    void reject() override;
    // The close keys and the Close button: the window goes, once an opened page lets it go.
    void closeWindow();

public:
    // An app-wide exit (quit, sign-out): the window asks once about what its opened page holds and answers
    // whether the exit goes on (it stays open either way; the exit decides).
    void askToEnd(std::function<void(bool proceed)> answer);
    // The session ended: the opened page drops what it holds without asking or sending, and the window goes.
    void endSession();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_closing = false;
    QWidget *m_content = nullptr;
    QPushButton *m_close = nullptr;
};

// Logging on or off, and the button that shows the logs folder.
class QVKLoggingSettingsViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    // Over the program's loggers once the session's services are handed over.
    explicit QVKLoggingSettingsViewController(QWidget *parent = nullptr);
    // Tests hand over their own control; the screen does not own it.
    QVKLoggingSettingsViewController(LoggingControl &control, LoggingSettings::UrlOpener openUrl,
                                     QWidget *parent = nullptr);

    LoggingSettings &settings() { return *m_settings; }
    QRadioButton *onButton() const { return m_on; }
    QRadioButton *offButton() const { return m_off; }
    QPushButton *openLogButton() const { return m_openLog; }
    QPushButton *dismissButton() const { return m_dismiss; }
    // The question about deleting the logs, while it is open.
    QMessageBox *confirmation() const { return m_question; }
    void receiveServices(const SessionServices &services) override;

signals:
    void dismissRequested();

private:
    void build();
    void render();
    void ask();

    std::unique_ptr<RootManagerLoggingControl> m_ownControl;
    LoggingSettings *m_settings = nullptr;
    QRadioButton *m_on = nullptr;
    QRadioButton *m_off = nullptr;
    QButtonGroup *m_group = nullptr;
    QPushButton *m_openLog = nullptr;
    QPushButton *m_dismiss = nullptr;
    QPointer<QMessageBox> m_question;
};

// The version, the description and who is signed in where.
class QVKAboutViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    // Naming nobody until the session's services are handed over.
    explicit QVKAboutViewController(QWidget *parent = nullptr);
    // Shows who is signed in where.
    void receiveServices(const SessionServices &services) override;

    // Whether another screen presented this one: only then the dismiss button shows.
    void setPresented(bool presented);
    // Reads the version and the signed-in record again (the screen does so when it is made and when it
    // receives the services).
    void reload(const QString &shortVersion, const QString &buildVersion,
                const std::shared_ptr<const QVXUserProfile> &profile);

    QLabel *versionLabel() const { return m_version; }
    QLabel *loginInfoLabel() const { return m_loginInfo; }
    QPushButton *dismissButton() const { return m_dismiss; }

signals:
    void dismissRequested();

private:
    QLabel *m_version = nullptr;
    QLabel *m_description = nullptr;
    QLabel *m_loginInfo = nullptr;
    QPushButton *m_dismiss = nullptr;
};

} // namespace tarnel
