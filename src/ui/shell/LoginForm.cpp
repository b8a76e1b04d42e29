/*
 * Holds the login screen's state and runs one sign-in at a time. `load` builds the saved-profile
 * pop-up and picks the default profile. Edits and pop-up choices fill the three fields and two
 * check boxes. `signIn` marks the form busy, stores or clears the last sign-in and the profile,
 * and may pause on an `UpdatePin` or `DeletePin` question that `answerQuestion` resolves.
 * `startLogin` then hands the fields to a new login maker, and the maker's delegate calls end the
 * busy state through success or `fail`. Every state change emits `changed` so the widget can
 * redraw.
 */
#include "ui/shell/LoginForm.h"

#include "account/QVKLoginResultProcessor.h"
#include "account/QVXLoginMaker.h"
#include "account/QVXUserProfile.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QPointer>
#include <QUrl>

namespace tarnel {

namespace {

const tarnel::Logger kLoginFormLog("Login VC");

// The suite the profile manager keeps the saved profiles in.
UserDefaults &profileSuite() { return SecureSuite(); }

} // namespace

LoginForm::LoginForm(QObject *parent) : QObject(parent) {}

LoginForm::~LoginForm()
{
    // The maker must not outlive the delegate it reports to.
    m_loginMaker.reset();
}

void LoginForm::load()
{
    updateProfileOption();
    const QString defaultTitle = m_profileManager.defaultProfile();
    // No default profile: item 0 ("-") is applied, which clears the fields and both check boxes.
    if (defaultTitle.isEmpty()) {
        chooseItem(0);
    } else {
        // A default that no longer names a saved profile leaves the form as it is.
        const qsizetype i = m_allProfileTitles.indexOf(defaultTitle);
        // Pop-up item 0 is "-", so a title at list index i is item i + 1; for example titles
        // ["alice@a", "bob@b"] with default "bob@b" choose item 2.
        if (i >= 0)
            chooseItem(int(i) + 1);
    }
    setBusy(false);
    emit changed();
}

void LoginForm::editServer(const QString &text)
{
    m_server = text;
    // Only the selection drops to "-"; the typed fields and check boxes stay, because nothing is
    // applied.
    m_selected = 0;
    emit changed();
}

void LoginForm::editExtension(const QString &text)
{
    m_extension = text;
    m_selected = 0;
    emit changed();
}

void LoginForm::editPassword(const QString &text)
{
    m_password = text;
    emit changed();
}

void LoginForm::fillFields(const QString &server, const QString &username, const QString &password)
{
    m_server = server;
    m_extension = username;
    m_password = password;
    emit changed();
}

void LoginForm::setSaveProfile(bool on)
{
    m_saveProfile = on;
    // Turning save profile off also turns save password off, keeping the rule that save password
    // is only on while save profile is.
    if (!on)
        m_savePassword = false;
    emit changed();
}

void LoginForm::setSavePassword(bool on)
{
    // A request to turn save password on is ignored while save profile is off.
    m_savePassword = on && m_saveProfile;
    emit changed();
}

QStringList LoginForm::popupItems() const { return QStringList{kNoProfileItem} + m_allProfileTitles; }

void LoginForm::selectItem(int index)
{
    // Valid indexes run from 0 ("-") to the title count inclusive; anything else is ignored and
    // emits nothing.
    if (index < 0 || index > m_allProfileTitles.size())
        return;
    m_selected = index;
    emit changed();
}

void LoginForm::chooseItem(int index)
{
    selectItem(index);
    applySelection();
}

void LoginForm::updateProfileOption()
{
    // The selected title is read before the list is replaced, so the selection can be found again
    // by name rather than by position.
    const QString title = m_selected > 0 ? m_allProfileTitles.value(m_selected - 1) : QString();
    m_allProfileTitles = m_profileManager.allAccountTitles();
    // The rebuilt pop-up keeps showing the same profile when it is still there.
    const qsizetype i = title.isEmpty() ? -1 : m_allProfileTitles.indexOf(title);
    // Example: "bob@b" was item 2; the rebuilt list is ["bob@b"], so it becomes item 1. A title
    // that has gone falls back to "-".
    m_selected = i >= 0 ? int(i) + 1 : 0;
    emit changed();
}

void LoginForm::applySelection()
{
    // "-" or an out-of-range selection empties the form and both check boxes.
    if (m_selected <= 0 || m_selected > m_allProfileTitles.size()) {
        m_server.clear();
        m_extension.clear();
        m_password.clear();
        m_saveProfile = false;
        m_savePassword = false;
    } else {
        // A title "alice@host" splits into username "alice" and server "host". Empty pieces are
        // skipped, so "@host" yields a single piece.
        const QStringList pieces = m_allProfileTitles.at(m_selected - 1).split(QLatin1Char('@'), Qt::SkipEmptyParts);
        QString username, server;
        if (pieces.size() == 2) {
            username = pieces.at(0);
            server = pieces.at(1);
        } else {
            kLoginFormLog.debug("Error when selecting profile");
        }
        const QString stored = m_profileManager.password(server, username).value_or(QString());
        m_server = server;
        m_extension = username;
        m_password = stored;
        m_saveProfile = true;
        // Save password is shown as on only when the manager returns a non-empty stored password
        // for the profile.
        m_savePassword = !stored.isEmpty();
    }
    kLoginFormLog.debug("changed {}", m_selected);
    emit changed();
}

bool LoginForm::isInputComplete() const
{
    return !m_extension.isEmpty() && !m_password.isEmpty() && !m_server.isEmpty();
}

void LoginForm::setBusy(bool busy)
{
    // Unchanged busy state emits nothing, so repeated calls don't redraw.
    if (m_busy == busy)
        return;
    m_busy = busy;
    emit changed();
}

void LoginForm::signIn()
{
    kLoginFormLog.info("loginButtonDidClick");
    // A second click while an attempt or a question is pending is ignored, as is an incomplete
    // form; the form is not marked busy in either case.
    if (m_busy || !isInputComplete())
        return;
    setBusy(true);
    saveProfileThenLogin();
}

void LoginForm::saveTypedProfile(const QString &password)
{
    m_profileManager.saveProfile(m_server, m_extension, password, true);
}

void LoginForm::saveProfileThenLogin()
{
    UserDefaults &suite = profileSuite();
    // Without save profile, the last sign-in keys are erased and nothing is written to the profile
    // store.
    if (!m_saveProfile) {
        suite.remove(QStringList{kLastServerKey, kLastUsernameKey, kLastPasswordKey});
        startLogin();
        return;
    }
    suite.setString(kLastServerKey, m_server);
    suite.setString(kLastUsernameKey, m_extension);
    // A non-empty entry under server then extension in the saved profiles counts as an already
    // stored password for this profile.
    const QString storedValue = m_profileManager.savedProfiles().value(m_server).value(m_extension);
    const bool stored = !storedValue.isEmpty();
    const auto writeLastPassword = [&] {
        // If encryption yields nothing, the last password is removed rather than left holding an
        // older value.
        if (const auto sealed = m_profileManager.encryptString(m_password))
            suite.setString(kLastPasswordKey, *sealed);
        else
            suite.remove(kLastPasswordKey);
    };
    // With save password on: a new profile is saved with the typed password; a stored password
    // that matches signs in directly; a different stored one asks whether to update it. With save
    // password off: a new profile is saved without a password; a stored one asks whether to delete
    // it. While a question is open, the form stays busy and the login waits for `answerQuestion`.
    if (m_savePassword) {
        writeLastPassword();
        if (!stored) {
            saveTypedProfile(m_password);
            startLogin();
        } else if (m_profileManager.isSavedPassword(m_server, m_extension, m_password)) {
            startLogin();
        } else {
            m_question = Question::UpdatePin;
            emit questionAsked(m_question);
        }
    } else if (!stored) {
        saveTypedProfile(QString());
        startLogin();
    } else {
        m_question = Question::DeletePin;
        emit questionAsked(m_question);
    }
}

void LoginForm::answerQuestion(bool confirmed)
{
    // The question is cleared before acting, so a second answer to the same question is ignored.
    const Question question = m_question;
    if (question == Question::None)
        return;
    m_question = Question::None;
    if (confirmed && question == Question::UpdatePin)
        saveTypedProfile(m_password);
    else if (confirmed && question == Question::DeletePin)
        m_profileManager.removePinForProfile(m_server, m_extension);
    // Login goes ahead whether the user confirmed or declined; declining only leaves the stored
    // password as it was.
    startLogin();
}

void LoginForm::startLogin()
{
    // The server field may carry a port. For example "host:5061" gives host "host" and port 5061.
    // Without a port, `port()` returns -1, which becomes no port.
    const QUrl url(QStringLiteral("https://") + m_server, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        fail(QStringLiteral("Invalid server"));
        return;
    }
    // A new maker replaces and destroys any previous one, and this form becomes its delegate for
    // the attempt's outcome.
    m_loginMaker = std::make_unique<QVXLoginMaker>(std::make_shared<QVKLoginResultProcessor>());
    m_loginMaker->setDelegate(this);
    const int port = url.port();
    m_loginMaker->loginToHost(url.host(), port >= 0 ? std::optional<int>(port) : std::nullopt, m_extension, m_password,
                              false);
}

void LoginForm::fail(const QString &message)
{
    // The message is kept for `lastFailure`, the busy state ends so the button works again, and
    // then `failed` tells the widget.
    m_lastFailure = message;
    setBusy(false);
    emit failed(message);
}

void LoginForm::loginDidSuccessWithUserProfile(QVXBaseLoginMaker *, const std::shared_ptr<QVXUserProfile> &profile)
{
    if (profile)
        profile->setLoginServerText(m_server);
    m_lastFailure.clear();
    // The delegate usually replaces this screen; the form may be gone when it returns.
    QPointer<LoginForm> self(this);
    if (auto *delegate = m_delegate.get())
        delegate->loginViewControllerDidLogin(profile);
    // `setBusy` runs only if the delegate did not destroy the form while it was handling the
    // sign-in.
    if (self)
        setBusy(false);
}

void LoginForm::loginDidFailWithError(QVXBaseLoginMaker *, const tarnel::Error &error)
{
    // The localized description is preferred; an error without one is shown as its generic text.
    fail(error.localizedDescription.isEmpty() ? error.toString() : error.localizedDescription);
}

void LoginForm::handleURLActions()
{
    kLoginFormLog.info("QVKLoginViewController handleURLActions(). urlActions: {}",
                       m_actions ? m_actions->description() : QStringLiteral("[]"));
    if (!m_actions)
        return;
    const std::optional<QString> account = m_actions->headLoginAccount();
    if (!account)
        return;
    const qsizetype i = m_allProfileTitles.indexOf(*account);
    // The head action is removed before the account is checked, so an action for an unsaved
    // account is consumed and not retried.
    m_actions->removeHead();
    if (i < 0) {
        // Signing in with whatever the form holds would sign in another account than the URL names.
        kLoginFormLog.info("URL login for an account that is not saved: dropped");
        return;
    }
    // The pop-up item is the title's index + 1; choosing it fills the form before `signIn`, which
    // still ignores the request if the stored password is missing.
    chooseItem(int(i) + 1);
    signIn();
}

} // namespace tarnel
