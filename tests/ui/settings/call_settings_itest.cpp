// The call settings sheet on a real SIP core whose sound cards and cameras are made up (FakeMediaHardware), with
// a device layer driven by hand: the menus list the core's devices, choices are stored and applied, and the
// menus follow devices that come and go.
#include "calling/CallManager.h"
#include "calling/MediaDevices.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "helpers/FakeMediaDevices.h"
#include "support/TestKit.h"
#include "ui/settings/CallSettings.h"
#include "ui/settings/CallSettingsWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>
#include <linphone++/linphone.hh>

using namespace tarnel;
using tarnel::test::FakeMediaDeviceLayer;
using tarnel::test::FakeMediaHardware;

namespace {

// The four menu labels the tests compare against: the names of the three fake sound cards, and the
// first item of every device menu, which stands for leaving the choice to the system.
const QString kSheetBuiltIn = QStringLiteral("Built-in Audio Analog Stereo");
const QString kSheetUsb = QStringLiteral("USB Audio CODEC");
const QString kSheetHdmi = QStringLiteral("HDMI Output");
const QString kSheetSystem = QStringLiteral("Use System Setting");

// Builds the fake sound card list with the USB card optional, so that a test can unplug and replug
// it. Judging by the menus in the first test, the flags say whether a card can record and whether
// it can play. HDMI is listed only under the speaker menu, so the sheet treats it as
// playback-only.
std::vector<FakeMediaHardware::SoundCard> sheetCards(bool withUsb)
{
    std::vector<FakeMediaHardware::SoundCard> cards{{kSheetBuiltIn, true, true}};
    if (withUsb)
        cards.push_back({kSheetUsb, true, true});
    cards.push_back({kSheetHdmi, false, true});
    return cards;
}

// Names the core's current microphone or speaker. It looks up the id the core holds among its
// extended audio devices. If no listed device has that id, it returns the raw id, so a mismatch
// still shows up in the test's failure text.
QString sheetCoreDevice(const std::shared_ptr<linphone::Core> &core, bool capture)
{
    const std::string id = capture ? core->getCaptureDevice() : core->getPlaybackDevice();
    for (const auto &d : core->getExtendedAudioDevices())
        if (d->getId() == id)
            return QString::fromStdString(d->getDeviceName());
    return QString::fromStdString(id);
}

// Copies every item text in order, so a whole menu can be compared to an expected list in one
// assertion.
QStringList comboItems(const QComboBox *box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Remembers what the sheet asked of the preview, in order.
class RecordingPreview : public RingtonePreview
{
public:
    // Holds a pointer to the fixture's list without owning it. TearDown resets the sheet first, so
    // the preview is gone before the list it writes to.
    explicit RecordingPreview(QStringList *calls) : m_calls(calls) {}
    void play(int index) override { m_calls->append(QStringLiteral("play %1").arg(index)); }
    void stop() override { m_calls->append(QStringLiteral("stop")); }

private:
    QStringList *m_calls;
};

} // namespace

class CallSettingsItest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Removes every stored choice so each test starts as a fresh installation. The first test
        // relies on this to check that opening the sheet stores nothing.
        for (const QString &key : {MediaSettingsKeys::inputSoundDevice, MediaSettingsKeys::outputSoundDevice,
                                   MediaSettingsKeys::videoCaptureDevice, CallSettingsLogic::kRingtoneKey,
                                   CallSettingsLogic::kCallWaitingKey})
            StandardDefaults().remove(key);
        // The call rate lives in the secure store rather than the standard defaults, so it is
        // cleared there.
        SecureSuite().remove(MediaSettingsKeys::callRate);
        FakeMediaHardware::setSoundCards(sheetCards(true));
        FakeMediaHardware::setCameras({QStringLiteral("/dev/video40")});
        layer = std::make_shared<FakeMediaDeviceLayer>();
        layer->defaultInput = kSheetBuiltIn;
        layer->defaultOutput = kSheetBuiltIn;
        layer->defaultCamera = QStringLiteral("/dev/video40");
        test::disableSipLogging();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->setMediaDeviceLayer(layer);
        // Device-list changes reach the sheet only after this delay. That is why the tests wait
        // with ASSERT_EVENTUALLY after each change instead of checking at once.
        manager->setDeviceListChangeDelay(20);
        manager->createAndStart(test::testCustomizer());
        // An assertion failure here ends SetUp, so the test body never runs with a null core.
        ASSERT_TRUE(manager->core());
        core = manager->core();
        test::isolateMediaPorts(core);
        // The fake sound cards and cameras are installed into the started core. Later
        // setSoundCards and setCameras calls take effect there only after the core reloads its
        // devices.
        FakeMediaHardware::install(core);
    }
    void TearDown() override
    {
        // The sheet goes first because it holds the call manager it was given through
        // SessionServices as a plain pointer.
        sheet.reset();
        if (core)
            core->terminateAllCalls();
        manager.reset();
    }
    void openSheet()
    {
        // Each call replaces the previous sheet. Calling it a second time in a test therefore
        // shows what a reopened sheet reads back from the stored choices.
        sheet = std::make_unique<QVKCallSettingsViewController>();
        sheet->setRingtonePreview(std::make_unique<RecordingPreview>(&previewCalls));
        SessionServices services;
        services.callManager = manager.get();
        sheet->receiveServices(services);
        sheet->show();
    }
    QComboBox *input() const { return sheet->deviceMenu(MediaDeviceType::audioCapture); }
    QComboBox *output() const { return sheet->deviceMenu(MediaDeviceType::audioPlayback); }
    QComboBox *camera() const { return sheet->deviceMenu(MediaDeviceType::videoCapture); }
    // What the user does: picks an item of a menu.
    static void pick(QComboBox *box, int index)
    {
        // In Qt, setCurrentIndex alone does not emit activated, which fires only on user
        // interaction. The signal is emitted by hand so the sheet reacts as it would to a click.
        box->setCurrentIndex(index);
        emit box->activated(index);
    }

    std::shared_ptr<FakeMediaDeviceLayer> layer;
    std::unique_ptr<CallManager> manager;
    std::shared_ptr<linphone::Core> core;
    std::unique_ptr<QVKCallSettingsViewController> sheet;
    QStringList previewCalls;
};

