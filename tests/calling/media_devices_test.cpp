// Media devices and call rate: the name rules and the choice between the stored device and the system's default
// as tables; then on a real SIP core whose sound cards and cameras are made up (the library finds them like
// hardware), driven by a hand-made device layer: the stored choice, the fallback when it is unplugged, the skip
// when it is already current, the delayed update after a list change, camera hot-plug, the call rate read
// back from the core, and the program's Linux device layer on a folder standing in for /dev.
#include "calling/CallManager.h"
#include "calling/LinuxMediaDeviceLayer.h"
#include "calling/MediaDevices.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "helpers/FakeMediaDevices.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>

#include <limits>
#include <thread>

using namespace tarnel;
using tarnel::test::FakeMediaDeviceLayer;
using tarnel::test::FakeMediaHardware;
using tarnel::test::waitUntil;

namespace {

const QString kBuiltIn = QStringLiteral("Built-in Audio Analog Stereo");
const QString kUsb = QStringLiteral("USB Audio CODEC");
const QString kHdmi = QStringLiteral("HDMI Output");
const QString kWebcamMic = QStringLiteral("Webcam Microphone");

// Each card is name, can capture, can play: HDMI only plays and the webcam microphone only
// captures. The core lists them in this order, which the expected device lists below follow.
std::vector<FakeMediaHardware::SoundCard> deskCards(bool withUsb)
{
    std::vector<FakeMediaHardware::SoundCard> cards{{kBuiltIn, true, true}};
    if (withUsb)
        cards.push_back({kUsb, true, true});
    cards.push_back({kHdmi, false, true});
    cards.push_back({kWebcamMic, true, false});
    return cards;
}

// Maps a core device id to its display name; an id no longer among the core's devices is returned
// as is, so a name comparison against it fails and shows the id.
QString nameOfCoreDevice(const std::shared_ptr<linphone::Core> &core, const std::string &id)
{
    for (const auto &d : core->getExtendedAudioDevices())
        if (d->getId() == id)
            return QString::fromStdString(d->getDeviceName());
    return QString::fromStdString(id);
}

QString currentCapture(const std::shared_ptr<linphone::Core> &core)
{
    return nameOfCoreDevice(core, core->getCaptureDevice());
}

QString currentPlayback(const std::shared_ptr<linphone::Core> &core)
{
    return nameOfCoreDevice(core, core->getPlaybackDevice());
}

// Matches on the line's end, so the logger's prefix does not matter, but text that appears only
// mid-line is not counted.
int countLines(const test::LogCapture &log, const QString &text)
{
    int n = 0;
    for (const QString &line : log.lines())
        if (line.endsWith(text))
            ++n;
    return n;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Name rules and choices

TEST(MediaDeviceNames, FindsTheFirstEntryContainingTheNameIgnoringCase)
{
    const QStringList audio = {kBuiltIn, kUsb, QStringLiteral("USB Headset Mono")};
    const QStringList cameras = {QStringLiteral("V4L2: /dev/video10"), QStringLiteral("V4L2: /dev/video1")};
    struct Row {
        QString name;
        QStringList entries;
        std::optional<QString> expected;
    } rows[] = {
        {"usb", audio, kUsb},             // a part of the name, any case
        {"USB AUDIO codec", audio, kUsb}, // the whole name in other case
        {kUsb, audio, kUsb},              // the stored name itself
        {"headset", audio, "USB Headset Mono"},
        {"analog stereo", audio, kBuiltIn},
        {"Jabra", audio, std::nullopt},             // nothing contains it
        {"usb", {}, std::nullopt},                  // no devices
        {"", audio, kBuiltIn},                      // the empty name is in every entry
        {"/dev/video1", cameras, cameras[0]},       // containment: "/dev/video10" comes first
        {"v4l2: /dev/video1", cameras, cameras[0]}, // case ignored in identifiers too
        {"/dev/video2", cameras, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        // The first entry containing the name, ignoring case, wins: "/dev/video1" picks "V4L2:
        // /dev/video10" because it comes before the exact "V4L2: /dev/video1"; an empty name
        // matches the first entry of any non-empty list.
        EXPECT_EQ(MediaDeviceNames::fullName(row.name, row.entries), row.expected);
    }
}

TEST(MediaDeviceNames, KeepsOnlyTheSystemsCameras)
{
    struct Row {
        QString identifier;
        QString driver;
        QString name;
        bool camera;
    } rows[] = {
        {"V4L2: /dev/video0", "V4L2", "/dev/video0", true},
        {"V4L2: a: b", "V4L2", "a: b", true},                                    // split at the first ": " only
        {"StaticImage: Static picture", "StaticImage", "Static picture", false}, // the still picture is no camera
        {"Integrated Camera", "Integrated Camera", "", false},                   // without ": " compared whole
        {"V4L2:/dev/video0", "V4L2:/dev/video0", "", false},
        {"v4l2: /dev/video0", "v4l2", "/dev/video0", false}, // the driver compares exactly
        {"", "", "", false},
    };
    QStringList all;
    QStringList expected;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.identifier.toStdString());
        // The identifier splits at its first ": " only. Without one, the whole text is the driver
        // and the name is empty. Only the driver "V4L2", compared exactly, makes a camera.
        EXPECT_EQ(MediaDeviceNames::cameraDriver(row.identifier), row.driver);
        EXPECT_EQ(MediaDeviceNames::cameraName(row.identifier), row.name);
        all << row.identifier;
        if (row.camera)
            expected << row.identifier;
    }
    // The cameras keep their input order, with every non-camera entry dropped.
    EXPECT_EQ(MediaDeviceNames::systemCameras(all), expected);
}

// A stored name found in the present devices is set as stored text (here "usb", not the full
// name), or kept when its full name is already current. Missing, empty or unplugged choices fall
// back to the system default with the flag false, and the default is set again even when it is
// already current. No default gives nothing.
TEST(MediaDeviceChoice, AStoredChoiceNamingAPresentDeviceBeatsTheSystemDefault)
{
    using K = MediaDeviceDecision::Kind;
    const QStringList present = {kBuiltIn, kUsb};
    const std::optional<QString> none;
    struct Row {
        const char *what;
        std::optional<QString> stored, current, systemDefault;
        MediaDeviceDecision expected;
    } rows[] = {
        {"stored part of a present name", "usb", kBuiltIn, kBuiltIn, {K::set, "usb", true}},
        {"stored and nothing current", "usb", none, none, {K::set, "usb", true}},
        {"stored device already current", "usb", kUsb, kBuiltIn, {K::keepCurrent, kUsb, true}},
        {"stored device unplugged", "Jabra", kUsb, kBuiltIn, {K::set, kBuiltIn, false}},
        {"nothing stored", none, kUsb, kBuiltIn, {K::set, kBuiltIn, false}},
        {"empty text stored", "", kUsb, kBuiltIn, {K::set, kBuiltIn, false}},
        {"default already current is set again", none, kBuiltIn, kBuiltIn, {K::set, kBuiltIn, false}},
        {"no default", none, kUsb, none, {K::nothing, "", false}},
        {"unplugged and no default", "Jabra", kUsb, none, {K::nothing, "", false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each decision compares as a whole, so kind, name and the user-choice flag must all
        // match.
        EXPECT_EQ(decideAudioDevice(row.stored, present, row.current, row.systemDefault), row.expected);
    }
}

TEST(MediaDeviceChoice, CamerasAreChosenByWholeIdentifier)
{
    using K = MediaDeviceDecision::Kind;
    const QString cam0 = QStringLiteral("V4L2: /dev/video0");
    const QString cam1 = QStringLiteral("V4L2: /dev/video1");
    const QStringList cameras = {cam0, cam1};
    const std::optional<QString> none;
    struct Row {
        const char *what;
        std::optional<QString> stored, current, defaultName;
        MediaDeviceDecision expected;
    } rows[] = {
        {"stored camera", "video1", cam0, "/dev/video0", {K::set, cam1, true}},
        {"stored camera already current", "/dev/video1", cam1, "/dev/video0", {K::keepCurrent, cam1, true}},
        {"stored camera unplugged", "/dev/video5", cam1, "/dev/video0", {K::set, cam0, false}},
        {"nothing stored", none, QStringLiteral("StaticImage: Static picture"), "/dev/video1", {K::set, cam1, false}},
        {"default camera is no listed camera", none, cam0, "Integrated Camera", {K::nothing, "", false}},
        {"no default camera", none, cam0, none, {K::nothing, "", false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The current device counts only for keepCurrent; with nothing stored, the still picture
        // being current does not stop the default camera from being set.
        EXPECT_EQ(decideVideoDevice(row.stored, cameras, row.current, row.defaultName), row.expected);
    }
}

TEST(CallRateTable, HoldsTheSixStepsAndReadsStoredValuesUnsigned)
{
    struct Row {
        QVKVideoQuality quality;
        int raw;
        const char *definition;
        int kbps;
        float fps;
    } rows[] = {
        {QVKVideoQuality::callRate256, 0, "qcif", 256, 10.0f},
        {QVKVideoQuality::callRate384, 1, "qvga", 384, 15.0f},
        {QVKVideoQuality::callRate512, 2, "cif", 512, 20.0f},
        {QVKVideoQuality::callRate768, 3, "vga", 768, 20.0f},
        {QVKVideoQuality::callRate1152, 4, "720p", 1152, 20.0f},
        {QVKVideoQuality::callRate1920, 5, "1080p", 1920, 30.0f},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.definition);
        // The stored raw value is the enum's position, 0 to 5, and each step gives the definition,
        // the bandwidth used both ways and the frame rate.
        EXPECT_EQ(int(row.quality), row.raw);
        const CallRateSettings s = callRateSettings(row.quality);
        EXPECT_STREQ(s.videoDefinition, row.definition);
        EXPECT_EQ(s.bandwidthKbps, row.kbps);
        EXPECT_EQ(s.framesPerSecond, row.fps);
        EXPECT_EQ(videoQualityFromStored(row.raw), row.quality);
    }
    // Values outside 0 to 5 are rejected, including 2^32, which would read as 0 if cut to 32 bits,
    // and the smallest 64-bit value.
    for (const qint64 outside : {qint64(-1), qint64(6), std::numeric_limits<qint64>::min(), qint64(1) << 32})
        EXPECT_FALSE(videoQualityFromStored(outside)) << outside;
    // These raw values are fixed because code may index or store by them.
    EXPECT_EQ(int(MediaDeviceType::audioCapture), 0);
    EXPECT_EQ(int(MediaDeviceType::audioPlayback), 1);
    EXPECT_EQ(int(MediaDeviceType::videoCapture), 2);
}

TEST(LinuxDeviceRules, TheSystemDefaultIsTheDefaultRouteElseTheFirstAbleDevice)
{
    using D = LinuxMediaDeviceLayer::AudioDevice;
    // Each device is id, name, driver, can capture, can play.
    const D pulseBoth{"PulseAudio Unknown: " + kBuiltIn, kBuiltIn, "PulseAudio", true, true};
    const D pulseHdmi{"PulseAudio Unknown: " + kHdmi, kHdmi, "PulseAudio", false, true};
    const D pulseMic{"PulseAudio Unknown: " + kWebcamMic, kWebcamMic, "PulseAudio", true, false};
    const D alsaDefault{"ALSA Unknown: default", "default", "ALSA", true, true};
    const D alsaDefaultMute{"ALSA Unknown: default", "default", "ALSA", false, false};
    const std::optional<QString> none;
    struct Row {
        const char *what;
        std::vector<D> devices;
        std::optional<QString> input, output;
    } rows[] = {
        {"ALSA's default route wins wherever it is", {pulseHdmi, pulseBoth, alsaDefault}, "default", "default"},
        {"a default route that cannot work is skipped", {alsaDefaultMute, pulseHdmi, pulseMic}, kWebcamMic, kHdmi},
        {"first able device in the core's order", {pulseMic, pulseBoth, pulseHdmi}, kWebcamMic, kBuiltIn},
        {"nothing able", {alsaDefaultMute}, none, none},
        {"no devices", {}, none, none},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // An ALSA device named "default" wins wherever it stands in the list if it can work in
        // that direction. Otherwise the first device in list order that can capture (input) or
        // play (output) is the default, and none when no device can.
        EXPECT_EQ(LinuxMediaDeviceLayer::systemDefault(row.devices, true), row.input);
        EXPECT_EQ(LinuxMediaDeviceLayer::systemDefault(row.devices, false), row.output);
    }

    using N = LinuxMediaDeviceLayer::NodeKind;
    // Only "video" followed by digits at the folder root is a camera, and only a snd/pcm node
    // ending in "c" (capture) is a microphone. Playback and control nodes, bare pcm names outside
    // snd, and video names inside snd are none.
    const std::pair<const char *, N> nodes[] = {
        {"video0", N::camera},      {"video12", N::camera},          {"video", N::none},
        {"videox", N::none},        {"snd/pcmC1D0c", N::microphone}, {"snd/pcmC1D0p", N::none},
        {"snd/controlC1", N::none}, {"pcmC1D0c", N::none},           {"snd/video0", N::none},
    };
    for (const auto &[node, kind] : nodes)
        EXPECT_EQ(LinuxMediaDeviceLayer::nodeKind(QString::fromLatin1(node)), kind) << node;
}

// ---------------------------------------------------------------------------------------------------------
// On a real core

class MediaDevicesOnACore : public testing::Test
{
protected:
    void SetUp() override
    {
        // The made-up hardware is set before the manager starts, so the core lists these cards and
        // the camera when it is created.
        FakeMediaHardware::setSoundCards(deskCards(true));
        FakeMediaHardware::setCameras({QStringLiteral("/dev/video40")});
        layer = std::make_shared<FakeMediaDeviceLayer>();
        // The fake layer reports the built-in card both ways and video40 as the system defaults
        // until a test changes them.
        layer->defaultInput = kBuiltIn;
        layer->defaultOutput = kBuiltIn;
        layer->defaultCamera = QStringLiteral("/dev/video40");
        test::disableSipLogging();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        manager->setMediaDeviceLayer(layer);
        // A 20 ms list-change delay keeps the delayed-update tests short; one test raises it to an
        // hour.
        manager->setDeviceListChangeDelay(20);
        manager->createAndStart(test::testCustomizer());
        ASSERT_TRUE(manager->core());
        core = manager->core();
        // The core uses files instead of sound cards until a test turns that off to route a call's
        // sound through the made-up cards.
        core->setUseFiles(true);
        test::isolateMediaPorts(core);
        FakeMediaHardware::install(core);
        // The layer set before the start is the one the manager follows, not one it made itself.
        ASSERT_EQ(manager->mediaDeviceLayer(), layer.get());
    }
    void TearDown() override
    {
        // Calls are ended while the core is still held, before the manager goes; a test that reset
        // `core` skips this.
        if (core)
            core->terminateAllCalls();
        manager.reset();
    }

    std::shared_ptr<FakeMediaDeviceLayer> layer;
    std::unique_ptr<CallManager> manager;
    std::shared_ptr<linphone::Core> core;
};

TEST_F(MediaDevicesOnACore, ListsTheCoresDevicesByAbility)
{
    // The lists split by ability and follow the cards' order, with HDMI only among playback and
    // the webcam microphone only among capture.
    EXPECT_EQ(manager->audioCaptureDevices(), (QStringList{kBuiltIn, kUsb, kWebcamMic}));
    EXPECT_EQ(manager->audioPlaybackDevices(), (QStringList{kBuiltIn, kUsb, kHdmi}));
    // The still picture the library always offers is no camera.
    EXPECT_EQ(manager->videoCaptureDevices(), QStringList{"V4L2: /dev/video40"});

    // fullName searches only the list for the given type, so "hdmi" is unknown for capture and
    // "static" for video.
    EXPECT_EQ(manager->fullName("usb", MediaDeviceType::audioCapture), kUsb);
    EXPECT_EQ(manager->fullName("hdmi", MediaDeviceType::audioCapture), std::nullopt);
    EXPECT_EQ(manager->fullName("hdmi", MediaDeviceType::audioPlayback), kHdmi);
    EXPECT_EQ(manager->fullName("webcam", MediaDeviceType::audioPlayback), std::nullopt);
    EXPECT_EQ(manager->fullName("video40", MediaDeviceType::videoCapture), "V4L2: /dev/video40");
    EXPECT_EQ(manager->fullName("static", MediaDeviceType::videoCapture), std::nullopt);

    // A manager that was never started has no core: its lists are empty and the updates return
    // without effect.
    CallManager idle(QStringLiteral("1001"));
    EXPECT_TRUE(idle.audioCaptureDevices().isEmpty());
    EXPECT_TRUE(idle.videoCaptureDevices().isEmpty());
    idle.updateAudioCaptureDevice(); // no core: nothing to do
    idle.applyUserMediaSettings();
}

TEST_F(MediaDevicesOnACore, AStoredPartOfANamePicksThatDeviceAndIsSkippedOnceCurrent)
{
    test::LogCapture log;
    // Parts of names are stored here ("usb", "usb audio"); the manager resolves them against the
    // core's devices at update time.
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("usb"));
    StandardDefaults().setString(MediaSettingsKeys::outputSoundDevice, QStringLiteral("usb audio"));
    manager->updateAudioCaptureDevice();
    manager->updateAudioPlaybackDevice();
    EXPECT_EQ(currentCapture(core), kUsb);
    EXPECT_EQ(currentPlayback(core), kUsb);
    EXPECT_TRUE(log.contains("[CallManager] updateAudioCaptureDevice"));
    // The first update sets the devices and logs no skip.
    EXPECT_FALSE(log.contains("Skip"));

    // Already current: nothing is set again, the skip is logged.
    log.clear();
    manager->updateAudioCaptureDevice();
    manager->updateAudioPlaybackDevice();
    // The skip message quotes the full current name, not the stored text.
    EXPECT_TRUE(log.contains("[CallManager] Skip updateAudioCaptureDevice because the current captureDevice is "
                             "already USB Audio CODEC which is manually changed by the user"));
    EXPECT_TRUE(log.contains("[CallManager] Skip updateAudioPlaybackDevice because the current playbackDevice is "
                             "already USB Audio CODEC which is manually changed by the user"));
    EXPECT_EQ(currentCapture(core), kUsb);

    // Nothing stored: the system's default, even over a device the user picked earlier.
    StandardDefaults().remove(MediaSettingsKeys::inputSoundDevice);
    // With the input choice removed, capture goes to the default while playback keeps its stored
    // choice.
    manager->updateAudioCaptureDevice();
    EXPECT_EQ(currentCapture(core), kBuiltIn);
    EXPECT_EQ(currentPlayback(core), kUsb);
}

TEST_F(MediaDevicesOnACore, AnUnpluggedChoiceFallsBackToTheSystemDefaultAfterTheListChange)
{
    // Input stores the full name and output a part of it, so both forms go through the fallback.
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, kUsb);
    StandardDefaults().setString(MediaSettingsKeys::outputSoundDevice, QStringLiteral("usb"));
    manager->updateAudioCaptureDevice();
    manager->updateAudioPlaybackDevice();
    ASSERT_EQ(currentCapture(core), kUsb);

    // The headset goes; the system now defaults to the speakers and the webcam's microphone.
    FakeMediaHardware::setSoundCards(deskCards(false));
    // The new defaults are set before the announcement, because the delayed update reads them when
    // it runs.
    layer->defaultInput = kWebcamMic;
    layer->defaultOutput = kHdmi;
    layer->changeDeviceList();
    // Eventual, because the update follows the announcement after the 20 ms list-change delay.
    ASSERT_EVENTUALLY(currentCapture(core) == kWebcamMic && currentPlayback(core) == kHdmi, true)
        << currentCapture(core) << " / " << currentPlayback(core);
    // With the card gone, the stored name no longer resolves to any capture device.
    EXPECT_FALSE(manager->fullName("usb", MediaDeviceType::audioCapture));

    // Plugged in again: the stored choice wins again.
    FakeMediaHardware::setSoundCards(deskCards(true));
    // The stored keys were never removed, so the next list change brings the choice back.
    layer->changeDeviceList();
    EXPECT_EVENTUALLY(currentCapture(core) == kUsb && currentPlayback(core) == kUsb, true);
}

TEST_F(MediaDevicesOnACore, ANewDefaultDeviceIsAppliedAtOnceUnlessTheUserChose)
{
    test::LogCapture log;
    // With nothing stored, a new default input is applied as soon as its notification is handled.
    layer->changeDefaultInput(kWebcamMic);
    ASSERT_EVENTUALLY(currentCapture(core), kWebcamMic);
    EXPECT_TRUE(log.contains("[CallManager] Notification: defaultInputDeviceChanged"));
    layer->changeDefaultOutput(kHdmi);
    ASSERT_EVENTUALLY(currentPlayback(core), kHdmi);
    EXPECT_TRUE(log.contains("[CallManager] Notification: defaultOutputDeviceChanged"));

    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("built-in"));
    // Once a choice is stored, a new default is announced but changes nothing. The notification
    // count shows it was handled, and drainEvents makes sure nothing applied late.
    layer->changeDefaultInput(kUsb);
    ASSERT_EVENTUALLY(countLines(log, "[CallManager] Notification: defaultInputDeviceChanged"), 2);
    test::drainEvents();
    EXPECT_EQ(currentCapture(core), kBuiltIn);

    // No default at all: the current device stays.
    StandardDefaults().remove(MediaSettingsKeys::inputSoundDevice);
    // A default of none with no choice stored leaves the current device in place.
    layer->changeDefaultInput(std::nullopt);
    ASSERT_EVENTUALLY(countLines(log, "[CallManager] Notification: defaultInputDeviceChanged"), 3);
    EXPECT_EQ(currentCapture(core), kBuiltIn);
}

TEST_F(MediaDevicesOnACore, EachListChangeBringsItsOwnUpdateAMomentLater)
{
    test::LogCapture log;
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("usb"));

