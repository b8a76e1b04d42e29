#include "foundation/headset/JabraKit.h"

#include "foundation/headset/KitThread.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnel::jabra {

// The kit's state. Delegates are called with the kit locked (a recursive lock, so they may call back into
// the kit), which is what makes removing a delegate wait for a callback in progress.
struct JabraKitState
{
    struct Entry {
        std::unique_ptr<JabraDevice> device;
        std::unique_ptr<JabraDeviceCallControl> callControl;
        std::vector<JabraDeviceCallControlDelegate *> delegates;
        bool connected = true;
    };

    headset::KitThread thread{"jabra-kit"};
    std::recursive_mutex mutex;
    QString apiKey;
    bool anyOperation = false;
    bool apiKeyFirst = false;
    std::optional<JabraConfigParams> config;
    bool nonJabraDetection = false;
    int logLevel = 0;
    QByteArray data;
    std::vector<JabraDeviceManagerDelegate *> delegates;
    std::vector<std::unique_ptr<Entry>> devices; // every headset since the last reset
    int nextId = 1;

    static JabraDeviceManager *manager()
    {
        static JabraDeviceManager m;
        return &m;
    }
    // Lives for the process (never destroyed), so a delegate that lets go at exit never meets a kit that is
    // already gone.
    static JabraKitState &get()
    {
        static auto *s = new JabraKitState;
        return *s;
    }
    void touch()
    {
        anyOperation = true;
    }
    Entry *entry(int id) const
    {
        for (const auto &e : devices)
            if (e->device->identifier() == id)
                return e.get();
        return nullptr;
    }
    Entry *entry(const JabraDeviceCallControl *control) const
    {
        for (const auto &e : devices)
            if (e->callControl.get() == control)
                return e.get();
        return nullptr;
    }
    bool hasDelegate(JabraDeviceManagerDelegate *d) const
    {
        return std::find(delegates.begin(), delegates.end(), d) != delegates.end();
    }
    void toDelegates(const std::function<void(JabraDeviceManagerDelegate *)> &call)
    {
        const auto copy = delegates;
        for (auto *d : copy)
            if (hasDelegate(d))
                call(d);
    }
    void toCallControl(int id, const std::function<void(JabraDeviceCallControl *, JabraDeviceCallControlDelegate *)> &call)
    {
        Entry *e = entry(id);
        if (!e || !e->connected || !e->callControl)
            return;
        const auto copy = e->delegates;
        for (auto *d : copy)
            if (std::find(e->delegates.begin(), e->delegates.end(), d) != e->delegates.end())
                call(e->callControl.get(), d);
    }
    void deliver(const std::function<void(JabraKitState &)> &event)
    {
        thread.run([&] {
            std::lock_guard lock(mutex);
            event(*this);
        });
    }
};

namespace {

JabraKitState &kit()
{
    return JabraKitState::get();
}

} // namespace

QString describeHidInput(JabraHidInput input)
{
    static const char *const names[] = {
        "Undefined", "OffHook", "Mute", "Flash", "Redial", "Key0", "Key1", "Key2", "Key3", "Key4", "Key5", "Key6",
        "Key7", "Key8", "Key9", "KeyStar", "KeyPound", "KeyClear", "Online", "SpeedDial", "VoiceMail", "LineBusy",
        "RejectCall", "OutOfRange", "PseudoOffHook", "Button1", "Button2", "Button3", "VolumeUp", "VolumeDown",
        "FireAlarm", "JackConnection", "QDConnection", "HeadsetConnection", "MicrophoneBoomArm", "BusyLight"};
    const int code = int(input);
    if (code >= 0 && code < int(std::size(names)))
        return QStringLiteral("JabraHidInput.%1").arg(QLatin1String(names[code]));
    return QStringLiteral("JabraHidInput(%1)").arg(code);
}

void JabraDeviceCallControl::addDelegate(JabraDeviceCallControlDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    JabraKitState::Entry *e = kit().entry(this);
    if (e && delegate && std::find(e->delegates.begin(), e->delegates.end(), delegate) == e->delegates.end())
        e->delegates.push_back(delegate);
}

void JabraDeviceCallControl::removeDelegate(JabraDeviceCallControlDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    if (JabraKitState::Entry *e = kit().entry(this))
        std::erase(e->delegates, delegate);
}

void JabraDeviceManager::setApiKey(const QString &key)
{
    std::lock_guard lock(kit().mutex);
    if (!kit().anyOperation)
        kit().apiKeyFirst = true;
    kit().touch();
    kit().apiKey = key;
}

void JabraDeviceManager::setConfigParams(const JabraConfigParams &params)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    kit().config = params;
}

void JabraDeviceManager::setNonJabraDeviceDetection(bool detect)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    kit().nonJabraDetection = detect;
}

JabraDeviceManager *JabraDeviceManager::sharedInstance()
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    return JabraKitState::manager();
}

QByteArray JabraDeviceManager::dataRepresentation()
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    return kit().data;
}

void JabraDeviceManager::addDelegate(JabraDeviceManagerDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    if (delegate && !kit().hasDelegate(delegate))
        kit().delegates.push_back(delegate);
}

void JabraDeviceManager::removeDelegate(JabraDeviceManagerDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    std::erase(kit().delegates, delegate);
}

