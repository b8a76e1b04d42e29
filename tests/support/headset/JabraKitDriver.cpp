#include "support/headset/JabraKitDriver.h"

#include "foundation/headset/JabraKitState.h"

namespace tarnel::jabra {
namespace {

JabraKitState &kit() { return JabraKitState::get(); }

} // namespace

int JabraKitDriver::connectHeadset(const QString &name, bool hasCallControl, bool jabraDevice)
{
    // Set only inside the delivered function, so the caller gets -1 whenever the function returns
    // early.
    int id = -1;
    kit().deliver([&](JabraKitState &k) {
        // Another maker's headset is dropped when nonJabraDetection is off: it gets no entry and
        // no delegate hears of it.
        if (!jabraDevice && !k.nonJabraDetection)
            return;
        // The entry is added as connected before either callback, and its identifier comes from
        // the kit state.
        JabraDevice *device = k.addDevice(name, jabraDevice, hasCallControl, /*connected*/ true)->device.get();
        id = device->identifier();
        JabraDeviceManager *m = JabraKitState::manager();
        // Every delegate gets deviceWillConnect before any delegate gets deviceDidConnect.
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceWillConnect(m, device); });
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceDidConnect(m, device); });
    });
    return id;
}

void JabraKitDriver::disconnectHeadset(int id)
{
    kit().deliver([&](JabraKitState &k) {
        JabraKitState::Entry *e = k.entry(id);
        // An unknown identifier or a headset already disconnected sends nothing, so a second
        // disconnect is silent.
        if (!e || !e->connected)
            return;
        JabraDeviceManager *m = JabraKitState::manager();
        JabraDevice *device = e->device.get();
        // connected is still true while deviceWillDisconnect runs and is false by the time
        // deviceDidDisconnect runs.
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceWillDisconnect(m, device); });
        e->connected = false;
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceDidDisconnect(m, device); });
    });
}

void JabraKitDriver::failToConnect(const QString &name, const QString &error)
{
    kit().deliver([&](JabraKitState &k) {
        // The failed headset still gets an entry, marked not connected, so disconnectHeadset and
        // updateHeadset ignore its identifier.
        JabraDevice *device =
            k.addDevice(name, /*jabra*/ true, /*hasCallControl*/ false, /*connected*/ false)->device.get();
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
        // The bytes are stored before the delegates are told, so they are in place when the
        // delegates are notified.
        k.data = data;
        JabraDeviceManager *m = JabraKitState::manager();
        k.toDelegates([&](JabraDeviceManagerDelegate *d) { d->deviceManagerDidUpdateDataRepresentation(m); });
    });
}

void JabraKitDriver::sendHidInput(int id, JabraHidInput input, bool state)
{
    kit().deliver([&](JabraKitState &k) {
        // The headset is chosen by id in toCallControl, which decides which call control delegates
        // get the event.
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
    // Queries lock the mutex rather than going through deliver, and return a copy of the field as
    // it stands at that moment.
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
    // An unknown identifier reads as 0 delegates.
    return e ? int(e->delegates.size()) : 0;
}

bool JabraKitDriver::isKitThread() { return kit().thread.isCurrent(); }

void JabraKitDriver::reset()
{
    kit().deliver([](JabraKitState &k) {
        k.apiKey.clear();
        // anyOperation and apiKeyFirst are both cleared, so the next key is judged afresh on
        // whether it came first.
        k.anyOperation = false;
        k.apiKeyFirst = false;
        k.config.reset();
        k.nonJabraDetection = false;
        k.logLevel = 0;
        k.data.clear();
        k.delegates.clear();
        k.devices.clear();
        // Identifiers repeat across tests: the first headset after a reset is 1 again.
        k.nextId = 1;
    });
}

} // namespace tarnel::jabra