    // The update waits: with a long delay nothing has happened once the announcement was handled.
    manager->setDeviceListChangeDelay(3600 * 1000);
    layer->changeDeviceList();
    ASSERT_EVENTUALLY(log.contains("[CallManager] Notification: deviceListChanged"), true);
    test::drainEvents();
    // No update ran, so capture is still the built-in card despite the stored "usb".
    EXPECT_FALSE(log.contains("updateAudioCaptureDevice"));
    EXPECT_EQ(currentCapture(core), kBuiltIn);

    // Two changes, two updates (capture, then playback), each after its own delay.
    log.clear();
    manager->setDeviceListChangeDelay(20);
    // Two announcements give two updates, each capture then playback, rather than one update for
    // both.
    layer->changeDeviceList();
    layer->changeDeviceList();
    ASSERT_EVENTUALLY(countLines(log, "[CallManager] updateAudioPlaybackDevice"), 2);
    test::drainEvents();
    QStringList updates;
    for (const QString &line : log.lines())
        if (line.endsWith("] updateAudioCaptureDevice") || line.endsWith("] updateAudioPlaybackDevice"))
            updates << line.section(' ', -1);
    EXPECT_EQ(updates,
              (QStringList{"updateAudioCaptureDevice", "updateAudioPlaybackDevice", "updateAudioCaptureDevice",
                           "updateAudioPlaybackDevice"}));
    // The first update set USB and the second found it already current, so exactly one skip line
    // appears.
    EXPECT_EQ(currentCapture(core), kUsb);
    // The second update found the choice in place.
    EXPECT_EQ(countLines(log, "is already USB Audio CODEC which is manually changed by the user"), 1);
}

