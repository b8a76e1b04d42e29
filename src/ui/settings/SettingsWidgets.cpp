/*
 * Builds the settings window and the widgets of its pages on top of the rules in SettingsLogic.
 * QVKSettingsViewController shows the fixed list; a click instantiates the row's scene from the
 * shared screen registry, hands it the session services and presents it over the list through a
 * QVKPresentAnimator, one screen at a time, deleting it once the dismissal animation ends.
 * QVKSettingsWindow wraps any content in a dialog with a Close button and close keys. While a
 * screen is presented, every way of closing goes through leavePresentedScreen, so the call
 * forwarding sheet can ask first. The logging and about pages render LoggingSettings and
 * aboutTexts.
 */
#include "ui/settings/SettingsWidgets.h"

#include "ui/common/DialogBesideCalls.h"
#include "foundation/AppInfo.h"
#include "foundation/Localization.h"
#include "ui/common/PlainText.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/TableKit.h"
#include "ui/settings/CallForwardingSheet.h"
#include "ui/settings/CallSettingsWidgets.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace tarnel {

// ---- settings list ---------------------------------------------------------------------------------------

QVKSettingsViewController::QVKSettingsViewController(QWidget *parent) : QWidget(parent)
{
    m_table = new QListWidget(this);
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setAccessibleName(localizedString(QStringLiteral("com.corvanta.tarnel.settings.list")));
    m_table->setItemDelegate(new QVKTableRowView(m_table));
    // Uniform sizes hold because every row gets the same kRowHeight hint below.
    m_table->setUniformItemSizes(true);
    for (int row = 0; row < SettingsList::numberOfRows(); ++row) {
        SettingsEntry entry;
        // The result is not checked: row only runs from 0 to kRowCount - 1, which entryAt always
        // accepts.
        SettingsList::entryAt(row, &entry);
        auto *item =
            new QListWidgetItem(SettingsList::title(entry) + QLatin1Char('\n') + SettingsList::description(entry));
        // Width 0 leaves the width to the list; only the height is fixed.
        item->setSizeHint(QSize(0, SettingsList::kRowHeight));
        item->setData(Qt::AccessibleTextRole, SettingsList::title(entry));
        item->setData(Qt::AccessibleDescriptionRole, SettingsList::description(entry));
        m_table->addItem(item);
    }
    // A click, or Enter on the current row, opens it; the empty area below the rows is no row.
    connect(m_table, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { openRow(m_table->row(item)); });
    connect(m_table, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) { openRow(m_table->row(item)); });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
}

void QVKSettingsViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The list is placed into its window after it is built (QVKSettingsWindow reparents its
    // content), so the title is set on show, when window() is the final top-level.
    window()->setWindowTitle(localizedString(QStringLiteral("com.corvanta.tarnel.settings.window.title")));
}

void QVKSettingsViewController::openRow(int row)
{
    // While a screen is presented or still fading out, further clicks are ignored.
    if (m_presented)
        return;
    // Null for a row outside the list or a scene nobody registered; the list then stays as it is.
    QWidget *screen = SettingsList::open(ScreenRegistry::shared(), row, this);
    if (!screen)
        return;
    // Services go in before presenting, so the screen shows session data from its first frame.
    if (auto *receiver = dynamic_cast<MainContentScreen *>(screen))
        receiver->receiveServices(m_services);
    // Only when presented over the list does the about page show its own Done button.
    if (auto *about = qobject_cast<QVKAboutViewController *>(screen))
        about->setPresented(true);
    // A fresh animator for each presentation, owned by the list and deleted in the dismissed
    // handler below.
    auto *animator = new QVKPresentAnimator(this);
    m_animator = animator;
    m_presented = screen;
    // The presented screens say when they want to go; any scene also goes with Escape.
    if (auto *logging = qobject_cast<QVKLoggingSettingsViewController *>(screen))
        connect(logging, &QVKLoggingSettingsViewController::dismissRequested, this,
                &QVKSettingsViewController::dismissPresentedScreen);
    else if (auto *about = qobject_cast<QVKAboutViewController *>(screen))
        connect(about, &QVKAboutViewController::dismissRequested, this,
                &QVKSettingsViewController::dismissPresentedScreen);
    else if (auto *calls = qobject_cast<QVKCallSettingsViewController *>(screen))
        connect(calls, &QVKCallSettingsViewController::dismissRequested, this,
                &QVKSettingsViewController::dismissPresentedScreen);
    else if (auto *forwarding = qobject_cast<QVKCallForwardingSettingsViewController *>(screen))
        connect(forwarding, &QVKCallForwardingSettingsViewController::dismissRequested, this,
                &QVKSettingsViewController::dismissPresentedScreen);
    // After the dismissal animation the screen and the animator are deleted later, the next click
    // is allowed again, focus returns to the list, and the window learns that nothing is
    // presented, so it can show Close again.
    connect(animator, &QVKPresentAnimator::dismissed, this, [this, animator, screen] {
        screen->deleteLater();
        animator->deleteLater();
        m_dismissing = false;
        m_table->setFocus();
        emit presentedScreenChanged(nullptr);
    });
    animator->animatePresentation(screen, this);
    // Focus moves into the presented screen, so keyboard use continues there rather than on the
    // hidden list.
    screen->setFocus();
    emit presentedScreenChanged(screen);
}

