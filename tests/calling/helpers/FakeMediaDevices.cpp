/*
 * Implements the hand-driven device layer's announcements and the fake sound and camera drivers
 * that FakeMediaHardware puts into a SIP core's media factory. Each layer method either stores a
 * default and posts the matching layer event, or posts a capture-device event. The drivers read
 * process-wide lists guarded by one mutex: setSoundCards and setCameras fill them, and the media
 * library's detect callbacks turn them into cards and cameras on each reload. install has to run
 * before those reloads reach the callbacks; camera detection also counts its runs and remembers
 * whether any ran off the main thread.
 */
#include "FakeMediaDevices.h"

#include "foundation/NotificationCenter.h"

#include <linphone++/linphone.hh>
#include <linphone/core.h>
#include <mediastreamer2/allfilters.h>
#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/mssndcard.h>
#include <mediastreamer2/mswebcam.h>

#include <atomic>
#include <cstring>
#include <set>

namespace tarnel::test {

void FakeMediaDeviceLayer::changeDefaultInput(const std::optional<QString> &name)
{
    // The name is stored before the event is posted, so a listener that asks
    // defaultInputDeviceName on the announcement gets the new value.
    defaultInput = name;
    postLayerEvent(kDefaultInputDeviceChanged);
}

void FakeMediaDeviceLayer::changeDefaultOutput(const std::optional<QString> &name)
{
    defaultOutput = name;
    postLayerEvent(kDefaultOutputDeviceChanged);
}

void FakeMediaDeviceLayer::changeDeviceList() { postLayerEvent(kDeviceListChanged); }

void FakeMediaDeviceLayer::connectDevice(const CaptureDevice &device)
{
    postCaptureDeviceEvent(kCaptureDeviceWasConnected, device);
}

void FakeMediaDeviceLayer::disconnectDevice(const CaptureDevice &device)
{
    postCaptureDeviceEvent(kCaptureDeviceWasDisconnected, device);
}

CaptureDevice FakeMediaDeviceLayer::camera(const QString &node)
{
    return {node, node, CaptureDevice::MediaType::video};
}

CaptureDevice FakeMediaDeviceLayer::microphone(const QString &node)
{
    return {node, node, CaptureDevice::MediaType::audio};
}

namespace {

// Guards g_cards and g_cameras, which tests set from their own thread while the library's detect
// callbacks read them, possibly from another thread.
std::mutex g_mutex;
std::vector<FakeMediaHardware::SoundCard> g_cards;
QStringList g_cameras;
// Atomic because detectCameras may run on a thread other than the main one.
std::atomic<int> g_cameraDetections{0};
std::atomic<bool> g_camerasOffMain{false};

MSFilter *createSilence(MSSndCard *card)
{
    return ms_factory_create_filter(ms_snd_card_get_factory(card), MS_VOID_SOURCE_ID);
}

MSFilter *createSink(MSSndCard *card)
{
    return ms_factory_create_filter(ms_snd_card_get_factory(card), MS_VOID_SINK_ID);
}

void detectCards(MSSndCardManager *manager);

// Built once at static initialization; install tells the fake cards from the machine's by this
// object's address, so it must stay a single object.
MSSndCardDesc g_cardDriver = [] {
    MSSndCardDesc d{};
    d.driver_type = "TestSound";
    d.detect = detectCards;
    d.create_reader = createSilence;
    d.create_writer = createSink;
    return d;
}();

void detectCards(MSSndCardManager *manager)
{
    std::lock_guard lock(g_mutex);
    // Each detection makes a new card for every entry, so an empty list leaves the manager with no
    // cards once the machine's drivers are gone.
    for (const auto &c : g_cards) {
        MSSndCard *card = ms_snd_card_new_with_name(&g_cardDriver, c.name.toUtf8().constData());
        // For example, canRecord true and canPlay false gives a capture-only card; both false
        // gives a card with no capabilities.
        card->capabilities = (c.canRecord ? MS_SND_CARD_CAP_CAPTURE : 0u) | (c.canPlay ? MS_SND_CARD_CAP_PLAYBACK : 0u);
        ms_snd_card_manager_add_card(manager, card);
    }
}

MSFilter *createStillPicture(MSWebCam *cam)
{
    return ms_factory_create_filter(ms_web_cam_get_factory(cam), MS_STATIC_IMAGE_ID);
}

void detectCameras(MSWebCamManager *manager);

MSWebCamDesc g_cameraDriver = [] {
    MSWebCamDesc d{};
    // The system cameras' driver, so the engine takes these for cameras.
    d.driver_type = "V4L2";
    d.detect = detectCameras;
    d.create_reader = createStillPicture;
    return d;
}();

void detectCameras(MSWebCamManager *manager)
{
    // Counted on every run, including runs that find no cameras.
    ++g_cameraDetections;
    // The flag only ever turns on, so one detection off the main thread makes
    // camerasDetectedOnMainThreadOnly false for the rest of the process.
    if (!isMainThread())
        g_camerasOffMain = true;
    std::lock_guard lock(g_mutex);
    for (const QString &node : g_cameras) {
        MSWebCam *cam = ms_web_cam_new(&g_cameraDriver);
        // Freed by the library with free().
        cam->name = ::strdup(node.toUtf8().constData());
        ms_web_cam_manager_add_cam(manager, cam);
    }
}

} // namespace

void FakeMediaHardware::install(const std::shared_ptr<linphone::Core> &core)
{
    MSFactory *factory = linphone_core_get_ms_factory(core->cPtr());
    MSSndCardManager *cards = ms_factory_get_snd_card_manager(factory);
    // The machine's own drivers (ALSA, PulseAudio) go: their devices differ from one machine to the next.
    std::set<MSSndCardDesc *> others;
    // Drivers are gathered into a set first, so a driver shared by several cards is unregistered
    // once.
    for (const bctbx_list_t *it = ms_snd_card_manager_get_list(cards); it; it = it->next) {
        auto *card = static_cast<MSSndCard *>(it->data);
        if (card->desc != &g_cardDriver)
            others.insert(card->desc);
    }
    for (MSSndCardDesc *desc : others)
        ms_snd_card_manager_unregister_desc(cards, desc);
    // Registered only after the machine's drivers are gone, so the card list the reload builds
    // holds just the test's cards.
    ms_snd_card_manager_register_desc(cards, &g_cardDriver);
    ms_web_cam_manager_register_desc(ms_factory_get_web_cam_manager(factory), &g_cameraDriver);
    // The reloads run the detect callbacks, so cards and cameras set before install show up at
    // once.
    core->reloadSoundDevices();
    core->reloadVideoDevices();
}

void FakeMediaHardware::setSoundCards(const std::vector<SoundCard> &cards)
{
    std::lock_guard lock(g_mutex);
    g_cards = cards;
}

void FakeMediaHardware::setCameras(const QStringList &nodes)
{
    std::lock_guard lock(g_mutex);
    g_cameras = nodes;
}

bool FakeMediaHardware::camerasDetectedOnMainThreadOnly() { return !g_camerasOffMain; }

int FakeMediaHardware::cameraDetections() { return g_cameraDetections; }

} // namespace tarnel::test
