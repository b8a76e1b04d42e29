/*
 * Exercises the Spokes and Jabra headset kits through their test drivers: finding sessions and
 * devices, delivering callbacks, behaviour after a headset is unplugged, a callback leaving while
 * it is called, and the Jabra kit's detection of other makers. RecordingCallback and JabraRecorder
 * store what each callback received and whether every call ran on the kit's own thread rather than
 * the main thread. The HeadsetKits fixture resets both drivers before and after each test. The
 * Spokes runtime has to be started with InitSpokesRuntime before getSessionManager succeeds, and a
 * device handle has to be released before the test ends.
 */
#include "foundation/NotificationCenter.h"
#include "foundation/headset/JabraKit.h"
#include "foundation/headset/SpokesSdk.h"
#include "support/headset/JabraKitDriver.h"
#include "support/headset/SpokesDriver.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>

using namespace tarnel;

namespace {

// Records which thread each callback ran on and can unregister itself from inside a callback.
struct RecordingCallback : spokes::IDeviceListenerCallback {
    void onHeadsetButtonPressed(std::int32_t button) override
    {
        buttons.push_back(button);
        // Starts true and is only ever and-ed, so one call off the runtime thread, or one on the
        // main thread, leaves it false for the rest of the test.
        onRuntimeThread = onRuntimeThread && spokes::SpokesDriver::isRuntimeThread() && !isMainThread();
        // When set, the callback removes itself during its own first button press, while the
        // listener is still dispatching that press.
        if (unregisterFrom)
            unregisterFrom->unregisterCallback(this);
    }
    void onHeadsetStateChanged(std::int32_t state) override { states.push_back(state); }
    void onBaseButtonPressed(std::int32_t) override {}
    void onBaseStateChanged(std::int32_t) override {}
    void onATDStateChanged(std::int32_t) override {}

