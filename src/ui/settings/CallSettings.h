#pragma once

#include "calling/MediaDevices.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tarnel {

class CallManager;

// The ringtone preview of the call settings: one ringtone played once; a new one stops the one playing.
class RingtonePreview
{
public:
    virtual ~RingtonePreview() = default;
    virtual void play(int index) = 0;
    virtual void stop() = 0;
};

// One device menu: the system-setting item first, then the devices' names in the engine's order.
struct DeviceMenu {
    QStringList items;
    int selected = 0;
    bool operator==(const DeviceMenu &) const = default;
};

// The call settings sheet's state and rules. Every choice is stored at once: the ringtone index and call
// waiting (standard store), the device names (standard store; the system-setting item removes the key and
// sends nothing to the engine), the call rate (secure suite, and applied to the engine at once, also during a
// call). A device choice that the engine cannot find is neither applied nor stored. The device menus follow the
// device layer: a default or list change rebuilds the audio menus, a camera that comes or goes the camera menu
// (other capture devices are ignored). A stored device that is not present shows the system-setting item and
// stays stored, so it is chosen again when it returns; missingChoice() names it meanwhile.
class CallSettingsLogic : public QObject
{
    Q_OBJECT
public:
    static inline const QString kRingtoneKey = QStringLiteral("com.corvanta.tarnel.ringtone");
    static inline const QString kCallWaitingKey = QStringLiteral("com.corvanta.tarnel.call.waiting");
    static constexpr int kRingtoneCount = 3;
    static constexpr int kCallRateCount = 6;

    CallSettingsLogic(CallManager *manager, RingtonePreview *preview, QObject *parent = nullptr);
    ~CallSettingsLogic() override;

    // What the sheet does when it opens: the stored call rate, the engine's device lists read anew (not during a
    // call), the device layer followed, the three menus, the ringtone and call waiting.
    void load();
    // The sheet closes: the preview stops.
    void dismiss();

    const DeviceMenu &menu(MediaDeviceType type) const;
    // The stored choice the menu does not list (a device gone), which the system's device stands in for; empty
    // when there is none.
    QString missingChoice(MediaDeviceType type) const { return m_missing[int(type)]; }
    int ringtone() const { return m_ringtone; }
    int callRate() const { return m_callRate; }
    bool callWaiting() const { return m_callWaiting; }
    // Whether load() had the engine read its devices anew.
    bool devicesReloaded() const { return m_reloaded; }

    void chooseDevice(MediaDeviceType type, int index);
    void chooseRingtone(int index);
    void chooseCallRate(int index);
    void setCallWaiting(bool on);

    // The menus built anew from the engine's lists and the stored choices.
    void rebuild(MediaDeviceType type);

    static QString storedKey(MediaDeviceType type);
    // The localised names of the ringtones and the call rates, in menu order.
    static QStringList ringtoneNames();
    static QStringList callRateNames();
    // The sound devices a menu offers by name: the engine's list without the sound system's own "default"
    // (and "sysdefault") aliases, which are what "Use System Setting" already stands for.
    static QStringList choosableSoundDevices(const QStringList &names);

signals:
    void menuChanged(tarnel::MediaDeviceType type);

private:
    QStringList names(MediaDeviceType type) const;
    void follow();

    QPointer<CallManager> m_manager;
    RingtonePreview *m_preview;
    DeviceMenu m_menus[3];
    QString m_missing[3];
    int m_ringtone = 0;
    int m_callRate = 0;
    bool m_callWaiting = true;
    bool m_reloaded = false;
    bool m_following = false;
};

} // namespace tarnel