TEST_F(CallSettingsItest, AFreshInstallationShowsTheDefaultsAndTheMachinesDevices)
{
    openSheet();
    EXPECT_EQ(sheet->ringtoneMenu()->currentIndex(), 0);
    EXPECT_EQ(comboItems(sheet->ringtoneMenu()), (QStringList{"Morning", "Slow Jams", "Upbeat"}));
    EXPECT_EQ(sheet->callRatePopupButton()->currentIndex(), 0);
    EXPECT_EQ(sheet->callRatePopupButton()->count(), 6);
    EXPECT_TRUE(sheet->callWaitingCheckBox()->isChecked());
    // The HDMI card is missing from the microphone menu because it cannot record.
    EXPECT_EQ(comboItems(input()), (QStringList{kSheetSystem, kSheetBuiltIn, kSheetUsb}));
    EXPECT_EQ(comboItems(output()), (QStringList{kSheetSystem, kSheetBuiltIn, kSheetUsb, kSheetHdmi}));
    EXPECT_EQ(comboItems(camera()), (QStringList{kSheetSystem, "/dev/video40"}));
    for (QComboBox *menu : {input(), output(), camera()})
        EXPECT_EQ(menu->currentIndex(), 0);
    // With no call running, opening the sheet reloads the devices; compare the call test, where it
    // does not.
    EXPECT_TRUE(sheet->logic()->devicesReloaded());
    // Opening the sheet stores nothing.
    EXPECT_FALSE(StandardDefaults().has(MediaSettingsKeys::inputSoundDevice));
    EXPECT_FALSE(StandardDefaults().has(CallSettingsLogic::kRingtoneKey));
    EXPECT_FALSE(SecureSuite().has(MediaSettingsKeys::callRate));
}