void QVKSettingsViewController::leavePresentedScreen(std::function<void()> leave)
{
    // Only the call forwarding sheet may hold unsaved input, so only it decides whether and when
    // leave runs; once its dismissal has started it is not asked again.
    if (auto *forwarding = qobject_cast<QVKCallForwardingSettingsViewController *>(m_presented.data());
        forwarding && !m_dismissing) {
        forwarding->askToLeave(std::move(leave));
        return;
    }
    // Any other screen, or none, lets go at once.
    if (leave)
        leave();
}

void QVKSettingsViewController::askToEnd(std::function<void(bool proceed)> answer)
{
    // The forwarding sheet answers for itself; otherwise ending may go ahead at once.
    if (auto *forwarding = qobject_cast<QVKCallForwardingSettingsViewController *>(m_presented.data())) {
        forwarding->askToEnd(std::move(answer));
        return;
    }
    if (answer)
        answer(true);
}

void QVKSettingsViewController::endSession()
{
    // Only the forwarding sheet has anything to do when the session ends.
    if (auto *forwarding = qobject_cast<QVKCallForwardingSettingsViewController *>(m_presented.data()))
        forwarding->endSession();
}

bool QVKSettingsViewController::dismissPresentedScreen()
{
    // False tells the caller nothing was presented, so nothing was done.
    if (!m_presented || !m_animator)
        return false;
    // A second request while the screen fades out is the same request.
    if (!m_dismissing) {
        m_dismissing = true;
        // The animator emits dismissed when it ends, and the handler set up in openRow then
        // deletes the screen.
        m_animator->animateDismissal(m_presented);
    }
    return true;
}

QLabel *settingsPageTitle(const QString &text, QWidget *parent)
{
    // Every page's title: bold at 1.2 times the label's default point size, shown as plain text so
    // localised strings appear literally.
    auto *title = new QLabel(text, parent);
    title->setObjectName(QStringLiteral("pageTitle"));
    title->setTextFormat(Qt::PlainText);
    QFont font = title->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    title->setFont(font);
    return title;
}

// ---- settings window -------------------------------------------------------------------------------------