TEST_F(MediaDevicesOnACore, UnknownNamesChangeNothingAndSayWhich)
{
    test::LogCapture log;
    // These calls take names directly, not stored settings.
    manager->setAudioCaptureDevice(kUsb);
    manager->setAudioPlaybackDevice(kHdmi);
    ASSERT_EQ(currentCapture(core), kUsb);

    // "hdmi" exists only as a playback device, so the capture lookup fails and logs the name as
    // given.
    manager->setAudioCaptureDevice(QStringLiteral("hdmi")); // plays only
    manager->setAudioPlaybackDevice(QStringLiteral("Jabra"));
    EXPECT_TRUE(log.contains("[CallManager] Cannot find audio capture device with name \"hdmi\""));
    EXPECT_TRUE(log.contains("[CallManager] Cannot find audio playback device with name \"Jabra\""));
    EXPECT_EQ(currentCapture(core), kUsb);
    EXPECT_EQ(currentPlayback(core), kHdmi);

    const std::string camera = core->getVideoDevice();
    // An unknown camera identifier logs and leaves the video device unchanged.
    manager->setVideoCaptureDevice(QStringLiteral("V4L2: /dev/video99"));
    EXPECT_TRUE(log.contains("[CallManager] cannot change video capture device"));
    EXPECT_EQ(core->getVideoDevice(), camera);
}

