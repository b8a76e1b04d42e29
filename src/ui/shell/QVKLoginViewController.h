#pragma once

#include "ui/common/ScreenServices.h"
#include "ui/shell/LoginForm.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace tarnel {

class QVKThemeBackgroundBox;

// The sign-in screen: shows a LoginForm and hands it what the user does. The questions and the failure are
// window-modal message boxes whose first button confirms.
class QVKLoginViewController : public QWidget, public URLActionHandling
{
    Q_OBJECT

public:
    explicit QVKLoginViewController(QWidget *parent = nullptr);
    ~QVKLoginViewController() override;

    LoginForm &form() { return m_form; }
    void setDelegate(QVKLoginViewControllerDelegate *delegate) { m_form.setDelegate(delegate); }
    // Carries out a login action at the head of the queue; also done each time the screen appears.
    void handleURLActions() override { m_form.handleURLActions(); }
    void updateProfileOption() { m_form.updateProfileOption(); }

    // The controls, for the window code and tests.
    QLineEdit *serverInputField() const { return m_server; }
    QLineEdit *extensionInputField() const { return m_extension; }
    QLineEdit *passwordInputField() const { return m_password; }
    QCheckBox *saveProfileButton() const { return m_saveProfile; }
    QCheckBox *savePasswordButton() const { return m_savePassword; }
    QComboBox *profilePopupButton() const { return m_popup; }
    QPushButton *signInButton() const { return m_signIn; }
    QPushButton *profileButton() const { return m_profile; }
    QProgressBar *progressIndicator() const { return m_progress; }
    QWidget *loadingScreen() const { return m_loading; }
    // The question or failure box on show, if any.
    QMessageBox *openAlert() const { return m_alert; }

public slots:
    void profileButtonDidClick();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void render();
    void setThemedIcons();
    void askQuestion(LoginForm::Question question);
    void showLoginFailedAlert(const QString &message);

    LoginForm m_form;
    bool m_rendering = false;
    QLineEdit *m_server;
    QLineEdit *m_extension;
    QLineEdit *m_password;
    QCheckBox *m_saveProfile;
    QCheckBox *m_savePassword;
    QComboBox *m_popup;
    QPushButton *m_signIn;
    QPushButton *m_profile;
    QProgressBar *m_progress;
    QWidget *m_loading;
    QMessageBox *m_alert = nullptr;
    bool m_themedIconsAsked = false;
};

} // namespace tarnel
