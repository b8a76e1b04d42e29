/*
 * Builds the call settings sheet as a Qt widget and passes each user choice to a
 * CallSettingsLogic, which holds the state and stores it. The constructor lays out the ringtone,
 * microphone, speaker, camera and call rate menus and the call-waiting box. receiveServices then
 * creates the logic over the session's call manager and this widget's ringtone preview, loads it
 * and renders every control. Rendering copies the logic's menus into the combo boxes with their
 * signals blocked, and the logic's menuChanged signal re-renders one device menu. The widget owns
 * both the preview and the logic, and the logic points at the preview, so the logic must go first.
 */
#include "ui/settings/CallSettingsWidgets.h"
#include "ui/settings/SettingsWidgets.h"

#include "calling/CallManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/settings/SettingsLogic.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tarnel {
namespace {

QString callSettingsText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

void QtRingtonePreview::play(int index) { m_player.start(index); }

void QtRingtonePreview::stop() { m_player.stop(); }

QVKCallSettingsViewController::QVKCallSettingsViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKCallSettingsViewController"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    QLabel *title = settingsPageTitle(callSettingsText("com.corvanta.tarnel.callSettings.title"), this);
    layout->addWidget(title);
    auto *form = new QFormLayout;
    // Each menu gets a label as its buddy, and an accessible name made from the label text with
    // the '&' mnemonic markers removed, so a screen reader does not read the ampersand aloud.
    const auto addMenu = [&](const char *key, const char *name) {
        auto *menu = new QComboBox(this);
        menu->setObjectName(QString::fromLatin1(name));
        auto *label = new QLabel(callSettingsText(key), this);
        label->setTextFormat(Qt::PlainText);
        label->setBuddy(menu);
        menu->setAccessibleName(label->text().remove(QLatin1Char('&')));
        form->addRow(label, menu);
        return menu;
    };
    m_ringtone = addMenu("com.corvanta.tarnel.callSettings.title.ringtone", "ringtoneMenu");
    m_devices[int(MediaDeviceType::audioCapture)] =
        addMenu("com.corvanta.tarnel.callSettings.title.microphone", "inputDeviceMenu");
    m_devices[int(MediaDeviceType::audioPlayback)] =
        addMenu("com.corvanta.tarnel.callSettings.title.speaker", "outputDeviceMenu");
    // Hidden until render(audioPlayback) finds that the logic reports a stored speaker that is not
    // present.
    m_outputNote = new QLabel(this);
    m_outputNote->setObjectName(QStringLiteral("outputDeviceNote"));
    m_outputNote->setTextFormat(Qt::PlainText);
    m_outputNote->setWordWrap(true);
    m_outputNote->hide();
    form->addRow(QString(), m_outputNote);
    m_devices[int(MediaDeviceType::videoCapture)] =
        addMenu("com.corvanta.tarnel.callSettings.title.camera", "videoDeviceMenu");
    m_callRate = addMenu("com.corvanta.tarnel.callSettings.title.callRate", "callRatePopupButton");
    m_callWaiting = new QCheckBox(callSettingsText("com.corvanta.tarnel.callSettings.title.callWaiting"), this);
    m_callWaiting->setObjectName(QStringLiteral("callWaitingCheckBox"));
    m_callWaiting->setAccessibleName(m_callWaiting->text().remove(QLatin1Char('&')));
    form->addRow(QString(), m_callWaiting);
    layout->addLayout(form);
    layout->addStretch();
    auto *buttons = new QHBoxLayout;
    m_dismiss = new QPushButton(callSettingsText("com.corvanta.tarnel.callSettings.dismiss"), this);
    m_dismiss->setObjectName(QStringLiteral("dismissButton"));
    buttons->addStretch();
    buttons->addWidget(m_dismiss);
    layout->addLayout(buttons);

    // Filled once here; renderAll sets their current index straight from ringtone() and
    // callRate(), so these names must come in the logic's index order.
    m_ringtone->addItems(CallSettingsLogic::ringtoneNames());
    m_callRate->addItems(CallSettingsLogic::callRateNames());
    // Made before the first logic, because the logic keeps a raw pointer to it.
    m_preview = std::make_unique<QtRingtonePreview>();
    // An empty SessionServices gives the sheet a loaded logic and filled menus before the real
    // services arrive; a later receiveServices replaces that logic.
    receiveServices(SessionServices());

