/*
 * Runs the program's main window against a live demo site. startSite brings up the peers, a
 * private sound server and the site process. openWindow builds the window controller over a
 * freshly reset root manager set up for that site. signInThroughTheForm and
 * takeTheSitesGreetingCall then walk the user's first steps. Each query reaches the SIP core
 * through the controller's root manager, so they all need openWindow first. Because gtest's fatal
 * assertions return only from the helper that fails, a caller that must stop has to check
 * HasFatalFailure.
 */
#include "DemoSiteWindowTest.h"

#include "WindowControllerTest.h"

#include "calling/CallManager.h"
#include "account/QVXUserProfile.h"
#include "calling/CodecManager.h"
#include "chat/QVChatManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/Kamailio.h"
#include "support/ProsodyServer.h"
#include "support/TestKit.h"
#include "ui/main/DesktopRootViewController.h"
#include "ui/calls/CallScreens.h"
#include "ui/shell/QVKLoginViewController.h"

#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QTest>

namespace tarnel::test {

using SipState = linphone::Call::State;

QVKRootManagerOptions demoSiteOptions(const DemoSiteProcess &site, ReachabilitySource *reachability)
{
    QVKRootManagerOptions o;
    // The program's panel port is fixed (8443); this site's is a free one.
    o.webSocket.endpoint = QUrl(site.info.value("panelUrl").toString());
    o.startHeadsets = false;
    o.makeContactStore = nullptr;
    // The source passed in reports the network as unreachable for as long as the fixture lives.
    o.serviceMonitor.reachability = reachability;
    o.customizeSipEngine = loopbackSipEngine(nextMediaPorts());
    return o;
}

void typeTheDemoAccount(QVKLoginViewController *login, const DemoSiteProcess &site)
{
    QTest::keyClicks(login->serverInputField(), site.info.value("address").toString());
    QTest::keyClicks(login->extensionInputField(), site.info.value("extension").toString());
    // The field is focused before the commit so that the committed string and the following Return
    // both land in it.
    login->passwordInputField()->setFocus();
    QInputMethodEvent commit;
    commit.setCommitString(DemoSiteProcess::kPassword);
    QCoreApplication::sendEvent(login->passwordInputField(), &commit);
    QTest::keyClick(login->passwordInputField(), Qt::Key_Return);
}

void DemoSiteWindowTest::startSite(const QStringList &siteArguments)
{
    // All three peers are checked before anything is started.
    TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    TARNEL_REQUIRE_PEER(PulseAudioNullSource::isAvailable(), "pulseaudio");
    QString why;
    // The sound server starts before the site, and any reason left in `why` is printed with the
    // failed assertion.
    ASSERT_TRUE(pulse.start(&why)) << why.toStdString();
    ASSERT_TRUE(site.start(&why, siteArguments)) << why.toStdString();
    ASSERT_TRUE(site.trustItsCA());
}

void DemoSiteWindowTest::openWindow()
{
    // The shared manager is reset first, so the options land on a fresh one rather than on one
    // left by an earlier test.
    QVKRootManager::resetSharedForTesting();
    QVKRootManager::shared().setOptions(demoSiteOptions(site, &unreachable));
    controller = std::make_unique<DesktopRootWindowController>(QVKRootManager::shared());
    // windowDidLoad is called by hand before the resize and show, so the content exists when the
    // window first appears.
    controller->windowDidLoad();
    window()->resize(1024, 700);
    window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window(), tarnel::test::kStateWaitMs));
}

void DemoSiteWindowTest::TearDown()
{
    // The desk phone stops before the controller and managers it registered against go away.
    if (deskPhone)
        deskPhone->stop();
    controller.reset();
    resetProgramManagers();
}

void DemoSiteWindowTest::signInThroughTheForm()
{
    auto *login = qobject_cast<QVKLoginViewController *>(controller->contentViewController());
    ASSERT_NE(login, nullptr);
    typeTheDemoAccount(login, site);
    // The main screen is awaited before the registration, with 30 s for each.
    ASSERT_EVENTUALLY(onMainScreen(), true, 30000);
    ASSERT_EVENTUALLY(registration(), std::optional(linphone::RegistrationState::Ok), 30000);
}

void DemoSiteWindowTest::takeTheSitesGreetingCall()
{
    std::shared_ptr<linphone::Call> ringing;
    // ringing is captured by reference and never cleared, so once a ringing call is seen it stays
    // set. With two ringing calls, the last one listed is kept.
    const auto rings = [&] {
        for (const auto &call : core()->getCalls())
            if (call->getState() == SipState::IncomingReceived)
                ringing = call;
        return ringing != nullptr;
    };
    ASSERT_EVENTUALLY(rings(), true, 30000);
    root().callManager()->accept(ringing, false);
    ASSERT_EVENTUALLY(ringing->getState(), SipState::StreamsRunning);
    ringing->terminate();
    // This returns only when every call has ended and the main screen is current again.
    ASSERT_EVENTUALLY(liveCalls() == 0 && onMainScreen(), true);
    drainEvents();
}

void DemoSiteWindowTest::registerDeskPhone(bool answersAtOnce)
{
    PeerCore::Options options;
    options.user = QStringLiteral("1104");
    options.autoAccept = answersAtOnce;
    // autoAccept makes the phone answer by itself when answersAtOnce is true.
    deskPhone = std::make_unique<PeerCore>(options);
    ASSERT_TRUE(deskPhone->start());
    // The phone registers with the program user's own SIP password, at loopback on the site's SIP
    // port.
    ASSERT_TRUE(deskPhone->registerAt(QStringLiteral("127.0.0.1"), sipPort(), root().userProfile()->sipPassword()));
    ASSERT_EVENTUALLY(deskPhone->registrationState(), linphone::RegistrationState::Ok);
}

std::shared_ptr<linphone::Core> DemoSiteWindowTest::core() const
{
    // This is null until the root manager has a call manager.
    return root().callManager() ? root().callManager()->core() : nullptr;
}

std::optional<linphone::RegistrationState> DemoSiteWindowTest::registration() const
{
    const auto c = core();
    // The result is nullopt, not a state, when there is no core or no default account.
    if (!c || !c->getDefaultAccount())
        return std::nullopt;
    return c->getDefaultAccount()->getState();
}

int DemoSiteWindowTest::liveCalls() const
{
    int live = 0;
    if (const auto c = core())
        for (const auto &call : c->getCalls())
            live += call->getState() != SipState::End && call->getState() != SipState::Released
                && call->getState() != SipState::Error;
    return live;
}

DesktopRootViewController *DemoSiteWindowTest::mainScreen() const
{
    // This is null when the root view controller is not a DesktopRootViewController.
    return qobject_cast<DesktopRootViewController *>(controller->rootVC());
}

bool DemoSiteWindowTest::onMainScreen() const
{
    return mainScreen() && controller->contentViewController() == mainScreen();
}

QVKRootInCallViewController *DemoSiteWindowTest::inCallWindow() const
{
    return qobject_cast<QVKRootInCallViewController *>(controller->rootInCallVC());
}

bool DemoSiteWindowTest::inCallShown() const
{
    // Being the content is not enough: the in-call window must also be visible.
    return inCallWindow() && controller->contentViewController() == inCallWindow() && inCallWindow()->isVisible();
}

} // namespace tarnel::test
