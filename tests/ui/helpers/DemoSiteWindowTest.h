#pragma once

#include "foundation/Reachability.h"
#include "helpers/CallingTestKit.h"
#include "shell/QVKRootManager.h"
#include "support/DemoSiteProcess.h"
#include "support/PulseAudioNullSource.h"
#include "ui/main/DesktopRootWindowController.h"

#include <QStringList>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

#include <memory>
#include <optional>

namespace tarnel {
class DesktopRootViewController;
class QVKLoginViewController;
class QVKRootInCallViewController;
} // namespace tarnel

namespace tarnel::test {

// The root manager's seams for a program signed in against the demo site (the program `make demo` starts
// beside Tarnel): the site's panel server, SIP and media on loopback, no fail-over judged (`reachability`
// says), no headset runtime, no desktop address book.
QVKRootManagerOptions demoSiteOptions(const DemoSiteProcess &site, ReachabilitySource *reachability);

// As the user signs in: the site's address and the demo extension typed into the login form, the password as
// one committed input (as an input method gives it), then Return.
void typeTheDemoAccount(QVKLoginViewController *login, const DemoSiteProcess &site);

// A test of the program's main window at 1024 × 700 against the demo site, run as its own process (its
// platform server, kamailio and played extensions), with the calling engine playing into a sound server of the
// test's own. A fixture with peers of its own stops them in its TearDown before this one's.
class DemoSiteWindowTest : public testing::Test
{
public:
    // Public: a table's rows reach the window through these.
    // The peers required, the sound server and the site started (`siteArguments` passed to the site).
    void startSite(const QStringList &siteArguments = {});
    // The window controller made over a fresh root manager, as the program makes it; the window shown.
    void openWindow();
    void TearDown() override;

    // Signed in through the form; returns once the main screen shows and the engine is registered.
    void signInThroughTheForm();
    // The site's calling extension rings the user once registered, and again every few seconds until a call of
    // it has rung: answered and ended, it does not call again.
    void takeTheSitesGreetingCall();
    // A desk phone of the user's colleague 1104 at the site's kamailio (every extension there shares the
    // user's SIP password); 1103 is the site's own, which bridges merges, and this one never does.
    void registerDeskPhone(bool answersAtOnce);

    QMainWindow *window() const { return controller->window(); }
    QVKRootManager &root() const { return controller->rootManager(); }
    std::shared_ptr<linphone::Core> core() const;
    // The state of the engine's default account; none without a core or an account.
    std::optional<linphone::RegistrationState> registration() const;
    // The engine's calls not yet ended.
    int liveCalls() const;
    quint16 sipPort() const { return quint16(site.info.value("sipPort").toInt()); }
    DesktopRootViewController *mainScreen() const;
    bool onMainScreen() const;
    QVKRootInCallViewController *inCallWindow() const;
    bool inCallShown() const;

    PulseAudioNullSource pulse;
    DemoSiteProcess site;
    ManualReachabilitySource unreachable{ReachabilityStatus::NotReachable};
    std::unique_ptr<DesktopRootWindowController> controller;
    std::unique_ptr<PeerCore> deskPhone;
};

} // namespace tarnel::test
