#pragma once

// Our own stand-in for the Jabra device kit, which exists for other desktops only. It offers what the
// program's headset bridge needs of that kit: configuration (API key, device catalogue, cloud access,
// detection of other makers' headsets), the shared device manager with its delegates and log level, the
// connected headsets with their call control, and the kit's data representation. No headset is connected
// until something connects one through the kit's state (JabraKitState.h): on this desktop the test kit's
// JabraKitDriver, and a hardware back end should one come.
//
// Every delegate callback arrives on the kit's own thread. Adding and removing delegates is safe from any
// thread, and once a remove call returns that delegate is not running and will not be called again.
// Devices handed to delegates stay valid for the life of the process.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

namespace tarnel::jabra {

// The translated HID inputs of a headset's call control.
enum class JabraHidInput : int {
    Undefined = 0,
    OffHook = 1,
    Mute = 2,
    Flash = 3,
    Redial = 4,
    Key0 = 5,
    Key1,
    Key2,
    Key3,
    Key4,
    Key5,
    Key6,
    Key7,
    Key8,
    Key9 = 14,
    KeyStar = 15,
    KeyPound = 16,
    KeyClear = 17,
    Online = 18,
    SpeedDial = 19,
    VoiceMail = 20,
    LineBusy = 21,
    RejectCall = 22,
    OutOfRange = 23,
    PseudoOffHook = 24,
    Button1 = 25,
    Button2 = 26,
    Button3 = 27,
    VolumeUp = 28,
    VolumeDown = 29,
    FireAlarm = 30,
    JackConnection = 31,
    QDConnection = 32,
    HeadsetConnection = 33,
    MicrophoneBoomArm = 34,
    BusyLight = 35,
};

// The kit's own description of an input code, also of codes it does not know.
QString describeHidInput(JabraHidInput input);

class JabraDeviceCatalogueParams
{
public:
    JabraDeviceCatalogueParams() = default;
    bool operator==(const JabraDeviceCatalogueParams &) const = default;
};

class JabraCloudConfigParams
{
public:
    JabraCloudConfigParams() = default;
    void setBlockAllNetworkAccess(bool block) { m_block = block; }
    bool blockAllNetworkAccess() const { return m_block; }

private:
    bool m_block = false;
};

class JabraConfigParams
{
public:
    JabraConfigParams(const JabraDeviceCatalogueParams &catalogue, const JabraCloudConfigParams &cloud,
                      const QVariant &reserved)
        : m_catalogue(catalogue), m_cloud(cloud), m_reserved(reserved)
    {}
    const JabraDeviceCatalogueParams &deviceCatalogue() const { return m_catalogue; }
    const JabraCloudConfigParams &cloudConfig() const { return m_cloud; }
    const QVariant &reserved() const { return m_reserved; }

private:
    JabraDeviceCatalogueParams m_catalogue;
    JabraCloudConfigParams m_cloud;
    QVariant m_reserved;
};

class JabraDevice;
class JabraDeviceCallControl;
class JabraDeviceManager;

// Callbacks of one headset's call control. Every callback is optional.
class JabraDeviceCallControlDelegate
{
public:
    virtual ~JabraDeviceCallControlDelegate() = default;
    virtual void didRecieveRawData(JabraDeviceCallControl *, int /*rawData*/, int /*usage*/, bool /*state*/) {}
    virtual void didChangeBusyLightState(JabraDeviceCallControl *, bool /*on*/) {}
    virtual void didRecieveTranslatedData(JabraDeviceCallControl *, JabraHidInput, bool /*state*/) {}
};

class JabraDeviceCallControl
{
public:
    void addDelegate(JabraDeviceCallControlDelegate *delegate);
    void removeDelegate(JabraDeviceCallControlDelegate *delegate);
    JabraDevice *device() const { return m_device; }

private:
    friend struct JabraKitState;
    explicit JabraDeviceCallControl(JabraDevice *device) : m_device(device) {}
    JabraDevice *m_device;
};

class JabraDevice
{
public:
    QString name() const { return m_name; }
    // Whether the headset is one of the maker's own (the kit also reports others it can drive).
    bool isJabra() const { return m_jabra; }
    // None for headsets without call control.
    JabraDeviceCallControl *callControl() const { return m_callControl; }
    int identifier() const { return m_id; }

private:
    friend struct JabraKitState;
    JabraDevice(int id, QString name, bool jabra) : m_id(id), m_name(std::move(name)), m_jabra(jabra) {}
    int m_id;
    QString m_name;
    bool m_jabra;
    JabraDeviceCallControl *m_callControl = nullptr;
};

// Callbacks of the device manager. Every callback is optional.
class JabraDeviceManagerDelegate
{
public:
    virtual ~JabraDeviceManagerDelegate() = default;
    virtual void deviceDidConnect(JabraDeviceManager *, JabraDevice *) {}
    virtual void deviceDidDisconnect(JabraDeviceManager *, JabraDevice *) {}
    virtual void deviceWillConnect(JabraDeviceManager *, JabraDevice *) {}
    virtual void deviceWillDisconnect(JabraDeviceManager *, JabraDevice *) {}
    virtual void didFailToConnectDevice(JabraDeviceManager *, JabraDevice *, const QString & /*error*/) {}
    virtual void didReceiveDeviceUpdated(JabraDeviceManager *, JabraDevice *) {}
    virtual void didReceiveLogMessage(JabraDeviceManager *, const QString &) {}
    virtual void deviceManagerDidUpdateDataRepresentation(JabraDeviceManager *) {}
};

class JabraDeviceManager
{
public:
    // Configuration of the kit; the API key comes first.
    static void setApiKey(const QString &key);
    static void setConfigParams(const JabraConfigParams &params);
    static void setNonJabraDeviceDetection(bool detect);
    static JabraDeviceManager *sharedInstance();
    // The kit's own state in a form it can restore from; empty when it has none yet.
    static QByteArray dataRepresentation();

    void addDelegate(JabraDeviceManagerDelegate *delegate);
    void removeDelegate(JabraDeviceManagerDelegate *delegate);
    void setLogLevel(int level);

private:
    friend struct JabraKitState;
    JabraDeviceManager() = default;
};

} // namespace tarnel::jabra