    // A choice goes to the logic only when the user makes it (activated), never when a menu is rebuilt.
    connect(m_ringtone, &QComboBox::activated, this, [this](int index) {
        if (m_logic)
            m_logic->chooseRingtone(index);
    });
    for (MediaDeviceType type :
         {MediaDeviceType::audioCapture, MediaDeviceType::audioPlayback, MediaDeviceType::videoCapture})
        connect(m_devices[int(type)], &QComboBox::activated, this, [this, type](int index) {
            // The logic may refuse a choice that the engine cannot find, so the menu is rendered
            // again from the logic's own selection rather than left on the clicked row.
            if (m_logic) {
                m_logic->chooseDevice(type, index);
                render(type);
            }
        });
    connect(m_callRate, &QComboBox::activated, this, [this](int index) {
        if (m_logic)
            m_logic->chooseCallRate(index);
    });
    // On toggled, not clicked: a screen reader's Toggle checks a box without a click.
    connect(m_callWaiting, &QCheckBox::toggled, this, [this](bool on) {
        if (m_logic)
            m_logic->setCallWaiting(on);
    });
    connect(m_dismiss, &QPushButton::clicked, this, [this] {
        if (m_logic)
            m_logic->dismiss();
        emit dismissRequested();
    });
}

QVKCallSettingsViewController::~QVKCallSettingsViewController()
{
    // The logic stops the preview before the player goes.
    m_logic.reset();
}

void QVKCallSettingsViewController::setRingtonePreview(std::unique_ptr<RingtonePreview> preview)
{
    // No logic may keep pointing at the preview being replaced; until receiveServices builds a new
    // logic, the lambdas see a null m_logic and ignore the user's input.
    m_logic.reset();
    m_preview = std::move(preview);
}

void QVKCallSettingsViewController::receiveServices(const SessionServices &services)
{
    m_logic = std::make_unique<CallSettingsLogic>(services.callManager.data(), m_preview.get());
    // Connected before load(), so a menuChanged raised while loading already reaches render.
    connect(m_logic.get(), &CallSettingsLogic::menuChanged, this, [this](MediaDeviceType type) { render(type); });
    m_logic->load();
    renderAll();
}

void QVKCallSettingsViewController::render(MediaDeviceType type)
{
    if (!m_logic)
        return;
    const DeviceMenu &menu = m_logic->menu(type);
    QComboBox *box = m_devices[int(type)];
    // clear, addItems and setCurrentIndex would each emit index-change signals; blocking them
    // keeps a rebuild from looking like a user's choice.
    const QSignalBlocker block(box);
    box->clear();
    box->addItems(menu.items);
    box->setCurrentIndex(menu.selected);
    if (type == MediaDeviceType::audioPlayback) {
        const QString missing = m_logic->missingChoice(type);
        // arg() fills the placeholder of the localised sentence with the missing device's name.
        m_outputNote->setText(missing.isEmpty() ? QString()
                                                : callSettingsText("com.corvanta.tarnel.callSettings.speaker.missing")
                                                      .arg(missing));
        m_outputNote->setVisible(!missing.isEmpty());
    }
}

void QVKCallSettingsViewController::renderAll()
{
    for (MediaDeviceType type :
         {MediaDeviceType::audioCapture, MediaDeviceType::audioPlayback, MediaDeviceType::videoCapture})
        render(type);
    // These are not blocked: only activated is connected for them, and setCurrentIndex does not
    // emit it.
    m_ringtone->setCurrentIndex(m_logic->ringtone());
    m_callRate->setCurrentIndex(m_logic->callRate());
    // toggled does fire on setChecked, so without the blocker, showing the stored value would be
    // sent back to the logic as a new choice.
    const QSignalBlocker shownOnly(m_callWaiting);
    m_callWaiting->setChecked(m_logic->callWaiting());
}

void registerCallSettingsScreens(ScreenRegistry &registry)
{
    // SettingsList::open reaches this factory under the call row's scene identifier.
    registry.registerScene(SettingsList::kStoryboard, QStringLiteral("QVKCallSettingsViewController"),
                           [](QWidget *parent) { return new QVKCallSettingsViewController(parent); });
}

} // namespace tarnel
