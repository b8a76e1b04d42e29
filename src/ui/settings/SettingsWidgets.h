#pragma once

#include "ui/settings/SettingsLogic.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QButtonGroup;
class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;
class QRadioButton;

namespace tarnel {

class QVKPresentAnimator;

// The settings list. Enter or a click opens the row's screen over the list; that screen's dismiss button
// fades it out again.
class QVKSettingsViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKSettingsViewController(QWidget *parent = nullptr);

    QListWidget *tableView() const { return m_table; }
    // The screen opened over the list, while it is there.
    QWidget *presentedScreen() const { return m_presented; }
    // Opens the screen of a row (nothing for a row outside the list or a scene nobody registered).
    void openRow(int row);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QListWidget *m_table = nullptr;
    QPointer<QWidget> m_presented;
    QPointer<QVKPresentAnimator> m_animator;
};

// Logging on or off, and the button that shows the logs folder.
class QVKLoggingSettingsViewController : public QWidget
{
    Q_OBJECT
public:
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

signals:
    void dismissRequested();

private:
    void build();
    void render();
    void ask();

    std::unique_ptr<LoggingControl> m_ownControl;
    LoggingSettings *m_settings = nullptr;
    QRadioButton *m_on = nullptr;
    QRadioButton *m_off = nullptr;
    QButtonGroup *m_group = nullptr;
    QPushButton *m_openLog = nullptr;
    QPushButton *m_dismiss = nullptr;
    QPointer<QMessageBox> m_question;
};

// The version, the description and who is signed in where.
class QVKAboutViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKAboutViewController(QWidget *parent = nullptr);

    // Whether another screen presented this one: only then the dismiss button shows.
    void setPresented(bool presented);
    // Reads the version and the signed-in record again (the screen does so once, when it is made).
    void reload(const QString &shortVersion, const QString &buildVersion,
                const std::shared_ptr<const QVXUserProfile> &profile);

    QLabel *versionLabel() const { return m_version; }
    QLabel *loginInfoLabel() const { return m_loginInfo; }
    QLabel *aboutDescription() const { return m_description; }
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