QVKSettingsWindow::QVKSettingsWindow(QWidget *content, QWidget *parent, const QString &title)
    : QDialog(parent), m_content(content)
{
    setObjectName(QStringLiteral("settingsWindow"));
    // An empty title falls back to the settings window's own localised title.
    const QString name =
        title.isEmpty() ? localizedString(QStringLiteral("com.corvanta.tarnel.settings.window.title")) : title;
    setWindowTitle(name);
    setAccessibleName(name);
    setSizeGripEnabled(true);
    setMinimumSize(kMinimumSize);
    resize(kDefaultSize);

    auto *buttons = new QDialogButtonBox(this);
    m_close = buttons->addButton(localizedString(QStringLiteral("com.corvanta.tarnel.settings.close")),
                                 QDialogButtonBox::RejectRole);
    m_close->setObjectName(QStringLiteral("closeButton"));
    // Not auto-default, so Enter in a page's field does not press Close.
    m_close->setAutoDefault(false);
    // The button and the close keys close the window, whatever entry is open (once it lets go of what the
    // user typed); Escape is reject()'s.
    connect(m_close, &QPushButton::clicked, this, &QVKSettingsWindow::closeWindow);
    auto *closeKeys = new QAction(this);
    // The desktop's close keys, and Ctrl+W where its theme names none.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Close);
    if (!keys.contains(QKeySequence(Qt::CTRL | Qt::Key_W)))
        keys.prepend(QKeySequence(Qt::CTRL | Qt::Key_W));
    closeKeys->setShortcuts(keys);
    // A window shortcut, so the keys also work while focus is inside a presented screen.
    closeKeys->setShortcutContext(Qt::WindowShortcut);
    connect(closeKeys, &QAction::triggered, this, &QVKSettingsWindow::closeWindow);
    addAction(closeKeys);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The dialog takes ownership of the content and deletes it with itself.
    content->setParent(this);
    // Stretch 1 gives all spare height to the content; the footer keeps its natural size.
    layout->addWidget(content, 1);
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(12, 8, 12, 12);
    footer->addWidget(buttons);
    layout->addLayout(footer);
    // Only when the content is the settings list: focus goes to its table, and Close hides while a
    // screen is presented, which has its own way back.
    if (QVKSettingsViewController *list = settingsList()) {
        setFocusProxy(list->tableView());
        connect(list, &QVKSettingsViewController::presentedScreenChanged, m_close,
                [this](QWidget *screen) { m_close->setVisible(!screen); });
    }
}

QVKSettingsViewController *QVKSettingsWindow::settingsList() const
{
    // Null for any other content, and the methods below then act as a plain dialog.
    return qobject_cast<QVKSettingsViewController *>(m_content);
}

void QVKSettingsWindow::reject()
{
    // Escape over an opened entry goes back to the list, as its own Done button does (asking first, as it
    // does).
    if (QVKSettingsViewController *list = settingsList(); list && list->presentedScreen()) {
        // leave may run later, after the forwarding sheet's question is answered, when the list
        // may already be gone.
        const QPointer<QVKSettingsViewController> guard(list);
        list->leavePresentedScreen([guard] {
            if (guard)
                guard->dismissPresentedScreen();
        });
        return;
    }
    // Nothing presented: Escape closes the window as usual.
    QDialog::reject();
}

void QVKSettingsWindow::closeWindow()
{
    QVKSettingsViewController *list = settingsList();
    if (!list || !list->presentedScreen()) {
        // Rejected, the same result as Escape.
        done(QDialog::Rejected);
        return;
    }
    // The callback can outlive the window while a question is open, hence the guarded pointer.
    const QPointer<QVKSettingsWindow> self(this);
    list->leavePresentedScreen([self] {
        if (self)
            self->done(QDialog::Rejected);
    });
}

void QVKSettingsWindow::askToEnd(std::function<void(bool proceed)> answer)
{
    QVKSettingsViewController *list = settingsList();
    if (!list) {
        // Without a list nothing can object, so ending proceeds.
        if (answer)
            answer(true);
        return;
    }
    list->askToEnd(std::move(answer));
}

void QVKSettingsWindow::endSession()
{
    if (QVKSettingsViewController *list = settingsList())
        list->endSession();
    // Going for good: its close asks nothing any more.
    m_closing = true;
    done(QDialog::Rejected);
}

void QVKSettingsWindow::closeEvent(QCloseEvent *event)
{
    // The window manager's close: as the close keys, so a typed forwarding number is asked about first.
    QVKSettingsViewController *list = settingsList();
    // m_closing marks a close already decided (by endSession or the callback below), which passes
    // straight through.
    if (!list || !list->presentedScreen() || m_closing) {
        QDialog::closeEvent(event);
        return;
    }
    // Ignored for now: the window stays open until the presented screen lets go, and the callback
    // then closes it.
    event->ignore();
    const QPointer<QVKSettingsWindow> self(this);
    list->leavePresentedScreen([self] {
        if (!self)
            return;
        // Set only around done(), so this close is not asked about again and later closes are.
        self->m_closing = true;
        self->done(QDialog::Rejected);
        self->m_closing = false;
    });
}

// ---- logging -----------------------------------------------------------------------------------------------