    std::vector<std::int32_t> buttons;
    std::vector<std::int32_t> states;
    bool onRuntimeThread = true;
    spokes::IDeviceListener *unregisterFrom = nullptr;
};

// Both drivers are reset on the way in and on the way out, so headsets, sessions and delegates
// from one test do not reach the next.
class HeadsetKits : public testing::Test
{
protected:
    void SetUp() override
    {
        spokes::SpokesDriver::reset();
        jabra::JabraKitDriver::reset();
    }
    void TearDown() override
    {
        spokes::SpokesDriver::reset();
        jabra::JabraKitDriver::reset();
    }
};

TEST_F(HeadsetKits, TheSpokesRuntimeHasNoHeadsetUntilOneIsAttached)
{
    spokes::ISessionManager *manager = nullptr;
    // Fails before InitSpokesRuntime; the same call succeeds right after it.
    EXPECT_NE(spokes::getSessionManager(&manager), spokes::SpokesOk) << "the runtime must be started first";
    spokes::InitSpokesRuntime();
    ASSERT_EQ(spokes::getSessionManager(&manager), spokes::SpokesOk);
    spokes::ISession *session = nullptr;
    ASSERT_EQ(manager->registerSession(U"probe", &session), spokes::SpokesOk);

    spokes::IDevice *device = nullptr;
    EXPECT_EQ(session->getActiveDevice(&device), spokes::SpokesNoDevice);
    EXPECT_EQ(device, nullptr);

    const int id = spokes::SpokesDriver::attachHeadset(QStringLiteral("Blackwire"));
    ASSERT_EQ(session->getActiveDevice(&device), spokes::SpokesOk);
    EXPECT_EQ(device->name(), QStringLiteral("Blackwire"));
    // getActiveDevice holds one reference, which the release at the end gives back.
    EXPECT_EQ(spokes::SpokesDriver::heldDeviceReferences(), 1);

    spokes::IDeviceListener *listener = nullptr;
    ASSERT_EQ(device->getDeviceListener(&listener), spokes::SpokesOk);
    RecordingCallback callback;
    ASSERT_EQ(listener->registerCallback(&callback), spokes::SpokesOk);
    // The checks below follow the press with no wait, so one mute press must have delivered both
    // the button callback and the muted state change by the time it returns.
    spokes::SpokesDriver::pressMuteButtonOnHeadset();
    EXPECT_EQ(callback.buttons, std::vector<std::int32_t>{spokes::HeadsetButtonMute});
    EXPECT_EQ(callback.states, std::vector<std::int32_t>{spokes::HeadsetStateMuted});
    EXPECT_TRUE(callback.onRuntimeThread);

    spokes::IDeviceCommand *command = nullptr;
    ASSERT_EQ(device->getDeviceCommand(&command), spokes::SpokesOk);
    std::uint8_t muted = 0;
    ASSERT_EQ(command->getMuteState(&muted), spokes::SpokesOk);
    EXPECT_EQ(muted, 1);

    // Unplugged: the handle stays valid, its operations fail, its listener still takes the callback back.
    spokes::SpokesDriver::detachHeadset(id);
    EXPECT_EQ(command->getMuteState(&muted), spokes::SpokesNoDevice);
    spokes::IDeviceQuery *query = nullptr;
    EXPECT_EQ(command->getQuery(&query), spokes::SpokesNoDevice);
    EXPECT_EQ(listener->unregisterCallback(&callback), spokes::SpokesOk);
    device->release();
    device->release(); // a second release changes nothing
    // Two releases of one reference still end at zero, not below.
    EXPECT_EQ(spokes::SpokesDriver::heldDeviceReferences(), 0);
}

TEST_F(HeadsetKits, ASpokesCallbackMayUnregisterItselfWhileCalled)
{
    spokes::InitSpokesRuntime();
    spokes::ISessionManager *manager = nullptr;
    ASSERT_EQ(spokes::getSessionManager(&manager), spokes::SpokesOk);
    spokes::ISession *session = nullptr;
    ASSERT_EQ(manager->registerSession(U"probe", &session), spokes::SpokesOk);
    spokes::SpokesDriver::attachHeadset();
    spokes::IDevice *device = nullptr;
    ASSERT_EQ(session->getActiveDevice(&device), spokes::SpokesOk);
    spokes::IDeviceListener *listener = nullptr;
    ASSERT_EQ(device->getDeviceListener(&listener), spokes::SpokesOk);

    RecordingCallback leaving, staying;
    leaving.unregisterFrom = listener;
    listener->registerCallback(&leaving);
    listener->registerCallback(&staying);
    // Press 7 reaches leaving, which unregisters itself inside that call, and staying still gets 7
    // in the same dispatch. Press 5 then reaches only staying: leaves {7}, stays {7, 5}.
    spokes::SpokesDriver::pressHeadsetButton(7);
    spokes::SpokesDriver::pressHeadsetButton(5);
    EXPECT_EQ(leaving.buttons, std::vector<std::int32_t>{7});
    EXPECT_EQ(staying.buttons, (std::vector<std::int32_t>{7, 5}));
    listener->unregisterCallback(&staying);
    device->release();
}

// Adds itself as call-control delegate for each connected device that has call control, so HID
// input from that device reaches didRecieveTranslatedData.
struct JabraRecorder : jabra::JabraDeviceManagerDelegate, jabra::JabraDeviceCallControlDelegate {
    void deviceDidConnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device) override
    {
        connected.push_back(device->name());
        onKitThread = onKitThread && jabra::JabraKitDriver::isKitThread() && !isMainThread();
        if (device->callControl())
            device->callControl()->addDelegate(this);
    }
    void didRecieveTranslatedData(jabra::JabraDeviceCallControl *control, jabra::JabraHidInput input,
                                  bool state) override
    {
        // Stored as the device identifier, the input as an int and its state; OffHook is expected
        // here as code 1.
        inputs.push_back({control->device()->identifier(), int(input), state});
    }
    struct Input {
        int device;
        int code;
        bool state;
        bool operator==(const Input &) const = default;
    };
    std::vector<QString> connected;
    std::vector<Input> inputs;
    bool onKitThread = true;
};

TEST_F(HeadsetKits, TheJabraKitDetectsOtherMakersOnlyWhenAskedAndCallsBackOnItsThread)
{
    JabraRecorder recorder;
    jabra::JabraDeviceManager::sharedInstance()->addDelegate(&recorder);
    // With detection of other makers still off, connecting "Other" returns -1 and calls no
    // delegate.
    EXPECT_EQ(jabra::JabraKitDriver::connectHeadset(QStringLiteral("Other"), true, false), -1);
    jabra::JabraDeviceManager::setNonJabraDeviceDetection(true);
    const int other = jabra::JabraKitDriver::connectHeadset(QStringLiteral("Other"), true, false);
    const int own = jabra::JabraKitDriver::connectHeadset(QStringLiteral("Evolve"));
    EXPECT_EQ(recorder.connected, (std::vector<QString>{"Other", "Evolve"}));
    EXPECT_TRUE(recorder.onKitThread);

    jabra::JabraKitDriver::sendHidInput(own, jabra::JabraHidInput::OffHook, true);
    jabra::JabraKitDriver::disconnectHeadset(other);
    // Input from a headset already disconnected is dropped, so only own's OffHook is recorded.
    jabra::JabraKitDriver::sendHidInput(other, jabra::JabraHidInput::Mute, true); // gone: nothing
    EXPECT_EQ(recorder.inputs, (std::vector<JabraRecorder::Input>{{own, 1, true}}));
    EXPECT_EQ(jabra::describeHidInput(jabra::JabraHidInput::OffHook), QStringLiteral("JabraHidInput.OffHook"));

    jabra::JabraDeviceManager::sharedInstance()->removeDelegate(&recorder);
    EXPECT_EQ(jabra::JabraKitDriver::managerDelegateCount(), 0);
}

} // namespace