TEST_F(MediaDevicesOnACore, CamerasFollowTheChoiceTheDefaultAndHotPlug)
{
    test::LogCapture log;
    const std::string cam40 = "V4L2: /dev/video40";
    const std::string cam41 = "V4L2: /dev/video41";

    // No choice: the default camera, looked up among the cameras.
    manager->updateVideoCaptureDevice();
    // With no choice, the layer's default camera name is resolved to its full identifier before it
    // is set.
    EXPECT_EQ(core->getVideoDevice(), cam40);
    EXPECT_TRUE(log.contains("[CallManager] setVideoCaptureDevice(to: V4L2: /dev/video40)"));

    // The chosen camera is plugged in: the core looks for cameras again and takes it.
    StandardDefaults().setString(MediaSettingsKeys::videoCaptureDevice, QStringLiteral("VIDEO41"));
    // The hardware is changed before the announcement, so the core finds the new camera when it
    // looks for cameras again.
    FakeMediaHardware::setCameras({QStringLiteral("/dev/video40"), QStringLiteral("/dev/video41")});
    layer->connectDevice(FakeMediaDeviceLayer::camera(QStringLiteral("/dev/video41")));
    // "VIDEO41" matches the identifier without regard to case.
    ASSERT_EVENTUALLY(core->getVideoDevice(), cam41);
    EXPECT_EQ(manager->videoCaptureDevices(), (QStringList{"V4L2: /dev/video40", "V4L2: /dev/video41"}));

    // Already current: skipped.
    log.clear();
    manager->updateVideoCaptureDevice();
    EXPECT_TRUE(log.contains("Skip updateVideoCaptureDevice because the current videoDevice is already V4L2: "
                             "/dev/video41 which is manually changed by the user"));

    // A microphone coming or going is no camera event.
    log.clear();
    // Microphone events must not make the core look for cameras again, so the detection count must
    // stay the same.
    const int detections = FakeMediaHardware::cameraDetections();
    layer->connectDevice(FakeMediaDeviceLayer::microphone(QStringLiteral("/dev/snd/pcmC3D0c")));
    layer->disconnectDevice(FakeMediaDeviceLayer::microphone(QStringLiteral("/dev/snd/pcmC3D0c")));
    test::drainEvents();
    EXPECT_FALSE(log.contains("updateVideoCaptureDevice"));
    EXPECT_EQ(FakeMediaHardware::cameraDetections(), detections);

    // Unplugged: back to the default camera.
    FakeMediaHardware::setCameras({QStringLiteral("/dev/video40")});
    // The stored choice remains, but with its camera gone the default camera is chosen again.
    layer->disconnectDevice(FakeMediaDeviceLayer::camera(QStringLiteral("/dev/video41")));
    ASSERT_EVENTUALLY(core->getVideoDevice(), cam40);

    // No camera at all and no default: nothing is changed.
    log.clear();
    // The layer now reports no default camera and nothing is stored, so the update logs that no
    // camera was found.
    layer->defaultCamera.reset();
    StandardDefaults().remove(MediaSettingsKeys::videoCaptureDevice);
    manager->updateVideoCaptureDevice();
    EXPECT_TRUE(log.contains("[CallManager] updateVideoCaptureDevice: no camera found"));
    // The current device stays as it was.
    EXPECT_EQ(core->getVideoDevice(), cam40);
    // Every camera search in this test, including those started by announcements, ran on the main
    // thread.
    EXPECT_TRUE(FakeMediaHardware::camerasDetectedOnMainThreadOnly());
}