TEST_F(CallSettingsItest, ANamedDeviceIsAppliedAndStored_TheSystemSettingOnlyRemovesTheKey)
{
    openSheet();
    // Index 2 of the microphone menu is the USB card (System, Built-in, USB), and index 3 of the
    // speaker menu is HDMI.
    pick(input(), 2);
    pick(output(), 3);
    pick(camera(), 1);
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::inputSoundDevice), kSheetUsb);
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::outputSoundDevice), kSheetHdmi);
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::videoCaptureDevice), QStringLiteral("/dev/video40"));
    EXPECT_EQ(sheetCoreDevice(core, true), kSheetUsb);
    EXPECT_EQ(sheetCoreDevice(core, false), kSheetHdmi);
    // The core names the camera with its "V4L2: " prefix, while the stored key keeps the bare
    // device path.
    EXPECT_EQ(core->getVideoDevice(), "V4L2: /dev/video40");

    // Index 0 is the system setting: it deletes the key rather than storing the label.
    pick(input(), 0);
    EXPECT_FALSE(StandardDefaults().has(MediaSettingsKeys::inputSoundDevice));
    // Nothing goes to the engine until it applies the choices again.
    EXPECT_EQ(sheetCoreDevice(core, true), kSheetUsb);
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::outputSoundDevice), kSheetHdmi);

    // Opened again: the system setting for the microphone, the chosen speaker.
    openSheet();
    // The microphone key was removed, so the menu falls back to 0. The speaker and camera come
    // back at their stored positions.
    EXPECT_EQ(input()->currentIndex(), 0);
    EXPECT_EQ(output()->currentIndex(), 3);
    EXPECT_EQ(camera()->currentIndex(), 1);
}

TEST_F(CallSettingsItest, AnUnpluggedDeviceFallsBackWhileItsKeyStays)
{
    openSheet();
    pick(input(), 2);
    pick(output(), 2);
    ASSERT_EQ(StandardDefaults().string(MediaSettingsKeys::inputSoundDevice), kSheetUsb);

    // The headset goes: the system finds the cards anew and says its list changed.
    FakeMediaHardware::setSoundCards(sheetCards(false));
    // Both steps are needed: the core must rescan to drop the USB card, and the layer's notice is
    // what makes the sheet rebuild its menus.
    core->reloadSoundDevices();
    layer->changeDeviceList();
    ASSERT_EVENTUALLY(comboItems(input()), (QStringList{kSheetSystem, kSheetBuiltIn}));
    EXPECT_EQ(comboItems(output()), (QStringList{kSheetSystem, kSheetBuiltIn, kSheetHdmi}));
    EXPECT_EQ(input()->currentIndex(), 0);
    EXPECT_EQ(output()->currentIndex(), 0);
    // The menus show the fallback, but the stored keys keep naming the USB card. That is what lets
    // the choice return when the card does.
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::inputSoundDevice), kSheetUsb);
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::outputSoundDevice), kSheetUsb);

    // It comes back: chosen again.
    FakeMediaHardware::setSoundCards(sheetCards(true));
    core->reloadSoundDevices();
    layer->changeDeviceList();
    // The card is back at index 2 and the stored key still names it, so the sheet selects it again
    // without the user picking it.
    ASSERT_EVENTUALLY(input()->currentIndex(), 2);
    EXPECT_EQ(output()->currentIndex(), 2);
}

