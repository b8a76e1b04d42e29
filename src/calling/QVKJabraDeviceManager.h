#pragma once

#include "foundation/headset/JabraKit.h"

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

namespace tarnel {

// The bridge to Jabra headsets. Configures the Jabra kit (network access blocked, other makers' headsets
// detected), follows the headsets that connect and turns the off-hook input of their call control into the
// process-wide notification "jabraDevicesDidReceiveOffHookInput", posted on the main thread. The kit's log
// messages are appended to a file below the application-support folder and its data representation is
// kept beside the program's other files.
//
// The kit calls back on its own thread; file writes and traces happen there, the notification is handed to
// the main thread. Going away takes the object off the kit and off every call control it joined.
class QVKJabraDeviceManager : public QObject,
                              public jabra::JabraDeviceManagerDelegate,
                              public jabra::JabraDeviceCallControlDelegate
{
public:
    static inline const QString kDidReceiveOffHookInput = QStringLiteral("jabraDevicesDidReceiveOffHookInput");
    // SecureSuite setting holding the kit's API key; absent or empty means the built-in default.
    static inline const QString kApiKeySettingKey = QStringLiteral("QVKJabraApiKeySettingsKey");

    explicit QVKJabraDeviceManager(QObject *parent = nullptr);
    ~QVKJabraDeviceManager() override;

    jabra::JabraDeviceManager *shared() const { return m_shared; }

    static QString defaultApiKey();
    static QString apiKey();
    // Both create their folders; an empty path when the folder cannot be made.
    static QString kitLogPath();
    static QString kitDataPath();
    // What a trace line calls an input: the name with its trailing space.
    static QString hidInputName(jabra::JabraHidInput input);

    void deviceDidConnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device) override;
    void deviceDidDisconnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device) override;
    void deviceWillConnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device) override;
    void deviceWillDisconnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device) override;
    void didFailToConnectDevice(jabra::JabraDeviceManager *, jabra::JabraDevice *device, const QString &error) override;
    void didReceiveDeviceUpdated(jabra::JabraDeviceManager *, jabra::JabraDevice *device) override;
    void didReceiveLogMessage(jabra::JabraDeviceManager *, const QString &message) override;
    void deviceManagerDidUpdateDataRepresentation(jabra::JabraDeviceManager *) override;

    void didRecieveRawData(jabra::JabraDeviceCallControl *, int rawData, int usage, bool state) override;
    void didChangeBusyLightState(jabra::JabraDeviceCallControl *, bool on) override;
    void didRecieveTranslatedData(jabra::JabraDeviceCallControl *, jabra::JabraHidInput input, bool state) override;

private:
    jabra::JabraDeviceManager *m_shared = nullptr;
    QMutex m_mutex;
    QSet<jabra::JabraDeviceCallControl *> m_callControls; // those we are a delegate of
};

} // namespace tarnel