TEST_F(MediaDevicesOnACore, CameraEventsFromAnotherThreadReachTheCoreOnTheMainThread)
{
    FakeMediaHardware::setCameras({QStringLiteral("/dev/video40"), QStringLiteral("/dev/video42")});
    StandardDefaults().setString(MediaSettingsKeys::videoCaptureDevice, QStringLiteral("/dev/video42"));
    // The detection count before the post shows that a new camera search happened because of it.
    const int detections = FakeMediaHardware::cameraDetections();
    // Posted synchronously on a thread of its own, as a system might.
    std::thread poster([] {
        NotificationCenter::defaultCenter().post(MediaDeviceLayer::kCaptureDeviceWasConnected,
                                                 QVariant::fromValue(FakeMediaDeviceLayer::camera("/dev/video42")));
    });
    poster.join();
    // The manager must pass the event to the main thread before the core searches and changes the
    // camera.
    ASSERT_EVENTUALLY(core->getVideoDevice(), "V4L2: /dev/video42");
    EXPECT_GT(FakeMediaHardware::cameraDetections(), detections);
    EXPECT_TRUE(FakeMediaHardware::camerasDetectedOnMainThreadOnly());
}

TEST_F(MediaDevicesOnACore, TheUpdatesAndCameraHandlersCanBeSentByName)
{
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("usb"));
    StandardDefaults().setString(MediaSettingsKeys::outputSoundDevice, QStringLiteral("hdmi"));
    // The methods must be invokable by name; on the manager's own thread the call runs at once, so
    // the core can be checked right after.
    EXPECT_TRUE(QMetaObject::invokeMethod(manager.get(), "updateAudioCaptureDevice"));
    EXPECT_TRUE(QMetaObject::invokeMethod(manager.get(), "updateAudioPlaybackDevice"));
    EXPECT_EQ(currentCapture(core), kUsb);
    EXPECT_EQ(currentPlayback(core), kHdmi);

    FakeMediaHardware::setCameras({QStringLiteral("/dev/video40"), QStringLiteral("/dev/video43")});
    StandardDefaults().setString(MediaSettingsKeys::videoCaptureDevice, QStringLiteral("video43"));
    // A connect notification carrying a camera device and an empty userInfo, passed by value
    // through Q_ARG.
    const Notification plugged{MediaDeviceLayer::kCaptureDeviceWasConnected,
                               QVariant::fromValue(FakeMediaDeviceLayer::camera("/dev/video43")),
                               {}};
    EXPECT_TRUE(
        QMetaObject::invokeMethod(manager.get(), "captureDeviceWasConnected", Q_ARG(tarnel::Notification, plugged)));
    EXPECT_EQ(core->getVideoDevice(), "V4L2: /dev/video43");
    FakeMediaHardware::setCameras({QStringLiteral("/dev/video40")});
    EXPECT_TRUE(
        QMetaObject::invokeMethod(manager.get(), "captureDeviceWasDisconnected", Q_ARG(tarnel::Notification, plugged)));
    // The stored choice is still "video43", but with its camera gone the default video40 is taken.
    EXPECT_EQ(core->getVideoDevice(), "V4L2: /dev/video40");
    EXPECT_TRUE(QMetaObject::invokeMethod(manager.get(), "updateVideoCaptureDevice"));
}