// The chosen speaker is gone: the sheet says so under the speaker menu, and the note goes when it comes back.
TEST_F(CallSettingsItest, AGoneSpeakerIsNamedUnderTheMenu)
{
    openSheet();
    pick(output(), 2);
    EXPECT_TRUE(sheet->outputNote()->isHidden());
    FakeMediaHardware::setSoundCards(sheetCards(false));
    core->reloadSoundDevices();
    layer->changeDeviceList();
    ASSERT_EVENTUALLY(output()->currentIndex(), 0);
    EXPECT_FALSE(sheet->outputNote()->isHidden());
    // The note quotes the stored name of the missing speaker.
    EXPECT_EQ(sheet->outputNote()->text(),
              QStringLiteral("\u201cUSB Audio CODEC\u201d is not connected: calls play through the system's speaker."));
    // Plain text, so a device name is shown as written and never read as markup.
    EXPECT_EQ(sheet->outputNote()->textFormat(), Qt::PlainText);

    FakeMediaHardware::setSoundCards(sheetCards(true));
    core->reloadSoundDevices();
    layer->changeDeviceList();
    ASSERT_EVENTUALLY(output()->currentIndex(), 2);
    EXPECT_TRUE(sheet->outputNote()->isHidden());
}

TEST_F(CallSettingsItest, CamerasThatComeAndGoRebuildOnlyTheCameraMenu)
{
    openSheet();
    pick(camera(), 1);
    FakeMediaHardware::setCameras({QStringLiteral("/dev/video40"), QStringLiteral("/dev/video41")});
    layer->connectDevice(FakeMediaDeviceLayer::camera(QStringLiteral("/dev/video41")));
    ASSERT_EVENTUALLY(comboItems(camera()), (QStringList{kSheetSystem, "/dev/video40", "/dev/video41"}));
    // The chosen camera stays at index 1 because the new camera is appended after it.
    EXPECT_EQ(camera()->currentIndex(), 1);

    // A microphone that comes leaves the camera menu alone, even when the cameras changed meanwhile.
    FakeMediaHardware::setCameras({QStringLiteral("/dev/video41")});
    core->reloadVideoDevices();
    layer->connectDevice(FakeMediaDeviceLayer::microphone(QStringLiteral("/dev/snd/pcmC3D0c")));
    // Nothing is expected to change, so the test drains pending events once instead of waiting for
    // a condition.
    test::drainEvents();
    EXPECT_EQ(comboItems(camera()), (QStringList{kSheetSystem, "/dev/video40", "/dev/video41"}));

    // The chosen camera goes: the system setting shows, the choice stays stored.
    layer->disconnectDevice(FakeMediaDeviceLayer::camera(QStringLiteral("/dev/video40")));
    // Rebuilt on the camera event, the menu now reads the core's list, which holds only
    // /dev/video41.
    ASSERT_EVENTUALLY(comboItems(camera()), (QStringList{kSheetSystem, "/dev/video41"}));
    EXPECT_EQ(camera()->currentIndex(), 0);
    EXPECT_EQ(StandardDefaults().string(MediaSettingsKeys::videoCaptureDevice), QStringLiteral("/dev/video40"));
}

TEST_F(CallSettingsItest, NoCameraLeavesOnlyTheSystemSetting)
{
    FakeMediaHardware::setCameras({});
    // A stored camera that is not present selects nothing but the system setting.
    StandardDefaults().setString(MediaSettingsKeys::videoCaptureDevice, QStringLiteral("/dev/video40"));
    openSheet();
    EXPECT_EQ(comboItems(camera()), QStringList{kSheetSystem});
    EXPECT_EQ(camera()->currentIndex(), 0);
}

