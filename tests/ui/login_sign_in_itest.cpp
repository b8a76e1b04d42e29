// The login screen against the fake platform site: a sign-in from the fields reaches the delegate with the
// saved record, and a refused one shows the server's reason and frees the form.
#include "account/CodecChoiceSink.h"
#include "account/QVXUserProfile.h"
#include "foundation/Localization.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeSignInSite.h"
#include "support/TestKit.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// A codec sink that ignores every update, installed so a completed sign-in has a sink to report
// codecs to.
class NoCodecs : public CodecChoiceSink
{
public:
    void updateCodecWith(const QString &) override {}
};

// Keeps each profile handed to the delegate. onLogin runs inside the callback, so a test can look
// at the screen's state at that exact moment.
class RecordingScreenDelegate : public QVKLoginViewControllerDelegate
{
public:
    void loginViewControllerDidLogin(const std::shared_ptr<QVXUserProfile> &p) override
    {
        profiles.append(p);
        if (onLogin)
            onLogin();
    }
    QList<std::shared_ptr<QVXUserProfile>> profiles;
    std::function<void()> onLogin;
};

class LoginSignInTest : public ::testing::Test
{
protected:
    // The fake server is started and made the shared agent's site, and the sign-in pages for
    // account are installed. Only then is the screen created and shown with the recording
    // delegate.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        CodecChoiceSink::install(std::make_shared<NoCodecs>());
        installSignInSite(server, account);
        screen = std::make_unique<QVKLoginViewController>();
        screen->setDelegate(&delegate);
        screen->resize(1000, 700);
        screen->show();
    }
    // The screen is destroyed before the codec sink is removed and the shared agent is reset.
    // Remaining events are then drained.
    void TearDown() override
    {
        screen.reset();
        CodecChoiceSink::install(nullptr);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }
    // Text committed by the input method, as typing it does (the password is not plain ASCII).
    static void type(QLineEdit *field, const QString &text)
    {
        field->setFocus();
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(field, &commit);
    }
    // Types the account as a user would and presses Enter in the password field.
    void typeAndSignIn(const QString &password)
    {
        // The server field takes "host:port" of the fake server, the same text the saved profile
        // is later expected to report.
        QTest::keyClicks(screen->serverInputField(), QStringLiteral("%1:%2").arg(server.host()).arg(server.port()));
        QTest::keyClicks(screen->extensionInputField(), account.extension);
        type(screen->passwordInputField(), password);
        // Pressing Enter in the password field starts the sign-in, just as the sign-in button
        // does.
        QTest::keyClick(screen->passwordInputField(), Qt::Key_Return);
    }
    // These controls must all be disabled while busy and all be enabled again once an attempt is
    // refused.
    QList<QWidget *> controls() const
    {
        return {screen->profilePopupButton(), screen->serverInputField(),  screen->extensionInputField(),
                screen->passwordInputField(), screen->saveProfileButton(), screen->signInButton(),
                screen->profileButton()};
    }

    FakePlatformServer server;
    FakeSignInAccount account;
    RecordingScreenDelegate delegate;
    std::unique_ptr<QVKLoginViewController> screen;
};

TEST_F(LoginSignInTest, SignInFromTheFieldsReachesTheDelegate)
{
    bool busyWhenTold = false;
    delegate.onLogin = [&] { busyWhenTold = screen->form().isBusy(); };
    typeAndSignIn(account.password);
    // Checked straight after Enter, before the event loop has carried the server's answer: the
    // loading screen is up and every control is disabled.
    EXPECT_TRUE(screen->loadingScreen()->isVisible());
    for (QWidget *w : controls())
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();

    ASSERT_EVENTUALLY(delegate.profiles.isEmpty(), false);
    ASSERT_EQ(delegate.profiles.size(), 1);
    const auto &profile = delegate.profiles.first();
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->extension(), account.extension);
    EXPECT_EQ(profile->loginServerText(), QStringLiteral("%1:%2").arg(server.host()).arg(server.port()));
    // The form is still busy when the delegate is told, and only afterwards does it clear the busy
    // state and hide the loading screen.
    EXPECT_TRUE(busyWhenTold);
    EXPECT_FALSE(screen->form().isBusy());
    EXPECT_FALSE(screen->loadingScreen()->isVisible());
    EXPECT_EQ(screen->openAlert(), nullptr);
}

TEST_F(LoginSignInTest, ARefusedSignInShowsTheReasonAndFreesTheForm)
{
    // The fake site refuses the wrong password. The alert's informative text is then the localized
    // string for that refusal key.
    typeAndSignIn("wrong password");
    ASSERT_EVENTUALLY(screen->openAlert() != nullptr, true);
    QMessageBox *alert = screen->openAlert();
    EXPECT_EQ(alert->text(), "Login Fail");
    EXPECT_EQ(alert->informativeText(), localizedString("com.corvanta.login.error.403"));
    EXPECT_TRUE(delegate.profiles.isEmpty());
    EXPECT_FALSE(screen->form().isBusy());
    EXPECT_FALSE(screen->loadingScreen()->isVisible());
    for (QWidget *w : controls())
        EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();

    // Dismissed, the form takes the right password at once.
    alert->buttons().first()->click();
    ASSERT_EVENTUALLY(screen->openAlert(), nullptr);
    // The field is cleared first because a committed string is added to whatever text the field
    // already holds.
    screen->passwordInputField()->clear();
    type(screen->passwordInputField(), account.password);
    QTest::mouseClick(screen->signInButton(), Qt::LeftButton);
    ASSERT_EVENTUALLY(delegate.profiles.isEmpty(), false);
}

TEST_F(LoginSignInTest, AServerBelowVersionFourEndsTheBusyStateWithItsReason)
{
    // The site is reinstalled to report version 3.9. The attempt must then end with a non-empty
    // reason in an alert rather than staying busy.
    account.version = "3.9";
    installSignInSite(server, account);
    typeAndSignIn(account.password);
    ASSERT_EVENTUALLY(screen->openAlert() != nullptr, true);
    EXPECT_FALSE(screen->openAlert()->informativeText().isEmpty());
    EXPECT_FALSE(screen->form().isBusy());
}

} // namespace