TEST_F(MediaDevicesOnACore, TheCallRateIsReadBackFromTheCore)
{
    struct Row {
        const char *what;
        std::optional<qint64> stored; // none: the key is missing
        const char *definition;
        int kbps;
        float fps;
    } rows[] = {
        {"missing", std::nullopt, "qcif", 256, 10.0f},
        {"5", 5, "1080p", 1920, 30.0f},
        {"0", 0, "qcif", 256, 10.0f},
        {"1", 1, "qvga", 384, 15.0f},
        {"2", 2, "cif", 512, 20.0f},
        {"3", 3, "vga", 768, 20.0f},
        {"4", 4, "720p", 1152, 20.0f},
        // Outside the table: left as the previous row set it.
        {"-1", -1, "720p", 1152, 20.0f},
        {"6", 6, "720p", 1152, 20.0f},
    };
    // Before any rate the core has the engine's own 720p.
    ASSERT_EQ(core->getPreferredVideoDefinition()->getName(), "720p");
    // The rows run in order on one core and each builds on the last: a missing key gives step 0
    // (qcif), and the out-of-range rows leave the values that row "4" set.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.stored)
            SecureSuite().setInteger(MediaSettingsKeys::callRate, *row.stored);
        else
            SecureSuite().remove(MediaSettingsKeys::callRate);
        // Applying sets both definitions, both bandwidths and the frame rate from the stored step.
        manager->applyUserMediaSettings();
        EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), row.definition);
        EXPECT_EQ(core->getPreviewVideoDefinition()->getName(), row.definition);
        EXPECT_EQ(core->getDownloadBandwidth(), row.kbps);
        EXPECT_EQ(core->getUploadBandwidth(), row.kbps);
        EXPECT_FLOAT_EQ(core->getPreferredFramerate(), row.fps);
    }

    // changeCallRate applies a step at once, without going through the stored setting.
    manager->changeCallRate(QVKVideoQuality::callRate1920);
    EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), "1080p");
    EXPECT_EQ(core->getDownloadBandwidth(), 1920);
    EXPECT_EQ(core->getUploadBandwidth(), 1920);
    EXPECT_FLOAT_EQ(core->getPreferredFramerate(), 30.0f);

    // A size the library does not know changes nothing at all.
    test::LogCapture log;
    // A definition the library cannot create fails the whole apply, leaving bandwidth and frame
    // rate unchanged as well.
    EXPECT_FALSE(CallManager::applyCallRate(core, {"8k", 99999, 60.0f}));
    EXPECT_TRUE(log.contains("[CallManager] cannot create video definition"));
    EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), "1080p");
    EXPECT_EQ(core->getDownloadBandwidth(), 1920);
    EXPECT_FLOAT_EQ(core->getPreferredFramerate(), 30.0f);
}

TEST_F(MediaDevicesOnACore, SignInAppliesRateDevicesAndTheLogSwitchInOrder)
{
    test::LogCapture log;
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("usb"));
    StandardDefaults().setString(MediaSettingsKeys::outputSoundDevice, QStringLiteral("hdmi"));
    StandardDefaults().setString(MediaSettingsKeys::videoCaptureDevice, QStringLiteral("/dev/video40"));
    // Step 3 gives vga. A logging setting of 0 turns log collection on and 1 turns it off, as
    // checked below.
    SecureSuite().setInteger(MediaSettingsKeys::callRate, 3);
    SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 0);
    manager->applyUserMediaSettings();
    EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), "vga");
    EXPECT_EQ(currentCapture(core), kUsb);
    EXPECT_EQ(currentPlayback(core), kHdmi);
    EXPECT_EQ(core->getVideoDevice(), "V4L2: /dev/video40");
    EXPECT_TRUE(QVKLinphoneWrapper::logCollectionEnabled());
    QStringList order;
    // Picks the update lines by their last word to check the order: capture, playback, then
    // camera.
    for (const QString &line : log.lines())
        if (line.endsWith("] updateAudioCaptureDevice") || line.endsWith("] updateAudioPlaybackDevice")
            || line.endsWith("] updateVideoCaptureDevice"))
            order << line.section(' ', -1);
    EXPECT_EQ(order,
              (QStringList{"updateAudioCaptureDevice", "updateAudioPlaybackDevice", "updateVideoCaptureDevice"}));

    SecureSuite().setInteger(CallManager::kLoggingSettingsKey, 1);
    manager->applyUserMediaSettings();
    EXPECT_FALSE(QVKLinphoneWrapper::logCollectionEnabled());
}

// Right after the start the choices apply to the devices as the core listed them: it is not asked to look for
// its sound devices again. Any other time it looks again before each of the three choices.
TEST_F(MediaDevicesOnACore, AtTheStartTheChoicesApplyWithoutTheCoreLookingForItsDevicesAgain)
{
    test::LogCapture log;
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("usb"));
    StandardDefaults().setString(MediaSettingsKeys::outputSoundDevice, QStringLiteral("hdmi"));
    StandardDefaults().setString(MediaSettingsKeys::videoCaptureDevice, QStringLiteral("/dev/video40"));
    SecureSuite().setInteger(MediaSettingsKeys::callRate, 3);
    // The manager counts how many times the core was asked to list its sound devices again.
    const quint64 before = manager->soundDeviceListings();

    // At start the lists the core made at creation are used, so the count does not move, yet each
    // of the three updates runs once.
    manager->applyUserMediaSettings(CallManager::DeviceLists::asListedAtStart);
    EXPECT_EQ(manager->soundDeviceListings(), before);
    EXPECT_EQ(core->getPreferredVideoDefinition()->getName(), "vga");
    EXPECT_EQ(currentCapture(core), kUsb);
    EXPECT_EQ(currentPlayback(core), kHdmi);
    EXPECT_EQ(core->getVideoDevice(), "V4L2: /dev/video40");
    EXPECT_EQ(countLines(log, "] updateAudioCaptureDevice"), 1);
    EXPECT_EQ(countLines(log, "] updateAudioPlaybackDevice"), 1);
    EXPECT_EQ(countLines(log, "] updateVideoCaptureDevice"), 1);

    manager->applyUserMediaSettings();
    // Any other call lists the sound devices again before each of the three choices: three more
    // listings.
    EXPECT_EQ(manager->soundDeviceListings(), before + 3);
    EXPECT_EQ(currentCapture(core), kUsb);
    EXPECT_EQ(currentPlayback(core), kHdmi);
}

TEST_F(MediaDevicesOnACore, StopEndsTheDeviceFollowing)
{
    test::LogCapture log;
    // Stopping drops the layer, so its later announcements reach no handler and nothing is logged.
    manager->stop();
    EXPECT_EQ(manager->mediaDeviceLayer(), nullptr);
    layer->changeDeviceList();
    layer->changeDefaultInput(kUsb);
    layer->connectDevice(FakeMediaDeviceLayer::camera(QStringLiteral("/dev/video40")));
    test::drainEvents();
    EXPECT_FALSE(log.contains("Notification:"));
    EXPECT_FALSE(log.contains("updateVideoCaptureDevice"));
    // Dropping the core makes TearDown skip terminateAllCalls on the stopped manager.
    core.reset();
}