TEST_F(CallSettingsItest, TheRingtonePreviewPlaysOnceAndStopsOnEveryOtherChoice)
{
    openSheet();
    // Cleared so that only the calls caused by the picks below are compared.
    previewCalls.clear();
    pick(sheet->ringtoneMenu(), 1);
    pick(sheet->ringtoneMenu(), 2);
    EXPECT_EQ(StandardDefaults().integer(CallSettingsLogic::kRingtoneKey), 2);
    pick(input(), 1);
    pick(sheet->callRatePopupButton(), 1);
    sheet->dismissButton()->click();
    // Every choice stops the preview first: ringtone 1 gives "stop, play 1", ringtone 2 gives
    // "stop, play 2", and the microphone, the call rate and dismissing give one "stop" each.
    EXPECT_EQ(previewCalls, (QStringList{"stop", "play 1", "stop", "play 2", "stop", "stop", "stop"}));

    // Call waiting is stored as the box shows it, and does not touch the preview.
    previewCalls.clear();
    // The box starts checked, so one click unchecks it. An explicit false is stored rather than
    // the key being removed.
    sheet->callWaitingCheckBox()->click();
    EXPECT_FALSE(sheet->callWaitingCheckBox()->isChecked());
    EXPECT_TRUE(StandardDefaults().has(CallSettingsLogic::kCallWaitingKey));
    EXPECT_FALSE(StandardDefaults().boolValue(CallSettingsLogic::kCallWaitingKey));
    EXPECT_TRUE(previewCalls.isEmpty());
    openSheet();
    EXPECT_FALSE(sheet->callWaitingCheckBox()->isChecked());
    EXPECT_EQ(sheet->ringtoneMenu()->currentIndex(), 2);
}

TEST_F(CallSettingsItest, DuringACallTheDevicesAreNotReloadedAndTheCallRateAppliesAtOnce)
{
    test::PeerCore peer;
    ASSERT_TRUE(peer.start());
    peer.autoAccept = true;
    // The call runs on the fake sound cards instead of files.
    core->setUseFiles(false);
    core->enableEchoCancellation(false);
    const auto call = manager->call(peer.address());
    ASSERT_TRUE(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning);

    // The count before opening lets the test check that no camera scan happens while a call is
    // running.
    const int detections = FakeMediaHardware::cameraDetections();
    openSheet();
    EXPECT_FALSE(sheet->logic()->devicesReloaded());
    EXPECT_EQ(FakeMediaHardware::cameraDetections(), detections);

    // Call rate index 3 maps to a VGA preferred video definition and 768 for both bandwidths.
    // These are applied to the running core at once.
    pick(sheet->callRatePopupButton(), 3);
    EXPECT_EQ(SecureSuite().integer(MediaSettingsKeys::callRate), 3);
    EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), "vga");
    EXPECT_EQ(core->getDownloadBandwidth(), 768);
    EXPECT_EQ(core->getUploadBandwidth(), 768);

    core->terminateAllCalls();
    ASSERT_EVENTUALLY(core->getCallsNb(), 0);
    openSheet();
    EXPECT_TRUE(sheet->logic()->devicesReloaded());
    // Once the call has ended, opening the sheet reloads the devices and scans the cameras again.
    EXPECT_GT(FakeMediaHardware::cameraDetections(), detections);
    EXPECT_EQ(sheet->callRatePopupButton()->currentIndex(), 3);
}

// The sound system's "default" aliases are what "Use System Setting" stands for: no menu lists them by name.
TEST(CallSettingsDeviceNames, TheSoundSystemsDefaultAliasesAreNotListed)
{
    // Each pair is the names given and the names a menu may show. "default" and "sysdefault" are
    // dropped whatever their case, surrounding spaces or "ALSA: " prefix. Names that only contain
    // "default", like "Default Headset" or "defaults", are kept, and an empty list stays empty.
    const std::pair<QStringList, QStringList> cases[] = {
        {{"default", "Built-in Audio", "USB Headset"}, {"Built-in Audio", "USB Headset"}},
        {{"ALSA: default", "ALSA: sysdefault", "ALSA: HDA Intel PCH"}, {"ALSA: HDA Intel PCH"}},
        {{"Default", " default "}, {}},
        {{"Default Headset", "defaults"}, {"Default Headset", "defaults"}},
        {{}, {}},
    };
    // The joined input is attached to any failure, so the report shows which case broke.
    for (const auto &[names, shown] : cases)
        EXPECT_EQ(CallSettingsLogic::choosableSoundDevices(names), shown) << names.join('|').toStdString();
}
