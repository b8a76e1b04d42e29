#pragma once

#include "ui/desktop/Ringtone.h"
#include "ui/common/ScreenServices.h"
#include "ui/settings/CallSettings.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace tarnel {

class ScreenRegistry;

// Plays a ringtone once through Qt Multimedia on a thread of its own (opening the sound system may wait on a
// sound server; the sheet must not wait with it).
class QtRingtonePreview final : public RingtonePreview
{
public:
    void play(int index) override;
    void stop() override;

private:
    QtRingtonePlayer m_player{0, QStringLiteral("ringtone preview")};
};

// The call settings sheet ("QVKCallSettingsViewController" of "QVKSettingsStoryboard"): ringtone with its
// preview, microphone, speaker, camera, call rate and call waiting, each stored as soon as it is chosen.
class QVKCallSettingsViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKCallSettingsViewController(QWidget *parent = nullptr);
    ~QVKCallSettingsViewController() override;
    void receiveServices(const SessionServices &services) override;
    // Tests hear the preview through their own player (before receiveServices).
    void setRingtonePreview(std::unique_ptr<RingtonePreview> preview);

    CallSettingsLogic *logic() const { return m_logic.get(); }
    QComboBox *ringtoneMenu() const { return m_ringtone; }
    QComboBox *deviceMenu(MediaDeviceType type) const { return m_devices[int(type)]; }
    QLabel *outputNote() const { return m_outputNote; }
    QComboBox *callRatePopupButton() const { return m_callRate; }
    QCheckBox *callWaitingCheckBox() const { return m_callWaiting; }
    QPushButton *dismissButton() const { return m_dismiss; }

signals:
    void dismissRequested();

private:
    void render(MediaDeviceType type);
    void renderAll();

    std::unique_ptr<RingtonePreview> m_preview;
    std::unique_ptr<CallSettingsLogic> m_logic;
    QComboBox *m_ringtone = nullptr;
    QComboBox *m_devices[3] = {};
    // Under the speaker menu: the chosen speaker is not connected and the system's plays the calls.
    QLabel *m_outputNote = nullptr;
    QComboBox *m_callRate = nullptr;
    QCheckBox *m_callWaiting = nullptr;
    QPushButton *m_dismiss = nullptr;
};

// "QVKCallSettingsViewController" of "QVKSettingsStoryboard".
void registerCallSettingsScreens(ScreenRegistry &registry);

} // namespace tarnel
