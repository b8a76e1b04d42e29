// The login screen's logic without a network: the saved-profile pop-up, the saving rules and their questions
// before an attempt, the busy state, and the URL login action.
#include "account/QVProfileManager.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/shell/LoginForm.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QComboBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// A server nobody answers on: attempts made here fail on their own, after the test has looked.
const QString kServer = QStringLiteral("127.0.0.1:9");

class FakeActionQueue : public LoginActionQueue
{
public:
    std::optional<QString> headLoginAccount() const override
    {
        if (actions.isEmpty() || !actions.first().startsWith("login "))
            return std::nullopt;
        // Six characters is the length of "login ", so only the account text is returned.
        return actions.first().mid(6);
    }
    void removeHead() override { actions.removeFirst(); }
    QString description() const override { return actions.join(", "); }
    QStringList actions;
};

// Each test builds its own form through makeForm, while manager reads and writes the same saved
// profiles the form uses. This lets a test seed profiles before loading and inspect what the form
// stored afterwards.
class LoginFormTest : public ::testing::Test
{
protected:
    // The form is destroyed before the shared network agent is reset, and queued events are then
    // drained. This lets attempts against kServer and any deferred cleanup finish before the next
    // test begins.
    void TearDown() override
    {
        form.reset();
        QVXNetworkAgent::resetSharedForTesting();
        test::drainEvents();
    }
    // Any previous form is replaced. The queue is attached before load(), which fills the pop-up
    // and fields from the saved profiles and the default.
    LoginForm &makeForm()
    {
        form = std::make_unique<LoginForm>();
        form->setActionQueue(&queue);
        form->load();
        return *form;
    }
    // Returns an empty string when no password is stored. Because of this, a case expecting ""
    // passes whether the password was cleared or never saved.
    QString stored(const QString &server, const QString &user) const
    {
        return manager.password(server, user).value_or(QString());
    }

    QVProfileManager manager;
    FakeActionQueue queue;
    std::unique_ptr<LoginForm> form;
};

// With nothing saved, "-" is the only pop-up entry, and choosing it means no profile.
TEST_F(LoginFormTest, WithoutProfilesThePopupHoldsOnlyTheDashAndTheFormIsEmpty)
{
    LoginForm &f = makeForm();
    EXPECT_EQ(f.popupItems(), QStringList{"-"});
    EXPECT_EQ(f.selectedIndex(), 0);
    EXPECT_TRUE(f.server().isEmpty());
    EXPECT_FALSE(f.saveProfile());
    EXPECT_FALSE(f.savePasswordEnabled());
}

TEST_F(LoginFormTest, TheDefaultProfileFillsTheFormAtLoading)
{
    manager.saveProfile("b.example", "200", "secret", true);
    manager.saveProfile("a.example", "100", "", true);
    manager.setDefaultProfile("200@b.example");
    LoginForm &f = makeForm();
    EXPECT_EQ(f.popupItems(), (QStringList{"-", "100@a.example", "200@b.example"}));
    EXPECT_EQ(f.selectedIndex(), 2);
    EXPECT_EQ(f.server(), "b.example");
    EXPECT_EQ(f.extension(), "200");
    EXPECT_EQ(f.password(), "secret");
    EXPECT_TRUE(f.saveProfile());
    EXPECT_TRUE(f.savePassword());

    // A profile without a password: save profile on, save password off.
    f.chooseItem(1);
    EXPECT_EQ(f.password(), "");
    EXPECT_TRUE(f.saveProfile());
    EXPECT_FALSE(f.savePassword());
    EXPECT_TRUE(f.savePasswordEnabled());

    // Typing in the server field leaves the profile without clearing anything; the password field does not.
    f.chooseItem(2);
    f.editPassword("other");
    EXPECT_EQ(f.selectedIndex(), 2);
    // Editing the server drops the selection back to "-" at index 0, while the extension "200"
    // stays as typed.
    f.editServer("c.example");
    EXPECT_EQ(f.selectedIndex(), 0);
    EXPECT_EQ(f.extension(), "200");

    // "-" empties the form and both boxes.
    f.chooseItem(0);
    EXPECT_TRUE(f.server().isEmpty() && f.extension().isEmpty() && f.password().isEmpty());
    EXPECT_FALSE(f.saveProfile());
    EXPECT_FALSE(f.savePassword());
}

// The default names an account that has no saved profile, so the selection stays on "-" and the
// fields stay empty.
TEST_F(LoginFormTest, AStaleDefaultLeavesTheFormAlone)
{
    manager.saveProfile("a.example", "100", "pw", true);
    manager.setDefaultProfile("999@gone.example");
    LoginForm &f = makeForm();
    EXPECT_EQ(f.selectedIndex(), 0);
    EXPECT_TRUE(f.server().isEmpty());
}