TEST_F(MediaDevicesOnACore, ARunningCallSwitchesToTheNewDevices)
{
    test::PeerCore peer;
    ASSERT_TRUE(peer.start());
    // The peer answers by itself, so the call reaches StreamsRunning without help.
    peer.autoAccept = true;
    // The call's sound goes through the made-up cards (silence in, nothing out).
    core->setUseFiles(false);
    core->enableEchoCancellation(false);
    const auto call = manager->call(peer.address());
    ASSERT_TRUE(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning);
    ASSERT_TRUE(call->getInputAudioDevice());
    // Before any choice, the call's input is the default built-in card.
    EXPECT_EQ(call->getInputAudioDevice()->getDeviceName(), kBuiltIn.toStdString());

    test::LogCapture log;
    // Each change is applied to the running call's own devices, not only to the core's settings
    // for later calls.
    manager->setAudioCaptureDevice(QStringLiteral("webcam"));
    manager->setAudioPlaybackDevice(QStringLiteral("hdmi"));
    manager->setVideoCaptureDevice(QStringLiteral("V4L2: /dev/video40"));
    ASSERT_TRUE(call->getInputAudioDevice());
    ASSERT_TRUE(call->getOutputAudioDevice());
    EXPECT_EQ(call->getInputAudioDevice()->getDeviceName(), kWebcamMic.toStdString());
    EXPECT_EQ(call->getOutputAudioDevice()->getDeviceName(), kHdmi.toStdString());
    EXPECT_EQ(currentCapture(core), kWebcamMic);
    EXPECT_EQ(currentPlayback(core), kHdmi);
    EXPECT_EQ(core->getVideoDevice(), "V4L2: /dev/video40");
    EXPECT_FALSE(log.contains("Fail to update call"));
    EXPECT_FALSE(log.contains("cannot change video capture device"));
    // The call must stay streaming for the whole 200 ms, not only at the moment of the change.
    tarnel::test::nothingHappensFor(200, "The call stays up after the change, not only at it",
                                    [&] { return call->getState() == linphone::Call::State::StreamsRunning; });
    EXPECT_EQ(call->getState(), linphone::Call::State::StreamsRunning);

    core->terminateAllCalls();
    // Waits until neither side has a call before the peer goes out of scope.
    waitUntil([&] { return core->getCallsNb() == 0 && peer.core()->getCallsNb() == 0; });
}