QVKLoggingSettingsViewController::QVKLoggingSettingsViewController(QWidget *parent)
    : QWidget(parent), m_ownControl(std::make_unique<RootManagerLoggingControl>())
{
    // The own control has no callbacks until receiveServices hands them over.
    m_settings = new LoggingSettings(*m_ownControl, {}, this);
    build();
}

void QVKLoggingSettingsViewController::receiveServices(const SessionServices &services)
{
    // A screen over a control of the test's own keeps it.
    if (m_ownControl) {
        // The own control now reaches the session's loggers; render refreshes the page.
        m_ownControl->setServices(services);
        render();
    }
}

QVKLoggingSettingsViewController::QVKLoggingSettingsViewController(LoggingControl &control,
                                                                   LoggingSettings::UrlOpener openUrl, QWidget *parent)
    : QWidget(parent)
{
    // LoggingSettings keeps the control by reference, so a caller's control must outlive this
    // screen.
    m_settings = new LoggingSettings(control, std::move(openUrl), this);
    build();
}

void QVKLoggingSettingsViewController::build()
{
    QLabel *title = settingsPageTitle(localizedString(QStringLiteral("com.corvanta.tarnel.loggingSettings.title")), this);
    m_on = new QRadioButton(localizedString(QStringLiteral("com.corvanta.tarnel.loggingSettings.on")), this);
    m_off = new QRadioButton(localizedString(QStringLiteral("com.corvanta.tarnel.loggingSettings.off")), this);
    // Button ids equal the Segment values, so idClicked can pass its id straight to selectSegment.
    m_group = new QButtonGroup(this);
    m_group->addButton(m_on, LoggingSettings::On);
    m_group->addButton(m_off, LoggingSettings::Off);
    m_openLog = new QPushButton(LoggingSettings::openLogFolderTitle(), this);
    m_openLog->setObjectName(QStringLiteral("openLogButton"));
    m_dismiss = new QPushButton(localizedString(QStringLiteral("com.corvanta.button.title.done")), this);

    auto *segments = new QHBoxLayout;
    segments->addWidget(m_on);
    segments->addWidget(m_off);
    segments->addStretch();
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_openLog);
    buttons->addStretch();
    buttons->addWidget(m_dismiss);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(title);
    layout->addLayout(segments);
    layout->addStretch();
    layout->addLayout(buttons);
    setTabOrder(m_on, m_off);
    setTabOrder(m_off, m_openLog);
    setTabOrder(m_openLog, m_dismiss);

    // Connected before load(), so the changed signal load() emits already sets the radio buttons.
    connect(m_settings, &LoggingSettings::changed, this, &QVKLoggingSettingsViewController::render);
    connect(m_settings, &LoggingSettings::confirmationRequested, this, &QVKLoggingSettingsViewController::ask);
    // idClicked comes only from the user's clicks, not from render's setChecked, so rendering
    // never selects a segment again.
    connect(m_group, &QButtonGroup::idClicked, m_settings, &LoggingSettings::selectSegment);
    connect(m_openLog, &QPushButton::clicked, this, [this] {
        if (m_settings->openLogFolder())
            return;
        // Nothing on this computer opens a folder (no file manager): said, not only logged.
        auto *box = new QMessageBox(QMessageBox::Information, localizedString(QStringLiteral(
                                                                  "com.corvanta.tarnel.loggingSettings.openLogFolder.failed.title")),
                                    localizedString(QStringLiteral("com.corvanta.tarnel.loggingSettings.openLogFolder.failed")),
                                    QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);
        // Where the logs are, to copy into a terminal or a file manager opened by hand.
        box->setInformativeText(m_settings->logsFolderText());
        PlainText::keepPlain(box);
        // The label showing the path is made selectable, so the path can be copied.
        for (QLabel *label : box->findChildren<QLabel *>())
            if (label->text() == box->informativeText())
                label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // The box deletes itself when closed, so nothing here keeps it.
        box->setAttribute(Qt::WA_DeleteOnClose);
        openBesideCalls(box);
    });
    connect(m_dismiss, &QPushButton::clicked, this, &QVKLoggingSettingsViewController::dismissRequested);
    m_settings->load();
}

// Checks the radio button for the stored segment; the open-folder button shows only while logging
// is On.
void QVKLoggingSettingsViewController::render()
{
    (m_settings->selectedSegment() == LoggingSettings::On ? m_on : m_off)->setChecked(true);
    m_openLog->setVisible(m_settings->openLogButtonVisible());
}