// The password is empty, so signIn neither enters the busy state nor creates a login maker.
TEST_F(LoginFormTest, AnIncompleteFormStartsNothing)
{
    LoginForm &f = makeForm();
    f.fillFields(kServer, "100", "");
    f.signIn();
    EXPECT_FALSE(f.isBusy());
    EXPECT_EQ(f.loginMaker(), nullptr);
}

// Each row seeds at most one profile for extension "100" on kServer, then signs in with save
// profile on. It checks the question asked, how the answer changes the stored password, and
// whether the last-password key is written. For example, in "other password, update", pw1 is
// stored and pw2 is typed, so UpdatePin is asked; confirming leaves pw2 stored.
TEST_F(LoginFormTest, SavingRulesBeforeTheAttempt)
{
    struct Case {
        const char *name;
        const char *storedPassword; // null: no profile
        bool savePassword;
        const char *typed;
        LoginForm::Question question;
        bool confirm;
        const char *storedAfter; // null: no profile
        bool lastPasswordWritten;
    };
    const Case cases[] = {
        {"new profile with password", nullptr, true, "pw1", LoginForm::Question::None, false, "pw1", true},
        {"same password, no rewrite", "pw1", true, "pw1", LoginForm::Question::None, false, "pw1", true},
        {"other password, update", "pw1", true, "pw2", LoginForm::Question::UpdatePin, true, "pw2", true},
        {"other password, keep", "pw1", true, "pw2", LoginForm::Question::UpdatePin, false, "pw1", true},
        {"new profile without password", nullptr, false, "pw1", LoginForm::Question::None, false, "", false},
        {"stored password, delete", "pw1", false, "pw1", LoginForm::Question::DeletePin, true, "", false},
        {"stored password, keep", "pw1", false, "pw1", LoginForm::Question::DeletePin, false, "pw1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are cleared so each row starts with no saved profiles and no remembered
        // password.
        SecureSuite().remove(QVProfileManager::profileKey());
        SecureSuite().remove(LoginForm::kLastPasswordKey);
        if (c.storedPassword)
            manager.saveProfile(kServer, "100", c.storedPassword, true);
        LoginForm &f = makeForm();
        QSignalSpy questions(&f, &LoginForm::questionAsked);
        f.fillFields(kServer, "100", c.typed);
        f.setSaveProfile(true);
        f.setSavePassword(c.savePassword);
        f.signIn();
        EXPECT_TRUE(f.isBusy());
        EXPECT_EQ(f.pendingQuestion(), c.question);
        // Exactly one questionAsked signal is expected when a question applies, and none
        // otherwise.
        EXPECT_EQ(questions.size(), c.question == LoginForm::Question::None ? 0 : 1);
        // While a question is open nothing is sent yet.
        EXPECT_EQ(f.loginMaker() == nullptr, c.question != LoginForm::Question::None);
        // The answer is also passed in rows without a question, where the attempt has already
        // started, and the login maker must still exist afterwards.
        f.answerQuestion(c.confirm);
        EXPECT_NE(f.loginMaker(), nullptr);
        EXPECT_TRUE(f.isBusy());

        const QVSavedProfiles profiles = manager.savedProfiles();
        // With save profile on, the profile itself is saved in every row, whatever happens to its
        // password.
        ASSERT_TRUE(profiles.value(kServer).contains("100"));
        EXPECT_EQ(stored(kServer, "100"), c.storedAfter);
        EXPECT_EQ(SecureSuite().string(LoginForm::kLastServerKey), kServer);
        EXPECT_EQ(SecureSuite().string(LoginForm::kLastUsernameKey), "100");
        EXPECT_EQ(SecureSuite().has(LoginForm::kLastPasswordKey), c.lastPasswordWritten);
        if (c.lastPasswordWritten) {
            // The last password is stored encrypted, and decrypting it must give back exactly the
            // typed text.
            EXPECT_EQ(manager.decryptString(SecureSuite().string(LoginForm::kLastPasswordKey)), c.typed);
        }
        // The form is destroyed before the next row clears the store and builds a new one.
        form.reset();
    }
}

// With no profiles, load leaves save profile off. Signing in then removes all three last-sign-in
// keys and saves no profile.
TEST_F(LoginFormTest, SaveProfileOffForgetsTheLastSignIn)
{
    SecureSuite().setString(LoginForm::kLastServerKey, "x");
    SecureSuite().setString(LoginForm::kLastUsernameKey, "y");
    SecureSuite().setString(LoginForm::kLastPasswordKey, "z");
    LoginForm &f = makeForm();
    f.fillFields(kServer, "100", "pw");
    f.signIn();
    EXPECT_FALSE(SecureSuite().has(LoginForm::kLastServerKey));
    EXPECT_FALSE(SecureSuite().has(LoginForm::kLastUsernameKey));
    EXPECT_FALSE(SecureSuite().has(LoginForm::kLastPasswordKey));
    EXPECT_TRUE(manager.savedProfiles().isEmpty());
}

// A server containing spaces forms no URL. The failure is reported through failed before signIn
// returns, and the form is not left busy.
TEST_F(LoginFormTest, AServerThatFormsNoUrlFailsAtOnceAndFreesTheForm)
{
    LoginForm &f = makeForm();
    QSignalSpy failures(&f, &LoginForm::failed);
    f.fillFields("bad host name", "100", "pw");
    f.signIn();
    EXPECT_FALSE(f.isBusy());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.at(0).at(0).toString(), "Invalid server");
    EXPECT_EQ(f.loginMaker(), nullptr);
}