// A headset only the sound server had (Bluetooth) goes without a trace in /dev, so nothing is announced: the
// next call, placed or answered, plays through the system's device, not into the headset that is gone.
TEST_F(MediaDevicesOnACore, AnOutputGoneFromTheSoundServerAloneGivesWayToTheSystemsForTheNextCall)
{
    const QString headset = QStringLiteral("Bluetooth Headset");
    std::vector<FakeMediaHardware::SoundCard> withHeadset = deskCards(false);
    withHeadset.push_back({headset, true, true});
    FakeMediaHardware::setSoundCards(withHeadset);
    // Reloading makes the core list the headset before the choice is resolved.
    core->reloadSoundDevices();
    StandardDefaults().setString(MediaSettingsKeys::inputSoundDevice, QStringLiteral("bluetooth"));
    StandardDefaults().setString(MediaSettingsKeys::outputSoundDevice, QStringLiteral("bluetooth"));
    manager->updateAudioCaptureDevice();
    manager->updateAudioPlaybackDevice();
    ASSERT_EQ(currentPlayback(core), headset);
    ASSERT_EQ(currentCapture(core), headset);

    test::PeerCore peer;
    ASSERT_TRUE(peer.start());
    core->setUseFiles(false);
    core->enableEchoCancellation(false);
    // The first pass places a call and the second answers one, each starting with the headset just
    // gone.
    for (const bool placed : {true, false}) {
        SCOPED_TRACE(placed ? "placed" : "answered");
        // The headset is taken away with no announcement, so nothing updates the devices until a
        // call starts.
        FakeMediaHardware::setSoundCards(deskCards(false)); // the headset is gone; no announcement
        test::LogCapture log;
        std::shared_ptr<linphone::Call> call;
        if (placed) {
            peer.autoAccept = true;
            call = manager->call(peer.address());
        } else {
            peer.autoAccept = false;
            // The peer dials this core on loopback at the UDP port it actually uses.
            const int port = core->getTransportsUsed()->getUdpPort();
            ASSERT_TRUE(peer.core()->invite("sip:1001@127.0.0.1:" + std::to_string(port)));
            ASSERT_EVENTUALLY(core->getCallsNb(), 1);
            call = core->getCalls().front();
            manager->accept(call, false);
        }
        ASSERT_TRUE(call);
        ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning);
        ASSERT_TRUE(call->getOutputAudioDevice());
        ASSERT_TRUE(call->getInputAudioDevice());
        // Both directions are on the built-in card: the system's device takes over from the
        // missing headset.
        EXPECT_EQ(call->getOutputAudioDevice()->getDeviceName(), kBuiltIn.toStdString());
        EXPECT_EQ(call->getInputAudioDevice()->getDeviceName(), kBuiltIn.toStdString());
        // The log quotes the stored text, not a full device name.
        EXPECT_TRUE(log.contains("[CallManager] the chosen playback device \"bluetooth\" is not connected: the "
                                 "system's is used"));
        core->terminateAllCalls();
        waitUntil([&] { return core->getCallsNb() == 0 && peer.core()->getCallsNb() == 0; });

        // It comes back: the next call is the headset's again.
        FakeMediaHardware::setSoundCards(withHeadset);
        // With the headset back, a check like the one made before a call puts playback on it
        // again.
        manager->checkAudioDevicesBeforeCall(0);
        EXPECT_EQ(currentPlayback(core), headset);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The program's Linux device layer on a real core, with a folder standing in for /dev

class LinuxLayerOnACore : public testing::Test
{
protected:
    void SetUp() override
    {
        // Without the USB card, so a later test can add it and see a list change.
        FakeMediaHardware::setSoundCards(deskCards(false));
        FakeMediaHardware::setCameras({QStringLiteral("/dev/video40")});
        test::disableSipLogging();
        manager = std::make_unique<CallManager>(QStringLiteral("1001"));
        // The engine follows a layer of its own; the one under test is made here.
        manager->setMediaDeviceLayer(std::make_shared<FakeMediaDeviceLayer>());
        manager->createAndStart(test::testCustomizer());
        ASSERT_TRUE(manager->core());
        core = manager->core();
        core->setUseFiles(true);
        FakeMediaHardware::install(core);
        // The snd subfolder must exist before the layer is created, so nodes placed there are
        // seen.
        ASSERT_TRUE(QDir(dev.path()).mkdir("snd"));
        layer = std::make_unique<LinuxMediaDeviceLayer>(core, nullptr, dev.path());
        // A 10 ms coalesce interval keeps the waits for node announcements short.
        layer->setCoalesceInterval(10);
        // Each of the five notifications is recorded, and each must arrive on the main thread.
        for (const QString &name :
             {MediaDeviceLayer::kDefaultInputDeviceChanged, MediaDeviceLayer::kDefaultOutputDeviceChanged,
              MediaDeviceLayer::kDeviceListChanged, MediaDeviceLayer::kCaptureDeviceWasConnected,
              MediaDeviceLayer::kCaptureDeviceWasDisconnected})
            NotificationCenter::defaultCenter().addObserver(name, &context, [this](const Notification &n) {
                EXPECT_TRUE(isMainThread());
                got.append(n);
            });
    }
    void TearDown() override
    {
        layer.reset();
        manager.reset();
    }
    void touch(const QString &relative)
    {
        QFile f(dev.filePath(relative));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QStringList names() const
    {
        QStringList out;
        for (const Notification &n : got) {
            QString entry = n.name;
            // Capture-device notifications are written as name, path relative to the folder and
            // media type; any other notification must carry the layer's sender object.
            if (n.object.metaType() == QMetaType::fromType<CaptureDevice>()) {
                const auto d = n.object.value<CaptureDevice>();
                entry += QLatin1Char(' ') + QDir(dev.path()).relativeFilePath(d.uniqueId)
                    + (d.hasMediaType(CaptureDevice::MediaType::video) ? " video" : " audio");
            } else {
                EXPECT_EQ(n.object, layer->senderObject());
            }
            out << entry;
        }
        return out;
    }

    QTemporaryDir dev;
    std::unique_ptr<CallManager> manager;
    std::shared_ptr<linphone::Core> core;
    std::unique_ptr<LinuxMediaDeviceLayer> layer;
    QObject context;
    QList<Notification> got;
};

TEST_F(LinuxLayerOnACore, ReportsTheCoresDefaultsAndOnlyRealListChanges)
{
    EXPECT_EQ(layer->defaultInputDeviceName(), kBuiltIn);
    EXPECT_EQ(layer->defaultOutputDeviceName(), kBuiltIn);
    EXPECT_EQ(layer->defaultVideoCaptureDeviceName(), "/dev/video40");

    // The engine's own reloads find the same devices: no announcement.
    core->reloadSoundDevices();
    // The core's reloads and the manager's updates find the same devices as before, so nothing is
    // announced.
    manager->updateAudioCaptureDevice();
    test::drainEvents();
    EXPECT_TRUE(got.isEmpty()) << names().join(", ");

    // The built-in card goes: the list changed and so did both defaults.
    FakeMediaHardware::setSoundCards({{kHdmi, false, true}, {kWebcamMic, true, false}});
    // With the built-in card gone, the first device able to capture is now the webcam microphone
    // and the first able to play is HDMI, so the list change is followed by both default changes.
    core->reloadSoundDevices();
    ASSERT_EVENTUALLY(got.size(), 3);
    EXPECT_EQ(names(),
              (QStringList{MediaDeviceLayer::kDeviceListChanged, MediaDeviceLayer::kDefaultInputDeviceChanged,
                           MediaDeviceLayer::kDefaultOutputDeviceChanged}));
    EXPECT_EQ(layer->defaultInputDeviceName(), kWebcamMic);
    EXPECT_EQ(layer->defaultOutputDeviceName(), kHdmi);

    // A new card after the others changes the list, not the defaults.
    got.clear();
    // USB is added after the others, so the first able devices stay the same and only the list
    // change is announced.
    FakeMediaHardware::setSoundCards({{kHdmi, false, true}, {kWebcamMic, true, false}, {kUsb, true, true}});
    core->reloadSoundDevices();
    ASSERT_EVENTUALLY(got.isEmpty(), false);
    test::drainEvents();
    EXPECT_EQ(names(), QStringList{MediaDeviceLayer::kDeviceListChanged});

    // With no cameras, the layer reports no default camera.
    FakeMediaHardware::setCameras({});
    core->reloadVideoDevices();
    EXPECT_EQ(layer->defaultVideoCaptureDeviceName(), std::nullopt);
}

TEST_F(LinuxLayerOnACore, DeviceNodesThatComeAndGoAreAnnouncedAndReloadTheSoundDevices)
{
    // A camera node.
    touch("video7");
    // Each node is one announcement, with its path relative to the folder.
    ASSERT_EVENTUALLY(got.isEmpty(), false);
    test::drainEvents();
    EXPECT_EQ(names(), QStringList{MediaDeviceLayer::kCaptureDeviceWasConnected + " video7 video"});

    // A USB headset: several sound nodes at once; the core finds the new card.
    got.clear();
    FakeMediaHardware::setSoundCards(deskCards(true));
    // Of the three sound nodes only the capture node is announced as a microphone, and the sound
    // devices are reloaded so the core sees the USB card.
    touch("snd/controlC3");
    touch("snd/pcmC3D0p");
    touch("snd/pcmC3D0c");
    const QString micCame = MediaDeviceLayer::kCaptureDeviceWasConnected + " snd/pcmC3D0c audio";
    ASSERT_EVENTUALLY(names().contains(MediaDeviceLayer::kDeviceListChanged) && names().contains(micCame), true)
        << names().join(", ");
    test::drainEvents();
    // After draining, the microphone was announced exactly once.
    EXPECT_EQ(names().count(micCame), 1);
    EXPECT_TRUE(manager->audioCaptureDevices().contains(kUsb));

    // Both go.
    got.clear();
    FakeMediaHardware::setSoundCards(deskCards(false));
    // Only the capture node and the camera node are removed; removing them must bring the
    // disconnect announcements and a list change.
    ASSERT_TRUE(QFile::remove(dev.filePath("snd/pcmC3D0c")));
    ASSERT_TRUE(QFile::remove(dev.filePath("video7")));
    const QString micWent = MediaDeviceLayer::kCaptureDeviceWasDisconnected + " snd/pcmC3D0c audio";
    const QString cameraWent = MediaDeviceLayer::kCaptureDeviceWasDisconnected + " video7 video";
    // The superset match allows other notifications in between, in any order.
    ASSERT_EVENTUALLY(names(), testing::IsSupersetOf({MediaDeviceLayer::kDeviceListChanged, micWent, cameraWent}))
        << names().join(", ");
    EXPECT_FALSE(manager->audioCaptureDevices().contains(kUsb));
}
