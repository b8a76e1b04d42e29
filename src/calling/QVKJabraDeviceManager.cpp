/*
 * Sets up the Jabra headset kit and acts as its delegate for both device events and call-control
 * input. The constructor sets the API key, a configuration that blocks network access, and
 * detection of other makers' headsets before it takes the shared manager and registers itself.
 * deviceDidConnect and deviceDidDisconnect join and leave each device's call control and record it
 * in a set guarded by a mutex, so the destructor can leave every control still joined. Kit log
 * messages are appended to a file under the data folder, the kit's data representation is saved
 * atomically, and off-hook input becomes a notification handed to the main thread.
 */
#include "calling/QVKJabraDeviceManager.h"

#include "foundation/AppInfo.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tarnel {
namespace {

const Logger kQVKJabraDeviceManagerLog("QVKJabraDeviceManager");

// The program's bundle identifier, which names its folder of kit data.

QString pathCreatingFolder(const QString &folder, const QString &file)
{
    // An empty data folder yields an empty path, which callers take as "no file": the log writer
    // skips the message and the data saver skips the save.
    const QString base = Paths::dataDir();
    if (base.isEmpty())
        return {};
    const QString dir = QDir(base).filePath(folder);
    // mkpath also succeeds when the folder already exists, so this can run on every log message
    // without failing after the first.
    if (!QDir().mkpath(dir))
        return {};
    return QDir(dir).filePath(file);
}

QString trueFalse(bool state) { return state ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

QString QVKJabraDeviceManager::defaultApiKey()
{
    return QStringLiteral("Rb4uYh0WqLk8Zt3NvXe6Sj1GmPc5Fd2TnAo9Ki7Ur+s=");
}

QString QVKJabraDeviceManager::apiKey()
{
    // A non-empty stored key replaces the built-in one; an absent or empty setting falls back to
    // defaultApiKey.
    const QString stored = SecureSuite().string(kApiKeySettingKey);
    return stored.isEmpty() ? defaultApiKey() : stored;
}

QString QVKJabraDeviceManager::kitLogPath()
{
    return pathCreatingFolder(QStringLiteral("JabraSDK/Logging"), QStringLiteral("event_logs.txt"));
}

QString QVKJabraDeviceManager::kitDataPath()
{
    return pathCreatingFolder(app::bundleIdentifier(), QStringLiteral("sdk.plist"));
}

QString QVKJabraDeviceManager::hidInputName(jabra::JabraHidInput input)
{
    static const char *const names[] = {"Undefined ",    "OffHook ",
                                        "Mute ",         "Flash ",
                                        "Redial ",       "Key0 ",
                                        "Key1 ",         "Key2 ",
                                        "Key3 ",         "Key4 ",
                                        "Key5 ",         "Key6 ",
                                        "Key7 ",         "Key8 ",
                                        "Key9 ",         "KeyStar ",
                                        "KeyPound ",     "KeyClear ",
                                        "Online ",       "SpeedDial ",
                                        "VoiceMail ",    "Line Busy ",
                                        "Reject Call ",  "Out of Range ",
                                        "OffHook ",      "Button1 ",
                                        "Button2 ",      "Button3 ",
                                        "VolumeUp ",     "Volume Down ",
                                        "Fire Alarm ",   "JackConnection ",
                                        "QDConnection ", "HeadsetConnection "};
    // The input's enum value indexes the table, so code 2 gives names[2], "Mute ". Codes outside
    // the 34 entries fall back to the kit's own description with a space added, so every result
    // ends in a space like the table's names.
    const int code = int(input);
    if (code >= 0 && code < int(std::size(names)))
        return QLatin1String(names[code]);
    return jabra::describeHidInput(input) + QLatin1Char(' ');
}

QVKJabraDeviceManager::QVKJabraDeviceManager(QObject *parent) : QObject(parent)
{
    using namespace jabra;
    // The key goes first: the kit refuses to work with anything set before it.
    JabraDeviceManager::setApiKey(apiKey());
    JabraCloudConfigParams cloud;
    cloud.setBlockAllNetworkAccess(true);
    JabraDeviceManager::setConfigParams(JabraConfigParams(JabraDeviceCatalogueParams(), cloud, QVariant()));
    JabraDeviceManager::setNonJabraDeviceDetection(true);

    m_shared = JabraDeviceManager::sharedInstance();
    m_shared->addDelegate(this);
    m_shared->setLogLevel(2);

    const QString logPath = kitLogPath();
    // The empty file is created only once, so it exists before the first message; an existing file
    // is left as it is and keeps earlier messages.
    if (!logPath.isEmpty() && !QFileInfo::exists(logPath)) {
        QFile file(logPath);
        if (file.open(QIODevice::WriteOnly))
            file.close();
    }
    kQVKJabraDeviceManagerLog.info("Jabra Device Manager is initialized");
}

QVKJabraDeviceManager::~QVKJabraDeviceManager()
{
    // Off the manager first: once that returns no connect callback can add a call control behind our back.
    m_shared->removeDelegate(this);
    // The lock is held only for the swap, and removeDelegate then runs without it, in the same way
    // as in deviceDidDisconnect.
    QSet<jabra::JabraDeviceCallControl *> controls;
    {
        QMutexLocker lock(&m_mutex);
        controls.swap(m_callControls);
    }
    for (jabra::JabraDeviceCallControl *control : std::as_const(controls))
        control->removeDelegate(this);
}

void QVKJabraDeviceManager::deviceDidConnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device)
{
    kQVKJabraDeviceManagerLog.info("Device manager did connect");
    if (!device || !device->callControl())
        return;
    {
        QMutexLocker lock(&m_mutex);
        // The set keeps one entry per control, so a repeated connect of the same device records it
        // only once.
        m_callControls.insert(device->callControl());
    }
    device->callControl()->addDelegate(this);
}

void QVKJabraDeviceManager::deviceDidDisconnect(jabra::JabraDeviceManager *, jabra::JabraDevice *device)
{
    kQVKJabraDeviceManagerLog.info("Device manager did disconnect");
    if (!device || !device->callControl())
        return;
    device->callControl()->removeDelegate(this);
    QMutexLocker lock(&m_mutex);
    // Removing a control that was never recorded leaves the set unchanged.
    m_callControls.remove(device->callControl());
}

void QVKJabraDeviceManager::deviceWillConnect(jabra::JabraDeviceManager *, jabra::JabraDevice *)
{
    kQVKJabraDeviceManagerLog.info("deviceManager will connect");
}

void QVKJabraDeviceManager::deviceWillDisconnect(jabra::JabraDeviceManager *, jabra::JabraDevice *)
{
    kQVKJabraDeviceManagerLog.info("deviceManager will disconnect");
}

void QVKJabraDeviceManager::didFailToConnectDevice(jabra::JabraDeviceManager *, jabra::JabraDevice *,
                                                   const QString &error)
{
    kQVKJabraDeviceManagerLog.info("Failed to connect device: {}", error);
}

void QVKJabraDeviceManager::didReceiveDeviceUpdated(jabra::JabraDeviceManager *, jabra::JabraDevice *device)
{
    kQVKJabraDeviceManagerLog.info("Updated device {} ", device ? device->name() : QString());
}

void QVKJabraDeviceManager::didReceiveLogMessage(jabra::JabraDeviceManager *, const QString &message)
{
    logging::sharedLogger().info("{}", message);
    // The path is looked up for each message, which makes the folder again if it was removed in
    // the meantime.
    const QString path = kitLogPath();
    QFile file(path);
    // On failure the message has still reached the shared logger above; only the copy in the file
    // is lost.
    if (path.isEmpty() || !file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        kQVKJabraDeviceManagerLog.info("Unable to create directory {}",
                                       path.isEmpty() ? QStringLiteral("no folder") : file.errorString());
        return;
    }
    // The kit's messages carry their own line ends; nothing is added between them.
    file.write(message.toUtf8());
    file.close();
}

void QVKJabraDeviceManager::deviceManagerDidUpdateDataRepresentation(jabra::JabraDeviceManager *)
{
    const QString path = kitDataPath();
    if (path.isEmpty())
        return;
    const QByteArray data = jabra::JabraDeviceManager::dataRepresentation();
    // An empty representation is not written, so a saved file is never replaced by nothing.
    if (data.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous data in place.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(data);
        file.commit();
    }
}

void QVKJabraDeviceManager::didRecieveRawData(jabra::JabraDeviceCallControl *, int, int, bool)
{
    console::printLine(QStringLiteral("devices call control did didRecieveRawData"));
}

void QVKJabraDeviceManager::didChangeBusyLightState(jabra::JabraDeviceCallControl *, bool)
{
    console::printLine(QStringLiteral("deviceCallControl didChangeBusyLightState"));
}

void QVKJabraDeviceManager::didRecieveTranslatedData(jabra::JabraDeviceCallControl *, jabra::JabraHidInput input,
                                                     bool state)
{
    console::printLine(hidInputName(input) + trueFalse(state) + QLatin1Char('\n'));
    switch (input) {
    case jabra::JabraHidInput::OffHook:
    // PseudoOffHook posts the same notification as OffHook. The posted QVariant is empty, so the
    // pressed state appears only in the trace line.
    case jabra::JabraHidInput::PseudoOffHook:
        console::printLine(QStringLiteral("Pressed off hook = ") + trueFalse(state));
        // Both states are announced; whoever answers or ends calls does so on the main thread.
        NotificationCenter::defaultCenter().postNotificationNameOnMainThread(kDidReceiveOffHookInput, QVariant());
        break;
    // Mute is only traced; no notification is posted for it.
    case jabra::JabraHidInput::Mute: console::printLine(QStringLiteral("Device is muted = ") + trueFalse(state)); break;
    default: break;
    }
}

} // namespace tarnel