TEST_F(LoginFormTest, ATitleWithTwoAtSignsFillsEmptyServerAndExtension)
{
    manager.saveProfile("b@c.example", "100", "pw", true);
    LoginForm &f = makeForm();
    f.chooseItem(1);
    EXPECT_TRUE(f.server().isEmpty());
    EXPECT_TRUE(f.extension().isEmpty());
}

// Both extensions are saved on kServer, and the head action names 200. handleURLActions removes
// only that login action, fills extension "200" and starts signing in.
TEST_F(LoginFormTest, AUrlLoginForASavedAccountSignsInAndLeavesTheQueue)
{
    manager.saveProfile(kServer, "100", "pw", true);
    manager.saveProfile(kServer, "200", "pw2", true);
    queue.actions = QStringList{"login 200@" + kServer, "call call-target=300"};
    LoginForm &f = makeForm();
    f.handleURLActions();
    EXPECT_EQ(queue.actions, QStringList{"call call-target=300"});
    EXPECT_EQ(f.extension(), "200");
    EXPECT_TRUE(f.isBusy());
    EXPECT_NE(f.loginMaker(), nullptr);

    // A call at the head is not the login screen's.
    form.reset();
    LoginForm &again = makeForm();
    again.handleURLActions();
    EXPECT_EQ(queue.actions, QStringList{"call call-target=300"});
    EXPECT_FALSE(again.isBusy());
}

TEST_F(LoginFormTest, AUrlLoginForAnUnsavedAccountIsDroppedWhateverTheFormHolds)
{
    // The default profile fills the form; a URL naming another account must not sign it in.
    manager.saveProfile(kServer, "100", "pw", true);
    manager.setDefaultProfile("100@" + kServer);
    // The action is removed even though no attempt is made, and the fields filled from the default
    // profile remain untouched.
    queue.actions = QStringList{"login 999@other.example"};
    LoginForm &f = makeForm();
    ASSERT_EQ(f.extension(), "100");
    f.handleURLActions();
    EXPECT_TRUE(queue.actions.isEmpty());
    EXPECT_FALSE(f.isBusy());
    EXPECT_EQ(f.loginMaker(), nullptr);
    EXPECT_EQ(f.extension(), "100");
}

} // namespace

TEST_F(LoginFormTest, TheSignInScreenTellsTheLogAtDebugLevelAndPrintsNothing)
{
    manager.saveProfile("a.example", "100", "pw", true);
    manager.saveProfile("b.example", "200", "", true);
    manager.setDefaultProfile("100@a.example");
    QStringList printed;
    // Everything sent to the console is collected so the test can require that nothing was
    // printed.
    console::setOutputForTesting([&](const QString &line) { printed << line; });
    test::LogCapture log;
    logging::setLevel(spdlog::level::debug);
    {
        // Loading picks the default profile; the user then picks the other one and closes the screen.
        QVKLoginViewController screen;
        screen.show();
        test::drainEvents();
        screen.profilePopupButton()->setCurrentIndex(2);
        emit screen.profilePopupButton()->activated(2);
        test::drainEvents();
        EXPECT_EQ(screen.form().extension(), "200");
    }
    test::drainEvents();
    console::setOutputForTesting({});
    EXPECT_EQ(printed, QStringList());
    // "changed 1" comes from loading the default profile and "changed 2" from the user's pick.
    EXPECT_TRUE(log.contains("changed 1"));
    EXPECT_TRUE(log.contains("changed 2"));
    EXPECT_TRUE(log.contains("QVKLoginViewController deinit"));
}
