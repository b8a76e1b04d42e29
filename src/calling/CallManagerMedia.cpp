// CallManager's media devices and call rate.
#include "calling/CallManager.h"

#include "calling/LinuxMediaDeviceLayer.h"
#include "calling/QVKLinphoneWrapper.h"
#include "foundation/Log.h"
#include "foundation/MainThreadCheck.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

#include <QPointer>

#include <linphone++/linphone.hh>

namespace tarnel {
namespace {

const Logger kCallManagerMediaLog("CallManager");

using Capability = linphone::AudioDevice::Capabilities;

// Both the device lists and the device choice filter through this one mapping, so a name offered
// for capture is always one that setAudioDevice can pick for capture.
Capability capabilityOf(bool capture) { return capture ? Capability::CapabilityRecord : Capability::CapabilityPlay; }

// Lists the names in the core's order and includes only devices with the asked capability; a
// device that can both record and play appears in both lists. Without a core the list is empty.
QStringList audioDeviceNames(const std::shared_ptr<linphone::Core> &core, bool capture)
{
    QStringList names;
    if (!core)
        return names;
    for (const auto &device : core->getExtendedAudioDevices())
        if (device->hasCapability(capabilityOf(capture)))
            names.append(QString::fromStdString(device->getDeviceName()));
    return names;
}

// A null string means the key is missing and gives no choice. An empty stored string is returned
// as a present choice, which updateAudioDevice tells apart when it logs.
std::optional<QString> storedChoice(const QString &key)
{
    const QString value = StandardDefaults().string(key);
    if (value.isNull())
        return std::nullopt;
    return value;
}

} // namespace

QStringList CallManager::audioCaptureDevices() const { return audioDeviceNames(m_core, true); }

QStringList CallManager::audioPlaybackDevices() const { return audioDeviceNames(m_core, false); }

// The core's video device identifiers are filtered by MediaDeviceNames::systemCameras; without a
// core that function is given an empty list.
QStringList CallManager::videoCaptureDevices() const
{
    QStringList identifiers;
    if (m_core)
        for (const std::string &id : m_core->getVideoDevicesList())
            identifiers.append(QString::fromStdString(id));
    return MediaDeviceNames::systemCameras(identifiers);
}

bool CallManager::hasCurrentCall() const { return m_core && m_core->getCurrentCall(); }

// The counter goes up before the core relists, so soundDeviceListings() shows how often each path
// listed. For example, applyUserMediaSettings(lookAgain) adds three and asListedAtStart adds none.
// Callers must have checked m_core.
void CallManager::listSoundDevices()
{
    ++m_soundDeviceListings;
    m_core->reloadSoundDevices();
}

// Sound devices are relisted first and then cameras. During a current call nothing is touched and
// the answer is false.
bool CallManager::reloadMediaDevicesUnlessInCall()
{
    if (!m_core || m_core->getCurrentCall())
        return false;
    listSoundDevices();
    m_core->reloadVideoDevices();
    return true;
}

std::optional<QString> CallManager::fullName(const QString &name, MediaDeviceType type) const
{
    switch (type) {
    case MediaDeviceType::audioCapture: return MediaDeviceNames::fullName(name, audioCaptureDevices());
    case MediaDeviceType::audioPlayback: return MediaDeviceNames::fullName(name, audioPlaybackDevices());
    case MediaDeviceType::videoCapture: return MediaDeviceNames::fullName(name, videoCaptureDevices());
    }
    // This line is reached only for a value outside the three enumerators.
    return std::nullopt;
}

namespace {

// Picks the first device in the core's order that has the capability and whose name contains the
// given text, as MediaDeviceNames::contains judges it. When none matches, the core keeps its
// devices and only a log line is written.
void setAudioDevice(const std::shared_ptr<linphone::Core> &core, const QString &name, bool capture)
{
    if (!core)
        return;
    std::shared_ptr<linphone::AudioDevice> chosen;
    for (const auto &device : core->getExtendedAudioDevices()) {
        if (device->hasCapability(capabilityOf(capture))
            && MediaDeviceNames::contains(QString::fromStdString(device->getDeviceName()), name)) {
            chosen = device;
            break;
        }
    }
    if (!chosen) {
        kCallManagerMediaLog.info("Cannot find audio {} device with name \"{}\"", capture ? "capture" : "playback",
                                  name);
        return;
    }
    // Both the device in use and the core's default are set, so the choice holds for the current
    // call and for calls that start later.
    if (capture) {
        core->setInputAudioDevice(chosen);
        core->setDefaultInputAudioDevice(chosen);
    } else {
        core->setOutputAudioDevice(chosen);
        core->setDefaultOutputAudioDevice(chosen);
    }
    // The running call renegotiates so that it switches over.
    if (const auto call = core->getCurrentCall())
        if (call->update(nullptr) != 0)
            kCallManagerMediaLog.info("Fail to update call after setting audio {} device",
                                      capture ? "capture" : "playback");
}

// The core must be non-null. It answers nullopt when the core has no device set. When no listed
// device has the identifier, the raw identifier is returned, so the decision still gets something
// to compare.
std::optional<QString> currentAudioDeviceName(const std::shared_ptr<linphone::Core> &core, bool capture)
{
    // The core keeps its device as an identifier ("<driver> <kind>: <name>"); the choices are names.
    const std::string id = capture ? core->getCaptureDevice() : core->getPlaybackDevice();
    if (id.empty())
        return std::nullopt;
    for (const auto &device : core->getExtendedAudioDevices())
        if (device->getId() == id)
            return QString::fromStdString(device->getDeviceName());
    return QString::fromStdString(id);
}

// The core's devices as it has them listed now.
void updateAudioDevice(const std::shared_ptr<linphone::Core> &core, const MediaDeviceLayer *layer, bool capture)
{
    // The decision is built from the stored choice, the present list, the current device's name
    // and the layer's system default (nullopt without a layer). The function then acts on
    // decideAudioDevice's kind.
    const auto stored =
        storedChoice(capture ? MediaSettingsKeys::inputSoundDevice : MediaSettingsKeys::outputSoundDevice);
    std::optional<QString> systemDefault;
    if (layer)
        systemDefault = capture ? layer->defaultInputDeviceName() : layer->defaultOutputDeviceName();
    const auto decision = decideAudioDevice(stored, audioDeviceNames(core, capture),
                                            currentAudioDeviceName(core, capture), systemDefault);
    // This logs when a non-empty stored choice was not taken as the user's manual choice, which
    // means the decision fell back to another device.
    if (stored && !stored->isEmpty() && !decision.manual)
        kCallManagerMediaLog.info("the chosen {} device \"{}\" is not connected: the system's is used",
                                  capture ? "capture" : "playback", *stored);
    switch (decision.kind) {
    case MediaDeviceDecision::Kind::keepCurrent:
        kCallManagerMediaLog.info(
            "Skip updateAudio{}Device because the current {}Device is already {} which is manually changed by "
            "the user",
            capture ? "Capture" : "Playback", capture ? "capture" : "playback", decision.name);
        break;
    // The decided name goes through setAudioDevice's contains match again, so a full name picks
    // that same device.
    case MediaDeviceDecision::Kind::set: setAudioDevice(core, decision.name, capture); break;
    case MediaDeviceDecision::Kind::nothing: break;
    }
}

} // namespace

void CallManager::setAudioCaptureDevice(const QString &name)
{
    checkMainThread(kCallManagerMediaLog, "setAudioCaptureDevice");
    setAudioDevice(m_core, name, true);
}

void CallManager::setAudioPlaybackDevice(const QString &name)
{
    checkMainThread(kCallManagerMediaLog, "setAudioPlaybackDevice");
    setAudioDevice(m_core, name, false);
}

// The core is checked and updated only on the main thread. A failed renegotiation of the running
// call is only logged, and the core keeps the new camera.
void CallManager::setVideoCaptureDevice(const QString &identifier)
{
    checkMainThread(kCallManagerMediaLog, "setVideoCaptureDevice");
    if (!m_core)
        return;
    // The library answers success for an identifier it does not know and keeps another camera, so the
    // camera actually in use is what tells.
    const std::string id = identifier.toStdString();
    if (m_core->setVideoDevice(id) != 0 || m_core->getVideoDevice() != id) {
        kCallManagerMediaLog.info("cannot change video capture device");
        return;
    }
    if (const auto call = m_core->getCurrentCall())
        if (call->update(nullptr) != 0)
            kCallManagerMediaLog.info("cannot change video capture device");
}

// Each call relists the sound devices before deciding, so the decision sees devices that came or
// went without an announcement.
void CallManager::updateAudioCaptureDevice()
{
    checkMainThread(kCallManagerMediaLog, "updateAudioCaptureDevice");
    kCallManagerMediaLog.info("updateAudioCaptureDevice");
    if (!m_core)
        return;
    listSoundDevices();
    updateAudioDevice(m_core, m_deviceLayer.get(), true);
}

void CallManager::updateAudioPlaybackDevice()
{
    checkMainThread(kCallManagerMediaLog, "updateAudioPlaybackDevice");
    kCallManagerMediaLog.info("updateAudioPlaybackDevice");
    if (!m_core)
        return;
    listSoundDevices();
    updateAudioDevice(m_core, m_deviceLayer.get(), false);
}

// Example: call() with no calls passes callsBefore 0, and when getCallsNb() is already 1 it
// returns. accept() counts the ringing call, so a ringing call alone (1 against 1) goes ahead. The
// devices are listed once and then both choices are applied, rather than listing twice through the
// two update methods.
void CallManager::checkAudioDevicesBeforeCall(int callsBefore)
{
    // A device only the sound server knew (a Bluetooth headset) goes without a trace in /dev, so nothing
    // announced it: the core would play the call into it, and the user would hear nothing. Before the first
    // call the core looks for its devices again and the choices are applied anew; a choice that is gone gives
    // way to the system's device. A running call keeps its devices.
    if (!m_core || m_core->getCallsNb() > callsBefore)
        return;
    listSoundDevices();
    kCallManagerMediaLog.info("updateAudioCaptureDevice");
    updateAudioDevice(m_core, m_deviceLayer.get(), true);
    kCallManagerMediaLog.info("updateAudioPlaybackDevice");
    updateAudioDevice(m_core, m_deviceLayer.get(), false);
}

void CallManager::updateVideoCaptureDevice()
{
    checkMainThread(kCallManagerMediaLog, "updateVideoCaptureDevice");
    applyVideoCaptureChoice(true);
}

// With lookAgain false (the asListedAtStart path) nothing is relisted. A decided camera goes
// through setVideoCaptureDevice, which checks that the core really switched to it.
void CallManager::applyVideoCaptureChoice(bool lookAgain)
{
    kCallManagerMediaLog.info("updateVideoCaptureDevice");
    if (!m_core)
        return;
    if (lookAgain)
        listSoundDevices();
    const auto decision =
        decideVideoDevice(storedChoice(MediaSettingsKeys::videoCaptureDevice), videoCaptureDevices(),
                          QString::fromStdString(m_core->getVideoDevice()),
                          m_deviceLayer ? m_deviceLayer->defaultVideoCaptureDeviceName() : std::nullopt);
    switch (decision.kind) {
    case MediaDeviceDecision::Kind::keepCurrent:
        kCallManagerMediaLog.info(
            "Skip updateVideoCaptureDevice because the current videoDevice is already {} which is manually "
            "changed by the user",
            decision.name);
        break;
    case MediaDeviceDecision::Kind::set:
        kCallManagerMediaLog.info("setVideoCaptureDevice(to: {})", decision.name);
        setVideoCaptureDevice(decision.name);
        break;
    case MediaDeviceDecision::Kind::nothing:
        kCallManagerMediaLog.info(
            "updateVideoCaptureDevice: no camera found for the stored choice or the default camera");
        break;
    }
}

// Off the main thread the call is reposted with a copy of the notification. The QPointer skips a
// manager destroyed in between.
void CallManager::captureDeviceWasConnected(const Notification &notification)
{
    // Device events reach the core on the main thread only, whoever posted them.
    if (!isMainThread()) {
        QPointer<CallManager> self(this);
        runOnMainThread([self, notification] {
            if (self)
                self->captureDeviceWasConnected(notification);
        });
        return;
    }
    // Only a CaptureDevice payload with video media counts; microphones and other payloads are
    // ignored here.
    if (notification.object.metaType() != QMetaType::fromType<CaptureDevice>()
        || !notification.object.value<CaptureDevice>().hasMediaType(CaptureDevice::MediaType::video))
        return;
    if (!m_core)
        return;
    // The cameras are relisted before the choice is applied, so a camera that just came or went is
    // already in or out of the list the decision sees.
    m_core->reloadVideoDevices();
    updateVideoCaptureDevice();
}

// A camera that leaves is handled like one that arrives: relist and reapply. A stored choice that
// is gone then falls back to another camera.
void CallManager::captureDeviceWasDisconnected(const Notification &notification)
{
    captureDeviceWasConnected(notification);
}

// This is static and works on whichever core it is given. The same bandwidth is set for download
// and upload. When the size is refused, nothing is changed.
bool CallManager::applyCallRate(const std::shared_ptr<linphone::Core> &core, const CallRateSettings &rate)
{
    if (!core)
        return false;
    // An unknown name gives an undefined (0x0) size rather than none.
    const auto definition = linphone::Factory::get()->createVideoDefinitionFromName(rate.videoDefinition);
    if (!definition || definition->isUndefined()) {
        kCallManagerMediaLog.info("cannot create video definition");
        return false;
    }
    core->setPreviewVideoDefinition(definition);
    core->setPreferredVideoDefinition(definition);
    core->setDownloadBandwidth(rate.bandwidthKbps);
    core->setUploadBandwidth(rate.bandwidthKbps);
    core->setPreferredFramerate(rate.framesPerSecond);
    return true;
}

void CallManager::changeCallRate(QVKVideoQuality quality)
{
    checkMainThread(kCallManagerMediaLog, "changeCallRate");
    applyCallRate(m_core, callRateSettings(quality));
}

void CallManager::applyUserMediaSettings(DeviceLists lists)
{
    checkMainThread(kCallManagerMediaLog, "applyUserMediaSettings");
    // A stored value that videoQualityFromStored does not map to a quality leaves the core's rate
    // as it is.
    if (const auto quality = videoQualityFromStored(SecureSuite().integer(MediaSettingsKeys::callRate)))
        changeCallRate(*quality);
    // Both paths make the same three decisions. The first path relists the sound devices three
    // times; the second relists none and needs a core of its own, since it calls updateAudioDevice
    // directly.
    if (lists == DeviceLists::lookAgain) {
        updateAudioCaptureDevice();
        updateAudioPlaybackDevice();
        updateVideoCaptureDevice();
    } else if (m_core) {
        kCallManagerMediaLog.info("updateAudioCaptureDevice");
        updateAudioDevice(m_core, m_deviceLayer.get(), true);
        kCallManagerMediaLog.info("updateAudioPlaybackDevice");
        updateAudioDevice(m_core, m_deviceLayer.get(), false);
        applyVideoCaptureChoice(false);
    }
    // A stored value of 0 turns the SIP library's log collection on; any other value turns it off.
    QVKLinphoneWrapper::setLogCollectionEnabled(SecureSuite().integer(kLoggingSettingsKey) == 0);
}

// This must run after m_core is set: without an override, the Linux layer is built on the current
// core.
void CallManager::followMediaDevices()
{
    m_deviceLayer = m_deviceLayerOverride;
    if (!m_deviceLayer)
        m_deviceLayer = std::make_shared<LinuxMediaDeviceLayer>(m_core);
    NotificationCenter &center = NotificationCenter::defaultCenter();
    const QVariant layer = m_deviceLayer->senderObject();
    // The layer posts on the main thread; a handler that is reached elsewhere moves there first.
    auto onMain = [this](std::function<void()> fn) {
        if (isMainThread()) {
            fn();
            return;
        }
        QPointer<CallManager> self(this);
        runOnMainThread([self, fn] {
            if (self)
                fn();
        });
    };
    // The default-change and list-change observers take only this layer's sender object.
    center.addObserver(
        MediaDeviceLayer::kDefaultInputDeviceChanged, this,
        [this, onMain](const Notification &) {
            onMain([this] {
                kCallManagerMediaLog.info("Notification: defaultInputDeviceChanged");
                updateAudioCaptureDevice();
            });
        },
        layer);
    center.addObserver(
        MediaDeviceLayer::kDefaultOutputDeviceChanged, this,
        [this, onMain](const Notification &) {
            onMain([this] {
                kCallManagerMediaLog.info("Notification: defaultOutputDeviceChanged");
                updateAudioPlaybackDevice();
            });
        },
        layer);
    center.addObserver(
        MediaDeviceLayer::kDeviceListChanged, this,
        [this, onMain](const Notification &) {
            onMain([this] {
                kCallManagerMediaLog.info("Notification: deviceListChanged");
                // Each change brings its own update a moment later, once the new devices have settled.
                QTimer::singleShot(m_deviceListChangeDelayMs, this, [this] {
                    if (!m_core)
                        return;
                    updateAudioCaptureDevice();
                    updateAudioPlaybackDevice();
                });
            });
        },
        layer);
    center.addObserver(MediaDeviceLayer::kCaptureDeviceWasConnected, this,
                       [this](const Notification &n) { captureDeviceWasConnected(n); });
    center.addObserver(MediaDeviceLayer::kCaptureDeviceWasDisconnected, this,
                       [this](const Notification &n) { captureDeviceWasDisconnected(n); });
}

// Only the layer is released. Later updates pass no system default, and mediaDeviceLayer() answers
// null.
void CallManager::stopFollowingMediaDevices() { m_deviceLayer.reset(); }

} // namespace tarnel