void JabraDeviceManager::setLogLevel(int level)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    kit().logLevel = level;
}

int JabraKitDriver::connectHeadset(const QString &name, bool hasCallControl, bool jabraDevice)
{
    int id = -1;
    kit().deliver([&](JabraKitState &k) {
        if (!jabraDevice && !k.nonJabraDetection)
            return;
        auto e = std::make_unique<JabraKitState::Entry>();
        id = k.nextId++;
        e->device.reset(new JabraDevice(id, name, jabraDevice));
        if (hasCallControl) {
            e->callControl.reset(new JabraDeviceCallControl(e->device.get()));
            e->device->m_callControl = e->callControl.get();
        }
        JabraDevice *device = e->device.get();
        k.devices.push_back(std::move(e));
        JabraDeviceManager *m = JabraKitState::manager();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceWillConnect(m, device); });
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceDidConnect(m, device); });
    });
    return id;
}

void JabraKitDriver::disconnectHeadset(int id)
{
    kit().deliver([&](JabraKitState &k) {
        JabraKitState::Entry *e = k.entry(id);
        if (!e || !e->connected)
            return;
        JabraDeviceManager *m = JabraKitState::manager();
        JabraDevice *device = e->device.get();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceWillDisconnect(m, device); });
        e->connected = false;
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceDidDisconnect(m, device); });
    });
}

void JabraKitDriver::failToConnect(const QString &name, const QString &error)
{
    kit().deliver([&](JabraKitState &k) {
        auto e = std::make_unique<JabraKitState::Entry>();
        e->device.reset(new JabraDevice(k.nextId++, name, true));
        e->connected = false;
        JabraDevice *device = e->device.get();
        k.devices.push_back(std::move(e));
        JabraDeviceManager *m = JabraKitState::manager();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->didFailToConnectDevice(m, device, error); });
    });
}

void JabraKitDriver::updateHeadset(int id)
{
    kit().deliver([&](JabraKitState &k) {
        JabraKitState::Entry *e = k.entry(id);
        if (!e || !e->connected)
            return;
        JabraDeviceManager *m = JabraKitState::manager();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->didReceiveDeviceUpdated(m, e->device.get()); });
    });
}

void JabraKitDriver::emitLogMessage(const QString &message)
{
    kit().deliver([&](JabraKitState &k) {
        JabraDeviceManager *m = JabraKitState::manager();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->didReceiveLogMessage(m, message); });
    });
}

void JabraKitDriver::updateDataRepresentation(const QByteArray &data)
{
    kit().deliver([&](JabraKitState &k) {
        k.data = data;
        JabraDeviceManager *m = JabraKitState::manager();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceManagerDidUpdateDataRepresentation(m); });
    });
}

void JabraKitDriver::sendHidInput(int id, JabraHidInput input, bool state)
{
    kit().deliver([&](JabraKitState &k) {
        k.toCallControl(id, [&](JabraDeviceCallControl *c, JabraDeviceCallControlDelegate *d) {
            d->didRecieveTranslatedData(c, input, state);
        });
    });
}

void JabraKitDriver::sendRawData(int id, int rawData, int usage, bool state)
{
    kit().deliver([&](JabraKitState &k) {
        k.toCallControl(id, [&](JabraDeviceCallControl *c, JabraDeviceCallControlDelegate *d) {
            d->didRecieveRawData(c, rawData, usage, state);
        });
    });
}

void JabraKitDriver::changeBusyLight(int id, bool on)
{
    kit().deliver([&](JabraKitState &k) {
        k.toCallControl(id, [&](JabraDeviceCallControl *c, JabraDeviceCallControlDelegate *d) {
            d->didChangeBusyLightState(c, on);
        });
    });
}

QString JabraKitDriver::apiKey()
{
    std::lock_guard lock(kit().mutex);
    return kit().apiKey;
}

bool JabraKitDriver::apiKeySetFirst()
{
    std::lock_guard lock(kit().mutex);
    return kit().apiKeyFirst;
}

std::optional<JabraConfigParams> JabraKitDriver::configParams()
{
    std::lock_guard lock(kit().mutex);
    return kit().config;
}

bool JabraKitDriver::nonJabraDeviceDetection()
{
    std::lock_guard lock(kit().mutex);
    return kit().nonJabraDetection;
}

int JabraKitDriver::logLevel()
{
    std::lock_guard lock(kit().mutex);
    return kit().logLevel;
}

int JabraKitDriver::managerDelegateCount()
{
    std::lock_guard lock(kit().mutex);
    return int(kit().delegates.size());
}

int JabraKitDriver::callControlDelegateCount(int id)
{
    std::lock_guard lock(kit().mutex);
    const JabraKitState::Entry *e = kit().entry(id);
    return e ? int(e->delegates.size()) : 0;
}

bool JabraKitDriver::isKitThread()
{
    return kit().thread.isCurrent();
}

void JabraKitDriver::reset()
{
    kit().deliver([](JabraKitState &k) {
        k.apiKey.clear();
        k.anyOperation = false;
        k.apiKeyFirst = false;
        k.config.reset();
        k.nonJabraDetection = false;
        k.logLevel = 0;
        k.data.clear();
        k.delegates.clear();
        k.devices.clear();
        k.nextId = 1;
    });
}

} // namespace tarnel::jabra
