#include "foundation/headset/JabraKit.h"

#include "foundation/headset/JabraKitState.h"

#include <algorithm>
#include <mutex>

namespace tarnel::jabra {

namespace {

JabraKitState &kit() { return JabraKitState::get(); }

} // namespace

// Indexes a table kept in enum order, so the table must list every enumerator at its value: Mute
// (2) gives "JabraHidInput.Mute", and 40, outside the table, gives "JabraHidInput(40)".
QString describeHidInput(JabraHidInput input)
{
    static const char *const names[] = {"Undefined",
                                        "OffHook",
                                        "Mute",
                                        "Flash",
                                        "Redial",
                                        "Key0",
                                        "Key1",
                                        "Key2",
                                        "Key3",
                                        "Key4",
                                        "Key5",
                                        "Key6",
                                        "Key7",
                                        "Key8",
                                        "Key9",
                                        "KeyStar",
                                        "KeyPound",
                                        "KeyClear",
                                        "Online",
                                        "SpeedDial",
                                        "VoiceMail",
                                        "LineBusy",
                                        "RejectCall",
                                        "OutOfRange",
                                        "PseudoOffHook",
                                        "Button1",
                                        "Button2",
                                        "Button3",
                                        "VolumeUp",
                                        "VolumeDown",
                                        "FireAlarm",
                                        "JackConnection",
                                        "QDConnection",
                                        "HeadsetConnection",
                                        "MicrophoneBoomArm",
                                        "BusyLight"};
    const int code = int(input);
    if (code >= 0 && code < int(std::size(names)))
        return QStringLiteral("JabraHidInput.%1").arg(QLatin1String(names[code]));
    return QStringLiteral("JabraHidInput(%1)").arg(code);
}

void JabraDeviceCallControl::addDelegate(JabraDeviceCallControlDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    // The control is found by pointer among the entries kept since reset. An unknown control or a
    // null delegate is ignored, and a duplicate is not added twice.
    JabraKitState::Entry *e = kit().entry(this);
    if (e && delegate && std::find(e->delegates.begin(), e->delegates.end(), delegate) == e->delegates.end())
        e->delegates.push_back(delegate);
}

void JabraDeviceCallControl::removeDelegate(JabraDeviceCallControlDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    // An unknown control or a delegate never added changes nothing.
    if (JabraKitState::Entry *e = kit().entry(this))
        std::erase(e->delegates, delegate);
}

void JabraDeviceManager::setApiKey(const QString &key)
{
    std::lock_guard lock(kit().mutex);
    // anyOperation is still false only if no kit call came before, and touch() below sets it, so
    // apiKeyFirst records whether this was the very first call.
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
    // The manager is a function-local static created once; locking and touching only count this as
    // an operation.
    return JabraKitState::manager();
}

QByteArray JabraDeviceManager::dataRepresentation()
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    // Answers a copy of the stored bytes.
    return kit().data;
}

void JabraDeviceManager::addDelegate(JabraDeviceManagerDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    // A null or already registered delegate is ignored, so each is called once per event.
    if (delegate && !kit().hasDelegate(delegate))
        kit().delegates.push_back(delegate);
}

void JabraDeviceManager::removeDelegate(JabraDeviceManagerDelegate *delegate)
{
    std::lock_guard lock(kit().mutex);
    kit().touch();
    // Delivery iterates a copy but checks hasDelegate before each call, so once this returns the
    // delegate is not called again.
    std::erase(kit().delegates, delegate);
}

void JabraDeviceManager::setLogLevel(int level)
{
    std::lock_guard lock(kit().mutex);
    // Stored as given, with no range check.
    kit().touch();
    kit().logLevel = level;
}

} // namespace tarnel::jabra
