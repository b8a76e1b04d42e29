#pragma once

#include "account/QVProfileManager.h"
#include "account/QVXBaseLoginMaker.h"
#include "ui/common/WeakDelegate.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarnel {

class QVXLoginMaker;
class QVXUserProfile;

// Hears the successful sign-in of the login screen; the main window builds the signed-in state from it.
class QVKLoginViewControllerDelegate : public DelegateTarget
{
public:
    virtual void loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &profile) = 0;
};

// The part of the shell's queue of URL actions the login screen reads: it carries out a login at the head and
// then removes it. The shell's queue implements it.
class LoginActionQueue
{
public:
    virtual ~LoginActionQueue() = default;
    // The account ("user@host") of the login action at the head, or none when the head is something else or
    // the queue is empty.
    virtual std::optional<QString> headLoginAccount() const = 0;
    virtual void removeHead() = 0;
    // The queue as a log line shows it.
    virtual QString description() const = 0;
};

// The login screen without its window: the three fields, the two check boxes, the saved-profile pop-up, the
// questions asked before a stored password changes, one sign-in attempt at a time and its outcome. The
// widget shows this state and forwards the user's input; tests drive it directly. Main thread.
class LoginForm : public QObject, public QVXLoginMakerDelegate
{
    Q_OBJECT

public:
    enum class Question { None, UpdatePin, DeletePin };

    static inline const QString kNoProfileItem = QStringLiteral("-");
    // The last sign-in, in the suite that keeps the saved profiles; nothing reads them back.
    static inline const QString kLastServerKey = QStringLiteral("lastSignedIn_zelvo_managerip_preference");
    static inline const QString kLastUsernameKey = QStringLiteral("lastSignedIn_username_preference");
    static inline const QString kLastPasswordKey = QStringLiteral("lastSignedIn_password_preference");

    explicit LoginForm(QObject *parent = nullptr);
    ~LoginForm() override;

    // The state of a newly shown screen: the pop-up built, the default profile chosen, the profile
    // notification observed.
    void load();

    QVProfileManager &profileManager() { return m_profileManager; }
    void setDelegate(QVKLoginViewControllerDelegate *delegate) { m_delegate = delegate; }
    void setActionQueue(LoginActionQueue *queue) { m_actions = queue; }

    const QString &server() const { return m_server; }
    const QString &extension() const { return m_extension; }
    const QString &password() const { return m_password; }
    // Typing in the server or extension field leaves the chosen profile ("-" is selected); the password does
    // not.
    void editServer(const QString &text);
    void editExtension(const QString &text);
    void editPassword(const QString &text);
    void fillFields(const QString &server, const QString &username, const QString &password);

    bool saveProfile() const { return m_saveProfile; }
    bool savePassword() const { return m_savePassword; }
    bool savePasswordEnabled() const { return m_saveProfile; }
    // Save password is only on while save profile is.
    void setSaveProfile(bool on);
    void setSavePassword(bool on);

    // "-" then the saved profiles' titles.
    QStringList popupItems() const;
    const QStringList &allProfileTitles() const { return m_allProfileTitles; }
    int selectedIndex() const { return m_selected; }
    // Selects without applying (the profile list's choice).
    void selectItem(int index);
    // Selects and fills the form from the item, as picking it in the pop-up does.
    void chooseItem(int index);
    // Reads the saved profiles into the pop-up again (the profile list tells it after a save).
    void updateProfileOption();
    void applySelection();

    bool isBusy() const { return m_busy; }
    bool isInputComplete() const;
    // The sign-in button. An incomplete form changes nothing; otherwise the screen is busy until the attempt
    // ends, whatever its outcome.
    void signIn();
    Question pendingQuestion() const { return m_question; }
    // The answer to the open question: true for its first button ("Update" / "Delete").
    void answerQuestion(bool confirmed);
    const QString &lastFailure() const { return m_lastFailure; }

    // Carries out a login action at the head of the queue.
    void handleURLActions();

    QVXLoginMaker *loginMaker() const { return m_loginMaker.get(); }

    void loginDidSuccessWithUserProfile(QVXBaseLoginMaker *maker,
                                        const std::shared_ptr<QVXUserProfile> &profile) override;
    void loginDidFailWithError(QVXBaseLoginMaker *maker, const tarnel::Error &error) override;

signals:
    void changed();
    void questionAsked(tarnel::LoginForm::Question question);
    // "Login Fail" with this text.
    void failed(const QString &message);

private:
    void setBusy(bool busy);
    void saveProfileThenLogin();
    void startLogin();
    void fail(const QString &message);
    void saveTypedProfile(const QString &password);

    QVProfileManager m_profileManager;
    WeakDelegate<QVKLoginViewControllerDelegate> m_delegate;
    LoginActionQueue *m_actions = nullptr;
    std::unique_ptr<QVXLoginMaker> m_loginMaker;

    QString m_server;
    QString m_extension;
    QString m_password;
    bool m_saveProfile = false;
    bool m_savePassword = false;
    QStringList m_allProfileTitles;
    int m_selected = 0;
    bool m_busy = false;
    Question m_question = Question::None;
    QString m_lastFailure;
};

} // namespace tarnel