void QVKLoggingSettingsViewController::ask()
{
    if (bringForward(m_question))
        return;
    // No title, and no standard buttons: the two buttons with localised titles are added next.
    auto *box = new QMessageBox(QMessageBox::Warning, QString(), LoggingSettings::confirmationMessage(),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton *remove = box->addButton(LoggingSettings::confirmButtonTitle(), QMessageBox::AcceptRole);
    box->addButton(LoggingSettings::cancelButtonTitle(), QMessageBox::RejectRole);
    // Enter answers with the delete button.
    box->setDefaultButton(remove);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_question = box;
    // Only the first button deletes; every other way of closing the question keeps the logs.
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        // clickedButton() is not remove when the box is closed by Escape or by the window's close,
        // which then counts as cancel.
        if (box->clickedButton() == remove)
            m_settings->confirmRemoval();
        else
            m_settings->cancelRemoval();
    });
    openBesideCalls(box);
}

// ---- about -------------------------------------------------------------------------------------------------

QVKAboutViewController::QVKAboutViewController(QWidget *parent) : QWidget(parent)
{
    // This placeholder stays when the version is unknown, as reload only replaces it with a
    // non-empty version.
    m_version = new QLabel(QStringLiteral("Tarnel"), this);
    m_version->setTextFormat(Qt::PlainText);
    m_version->setObjectName(QStringLiteral("versionLabel"));
    m_description = new QLabel(this);
    m_description->setTextFormat(Qt::PlainText);
    m_description->setWordWrap(true);
    m_loginInfo = new QLabel(this);
    m_loginInfo->setTextFormat(Qt::PlainText);
    m_loginInfo->setObjectName(QStringLiteral("loginInfoLabel"));
    // Selectable, so the version and server details can be copied.
    for (QLabel *label : {m_version, m_description, m_loginInfo})
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_dismiss = new QPushButton(localizedString(QStringLiteral("com.corvanta.button.title.done")), this);
    // Hidden unless the list presents this page and calls setPresented(true).
    m_dismiss->setVisible(false);
    auto *layout = new QVBoxLayout(this);
    // Titled like every other page of the preferences.
    layout->addWidget(settingsPageTitle(localizedString(QStringLiteral("com.corvanta.tarnel.about.title")), this));
    layout->addWidget(m_version);
    layout->addWidget(m_description);
    layout->addWidget(m_loginInfo);
    layout->addStretch();
    layout->addWidget(m_dismiss, 0, Qt::AlignRight);
    connect(m_dismiss, &QPushButton::clicked, this, &QVKAboutViewController::dismissRequested);
    // No profile yet, so the login text reads as no login information until receiveServices
    // supplies the profile.
    reload(app::shortVersionString(), app::buildVersionString(), nullptr);
}

void QVKAboutViewController::receiveServices(const SessionServices &services)
{
    reload(app::shortVersionString(), app::buildVersionString(), services.userProfile);
}

void QVKAboutViewController::setPresented(bool presented) { m_dismiss->setVisible(presented); }

void QVKAboutViewController::reload(const QString &shortVersion, const QString &buildVersion,
                                    const std::shared_ptr<const QVXUserProfile> &profile)
{
    const AboutTexts texts = aboutTexts(shortVersion, buildVersion, profile);
    // An empty version keeps whatever the label showed before.
    if (!texts.version.isEmpty())
        m_version->setText(texts.version);
    m_description->setText(texts.description);
    m_loginInfo->setText(texts.loginInfo);
}

// ---- registry ----------------------------------------------------------------------------------------------

void registerSettingsScreens(ScreenRegistry &registry)
{
    // The list, logging and about scenes; the call settings scene is added by
    // registerCallSettingsScreens.
    const QString storyboard = SettingsList::kStoryboard;
    registry.registerScene(storyboard, QStringLiteral("QVKSettingsViewController"),
                           [](QWidget *parent) { return new QVKSettingsViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKLoggingSettingsViewController"),
                           [](QWidget *parent) { return new QVKLoggingSettingsViewController(parent); });
    registry.registerScene(storyboard, QStringLiteral("QVKAboutViewController"),
                           [](QWidget *parent) { return new QVKAboutViewController(parent); });
}

} // namespace tarnel
