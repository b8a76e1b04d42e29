/*
 * CallSettingsLogic keeps the call settings page's state: one menu per media device type, plus the
 * ringtone, call rate and call waiting values. load() reads the stored values and resets any
 * out-of-range index to 0. It subscribes once to device events and rebuilds the three menus, and
 * later events rebuild only the affected menus. In every menu, item 0 is the "use system" entry
 * and device names follow it. Each choose call first stops the ringtone preview and then stores
 * its choice: device names and the ringtone go to StandardDefaults, and the call rate goes to
 * SecureSuite.
 */
#include "ui/settings/CallSettings.h"

#include "calling/CallManager.h"
#include "calling/CallingEvents.h"
#include "calling/MediaDeviceLayer.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

namespace tarnel {
namespace {

const Logger kCallSettingsLog("Call Settings");

// Gives the rate's name for log lines; an index outside 0 to kCallRateCount - 1 gets an empty
// name.
const char *callRateCaseName(int index)
{
    static const char *names[] = {"callRate256", "callRate384",  "callRate512",
                                  "callRate768", "callRate1152", "callRate1920"};
    return index >= 0 && index < CallSettingsLogic::kCallRateCount ? names[index] : "";
}

// Gives the words that name a device type in log lines.
const char *deviceWords(MediaDeviceType type)
{
    switch (type) {
    case MediaDeviceType::audioCapture: return "input sound device";
    case MediaDeviceType::audioPlayback: return "output sound device";
    case MediaDeviceType::videoCapture: return "video capture device";
    }
    return "";
}

} // namespace

CallSettingsLogic::CallSettingsLogic(CallManager *manager, RingtonePreview *preview, QObject *parent)
    : QObject(parent), m_manager(manager), m_preview(preview)
{
    // Each menu starts with only the system entry, so rebuild can carry it over as item 0 before
    // any device list is known.
    for (DeviceMenu &menu : m_menus)
        menu.items = QStringList{localizedString(QStringLiteral("com.corvanta.tarnel.callSettings.title.use.system"))};
}

CallSettingsLogic::~CallSettingsLogic()
{
    // Stops a preview that is still playing.
    dismiss();
}

QString CallSettingsLogic::storedKey(MediaDeviceType type)
{
    switch (type) {
    case MediaDeviceType::audioCapture: return MediaSettingsKeys::inputSoundDevice;
    case MediaDeviceType::audioPlayback: return MediaSettingsKeys::outputSoundDevice;
    case MediaDeviceType::videoCapture: return MediaSettingsKeys::videoCaptureDevice;
    }
    return {};
}

QStringList CallSettingsLogic::ringtoneNames()
{
    return {localizedString(QStringLiteral("com.corvanta.tarnel.callSettings.ringtoneName.morning")),
            localizedString(QStringLiteral("com.corvanta.tarnel.callSettings.ringtoneName.slowJams")),
            localizedString(QStringLiteral("com.corvanta.tarnel.callSettings.ringtoneName.upbeat"))};
}

QStringList CallSettingsLogic::callRateNames()
{
    QStringList names;
    for (int i = 0; i < kCallRateCount; ++i)
        names << localizedString(QStringLiteral("com.corvanta.tarnel.callSettings.callRate.%1").arg(i));
    return names;
}

QStringList CallSettingsLogic::choosableSoundDevices(const QStringList &names)
{
    QStringList choosable;
    for (const QString &name : names) {
        // "default" alone, or after the driver's name ("ALSA: default").
        const QString device = name.section(QLatin1Char(':'), -1).trimmed();
        if (device.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0
            || device.compare(QLatin1String("sysdefault"), Qt::CaseInsensitive) == 0)
            continue;
        choosable << name;
    }
    return choosable;
}

const DeviceMenu &CallSettingsLogic::menu(MediaDeviceType type) const { return m_menus[int(type)]; }

QStringList CallSettingsLogic::names(MediaDeviceType type) const
{
    // With no manager, every rebuilt menu holds only the system entry.
    if (!m_manager)
        return {};
    switch (type) {
    case MediaDeviceType::audioCapture: return choosableSoundDevices(m_manager->audioCaptureDevices());
    case MediaDeviceType::audioPlayback: return choosableSoundDevices(m_manager->audioPlaybackDevices());
    case MediaDeviceType::videoCapture: {
        // A camera's name is its node, the part after the driver.
        QStringList cameras;
        for (const QString &identifier : m_manager->videoCaptureDevices())
            cameras << MediaDeviceNames::cameraName(identifier);
        return cameras;
    }
    }
    return {};
}

void CallSettingsLogic::rebuild(MediaDeviceType type)
{
    const QStringList devices = names(type);
    DeviceMenu menu;
    menu.items = QStringList{m_menus[int(type)].items.value(0)} + devices;
    const QString stored = StandardDefaults().string(storedKey(type));
    // The stored device is selected only if the manager can resolve its full name and it is in the
    // list. The offset of one skips the system entry, so a device stored at devices[1] gives
    // selected 2.
    if (!stored.isEmpty() && m_manager && m_manager->fullName(stored, type) && devices.contains(stored))
        menu.selected = int(devices.indexOf(stored)) + 1;
    // Remembers a stored name that matched no listed device; this is empty when nothing is stored
    // or the device was found.
    m_missing[int(type)] = !stored.isEmpty() && menu.selected == 0 ? stored : QString();
    m_menus[int(type)] = menu;
    emit menuChanged(type);
}

void CallSettingsLogic::load()
{
    m_callRate = int(SecureSuite().integer(MediaSettingsKeys::callRate));
    if (m_callRate < 0 || m_callRate >= kCallRateCount)
        m_callRate = 0;
    // This is false when there is no manager or when the manager's reload call returns false.
    m_reloaded = m_manager && m_manager->reloadMediaDevicesUnlessInCall();
    follow();
    rebuild(MediaDeviceType::audioCapture);
    rebuild(MediaDeviceType::audioPlayback);
    rebuild(MediaDeviceType::videoCapture);
    m_ringtone = int(StandardDefaults().integer(kRingtoneKey));
    if (m_ringtone < 0 || m_ringtone >= kRingtoneCount)
        m_ringtone = 0;
    // Call waiting is on when it has never been stored.
    m_callWaiting = StandardDefaults().has(kCallWaitingKey) ? StandardDefaults().boolValue(kCallWaitingKey) : true;
}

void CallSettingsLogic::follow()
{
    // The guard keeps repeated load() calls from creating another CallingEvents object and
    // doubling each rebuild.
    if (m_following)
        return;
    m_following = true;
    // The events object is parented to this, so its connections go away with the logic.
    auto *events = new CallingEvents(this);
    connect(events, &CallingEvents::defaultInputDeviceChanged, this,
            [this] { rebuild(MediaDeviceType::audioCapture); });
    connect(events, &CallingEvents::defaultOutputDeviceChanged, this,
            [this] { rebuild(MediaDeviceType::audioPlayback); });
    // A device list change rebuilds both sound menus; the camera menu is rebuilt only when a
    // device with video connects or disconnects.
    connect(events, &CallingEvents::deviceListChanged, this, [this] {
        rebuild(MediaDeviceType::audioCapture);
        rebuild(MediaDeviceType::audioPlayback);
    });
    const auto camera = [this](const CaptureDevice &device) {
        if (device.hasMediaType(CaptureDevice::MediaType::video))
            rebuild(MediaDeviceType::videoCapture);
    };
    connect(events, &CallingEvents::captureDeviceConnected, this, camera);
    connect(events, &CallingEvents::captureDeviceDisconnected, this, camera);
}

void CallSettingsLogic::dismiss()
{
    if (m_preview)
        m_preview->stop();
}

void CallSettingsLogic::chooseDevice(MediaDeviceType type, int index)
{
    dismiss();
    DeviceMenu &menu = m_menus[int(type)];
    if (index < 0 || index >= menu.items.size())
        return;
    const char *words = deviceWords(type);
    // Choosing system removes the stored key, so the next rebuild selects item 0 again. Only the
    // sound devices log this choice.
    if (index == 0) {
        StandardDefaults().remove(storedKey(type));
        menu.selected = 0;
        if (type != MediaDeviceType::videoCapture)
            kCallSettingsLog.info("user did change {} to use system settings", words);
        return;
    }
    const QString name = menu.items.at(index);
    const std::optional<QString> full = m_manager ? m_manager->fullName(name, type) : std::nullopt;
    // If the name cannot be resolved, nothing is applied or stored and the selection stays as it
    // was.
    if (!full) {
        kCallSettingsLog.info("Cannot find full name of {} when user change {}", name, words);
        return;
    }
    switch (type) {
    case MediaDeviceType::audioCapture: m_manager->setAudioCaptureDevice(*full); break;
    case MediaDeviceType::audioPlayback: m_manager->setAudioPlaybackDevice(*full); break;
    case MediaDeviceType::videoCapture: m_manager->setVideoCaptureDevice(*full); break;
    }
    // The short menu name is stored, not the full one, because rebuild looks the stored value up
    // among the menu names.
    StandardDefaults().setString(storedKey(type), name);
    menu.selected = index;
    kCallSettingsLog.info("user did change {} to {}", words, *full);
}

void CallSettingsLogic::chooseRingtone(int index)
{
    dismiss();
    // An out-of-range index is ignored, but the preview has already been stopped.
    if (index < 0 || index >= kRingtoneCount)
        return;
    // Plays the chosen ringtone; the dismiss call above ended any earlier preview.
    if (m_preview)
        m_preview->play(index);
    m_ringtone = index;
    StandardDefaults().setInteger(kRingtoneKey, index);
    kCallSettingsLog.info("user did select ringtone {}", index);
}

void CallSettingsLogic::chooseCallRate(int index)
{
    dismiss();
    if (index < 0 || index >= kCallRateCount)
        return;
    // The manager gets the rate first; with no manager the rate is only remembered and stored.
    if (m_manager)
        m_manager->changeCallRate(QVKVideoQuality(index));
    kCallSettingsLog.info("user did change call rate to {}", callRateCaseName(index));
    m_callRate = index;
    SecureSuite().setInteger(MediaSettingsKeys::callRate, index);
}

void CallSettingsLogic::setCallWaiting(bool on)
{
    m_callWaiting = on;
    // Call waiting is stored in StandardDefaults, unlike the call rate, which SecureSuite holds.
    StandardDefaults().setBool(kCallWaitingKey, on);
}

} // namespace tarnel
