/*
 * Builds the sign-in screen's widgets, passes what the user types and clicks to its LoginForm, and
 * redraws every control from the form whenever it reports a change. The form's state lives in the
 * form: render() copies it into the widgets, and a guard flag keeps those copies from being sent
 * back to the form. Questions and login failures from the form open window-modal message boxes,
 * and their answers go back to the form. The profile button opens the saved-profile list as a
 * dialog that shares the same form.
 */
#include "ui/shell/QVKLoginViewController.h"
#include "ui/common/PlainText.h"

#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"
#include "ui/shell/QVKLoginProfileViewController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace tarnel {

namespace {

const Logger kLoginViewControllerLog("Login VC");

// Looks up the localized text for a Latin-1 key.
QString loginText(const char *key) { return localizedString(QString::fromLatin1(key)); }

} // namespace

// Only m_loading is given this as its parent here. The other controls get their parent when the
// layouts below are installed, so the overlay sits under them in stacking order until it is
// raised.
QVKLoginViewController::QVKLoginViewController(QWidget *parent)
    : QWidget(parent), m_server(new QLineEdit), m_extension(new QLineEdit), m_password(new QLineEdit),
      m_saveProfile(new QCheckBox), m_savePassword(new QCheckBox), m_popup(new QComboBox), m_signIn(new QPushButton),
      m_profile(new QPushButton), m_progress(new QProgressBar), m_loading(new QWidget(this))
{
    setObjectName(QStringLiteral("QVKLoginViewController"));

    auto *logo = new QLabel;
    logo->setTextFormat(Qt::PlainText);
    logo->setPixmap(Theme::appIcon().pixmap(QSize(72, 72)));
    logo->setAlignment(Qt::AlignHCenter);
    auto *title = new QLabel(loginText("app.name"));
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignHCenter);
    auto *subtitle = new QLabel(loginText("com.corvanta.tarnel.login.subtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setAlignment(Qt::AlignHCenter);
    subtitle->setForegroundRole(QPalette::PlaceholderText);

    m_server->setPlaceholderText(loginText("com.corvanta.tarnel.login.server.placeholder"));
    m_extension->setPlaceholderText(loginText("com.corvanta.tarnel.login.extension.placeholder"));
    m_password->setEchoMode(QLineEdit::Password);
    m_server->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    m_extension->setInputMethodHints(Qt::ImhNoAutoUppercase);
    m_popup->setAccessibleName(loginText("com.corvanta.tarnel.login.profile"));
    // The desktop's icon theme is read on its first look-up (its index files and caches, a fifth of the
    // screen's build): the button's themed icon comes at the turn after the screen's first paint, and until
    // then a blank icon of its size keeps the button as wide as it will be.
    QPixmap blank(m_profile->iconSize());
    // A new QPixmap's pixels are uninitialized, so it is filled to make the placeholder icon
    // invisible.
    blank.fill(Qt::transparent);
    m_profile->setIcon(QIcon(blank));
    m_signIn->setDefault(true);
    m_signIn->setAutoDefault(true);

    auto *profileRow = new QHBoxLayout;
    profileRow->addWidget(m_popup, 1);
    profileRow->addWidget(m_profile);

    auto *form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    // Gives each field a buddy label, so the label's mnemonic moves focus to that field. The
    // profile row is added by hand because its field is a layout, not a widget.
    const auto addRow = [form](const QString &text, QWidget *field) {
        auto *label = new QLabel(text);
        label->setTextFormat(Qt::PlainText);
        label->setBuddy(field);
        form->addRow(label, field);
    };
    auto *profileLabel = new QLabel(loginText("com.corvanta.tarnel.login.profile.label"));
    profileLabel->setTextFormat(Qt::PlainText);
    profileLabel->setBuddy(m_popup);
    form->addRow(profileLabel, profileRow);
    addRow(loginText("com.corvanta.tarnel.login.server"), m_server);
    addRow(loginText("com.corvanta.tarnel.login.extension"), m_extension);
    addRow(loginText("com.corvanta.tarnel.login.password"), m_password);
    auto *checks = new QVBoxLayout;
    checks->setSpacing(2);
    checks->addWidget(m_saveProfile);
    checks->addWidget(m_savePassword);
    // An empty label keeps the two checkboxes in the field column, under the text fields.
    form->addRow(QString(), checks);

    auto *card = new QWidget;
    // The card is capped at 460 pixels and, through the 1:3:1 stretches around it, takes three
    // fifths of any narrower width.
    card->setMaximumWidth(460);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setSpacing(10);
    cardLayout->addWidget(logo);
    cardLayout->addWidget(title);
    cardLayout->addWidget(subtitle);
    cardLayout->addSpacing(12);
    cardLayout->addLayout(form);
    cardLayout->addSpacing(6);
    cardLayout->addWidget(m_signIn);

    auto *outer = new QVBoxLayout(this);
    // One part of the stretch above and two below, so the card sits above the vertical centre.
    outer->addStretch(1);
    auto *centre = new QHBoxLayout;
    centre->addStretch(1);
    centre->addWidget(card, 3);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(2);

    // The overlay of a running attempt: covers the screen and shows the spinner.
    m_loading->setAutoFillBackground(false);
    auto *loadingLayout = new QVBoxLayout(m_loading);
    loadingLayout->addStretch(1);
    // A range of 0 to 0 makes QProgressBar show an indeterminate busy animation.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumWidth(220);
    loadingLayout->addWidget(m_progress, 0, Qt::AlignHCenter);
    loadingLayout->addSpacing(24);
    // Stays hidden until render() sees that the form is busy.
    m_loading->hide();

    m_savePassword->setText(loginText("com.corvanta.tarnel.login.savePassword"));
    m_saveProfile->setText(loginText("com.corvanta.tarnel.login.saveAsProfit"));
    m_profile->setText(loginText("com.corvanta.tarnel.login.profile"));
    m_signIn->setText(loginText("com.corvanta.tarnel.login.signIn"));

    // Focus moves top to bottom, starting with the profile popup.
    setTabOrder(m_popup, m_profile);
    setTabOrder(m_profile, m_server);
    setTabOrder(m_server, m_extension);
    setTabOrder(m_extension, m_password);
    setTabOrder(m_password, m_saveProfile);
    setTabOrder(m_saveProfile, m_savePassword);
    setTabOrder(m_savePassword, m_signIn);

    // textEdited fires only for user edits, not for the setText calls in render(), so redrawing
    // the fields never writes back to the form.
    connect(m_server, &QLineEdit::textEdited, &m_form, &LoginForm::editServer);
    connect(m_extension, &QLineEdit::textEdited, &m_form, &LoginForm::editExtension);
    connect(m_password, &QLineEdit::textEdited, &m_form, &LoginForm::editPassword);
    // Pressing Enter in any of the three text fields starts a sign-in.
    connect(m_password, &QLineEdit::returnPressed, &m_form, &LoginForm::signIn);
    connect(m_server, &QLineEdit::returnPressed, &m_form, &LoginForm::signIn);
    connect(m_extension, &QLineEdit::returnPressed, &m_form, &LoginForm::signIn);
    // On toggled, not clicked: a screen reader's Toggle checks a box without a click. What render() sets is
    // the form's own state already.
    connect(m_saveProfile, &QCheckBox::toggled, this, [this](bool on) {
        // Skipped while render() sets the box, because the value already came from the form.
        if (!m_rendering)
            m_form.setSaveProfile(on);
    });
    connect(m_savePassword, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_rendering)
            m_form.setSavePassword(on);
    });
    // activated fires only when the user picks an item, not when render() calls setCurrentIndex.
    connect(m_popup, &QComboBox::activated, &m_form, &LoginForm::chooseItem);
    connect(m_signIn, &QPushButton::clicked, &m_form, &LoginForm::signIn);
    connect(m_profile, &QPushButton::clicked, this, &QVKLoginViewController::profileButtonDidClick);
    connect(&m_form, &LoginForm::changed, this, &QVKLoginViewController::render);
    connect(&m_form, &LoginForm::questionAsked, this, &QVKLoginViewController::askQuestion);
    connect(&m_form, &LoginForm::failed, this, &QVKLoginViewController::showLoginFailedAlert);

    // Loads the stored state, then draws it once, since load() may not emit changed.
    m_form.load();
    render();
}

QVKLoginViewController::~QVKLoginViewController() { kLoginViewControllerLog.debug("QVKLoginViewController deinit"); }

void QVKLoginViewController::render()
{
    // Rendering never nests. A form change that is emitted during a render is dropped instead of
    // restarting the redraw.
    if (m_rendering)
        return;
    m_rendering = true;
    const auto setText = [](QLineEdit *field, const QString &text) {
        // Writes only when the text differs, because setText moves the cursor to the end and
        // clears the undo history of a field the user is typing in.
        if (field->text() != text)
            field->setText(text);
    };
    setText(m_server, m_form.server());
    setText(m_extension, m_form.extension());
    setText(m_password, m_form.password());
    const QStringList items = m_form.popupItems();
    QStringList shown;
    for (int i = 0; i < m_popup->count(); ++i)
        shown.append(m_popup->itemText(i));
    // Rebuilds the popup only when its item texts differ from the form's items. Clearing it drops
    // the current index, which is set again right after.
    if (shown != items) {
        m_popup->clear();
        m_popup->addItems(items);
    }
    m_popup->setCurrentIndex(m_form.selectedIndex());
    m_saveProfile->setChecked(m_form.saveProfile());
    m_savePassword->setChecked(m_form.savePassword());

    const bool busy = m_form.isBusy();
    // While an attempt runs, every control is disabled.
    for (QWidget *w :
         {static_cast<QWidget *>(m_popup), static_cast<QWidget *>(m_server), static_cast<QWidget *>(m_extension),
          static_cast<QWidget *>(m_password), static_cast<QWidget *>(m_saveProfile), static_cast<QWidget *>(m_signIn),
          static_cast<QWidget *>(m_profile)})
        w->setEnabled(!busy);
    // The save-password box is enabled only when the form also allows it.
    m_savePassword->setEnabled(!busy && m_form.savePasswordEnabled());
    m_loading->setVisible(busy);
    if (busy) {
        // The overlay is sized again before it is raised to the top, so it covers the current area
        // and sits above the card's widgets.
        m_loading->setGeometry(rect());
        m_loading->raise();
    }
    m_rendering = false;
}

void QVKLoginViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The first field still to fill takes the keyboard, so a saved profile needs only Enter.
    for (QLineEdit *field : {m_server, m_extension, m_password}) {
        if (field->text().isEmpty()) {
            field->setFocus();
            break;
        }
    }
    // When every field is already filled, the sign-in button takes focus instead, and Enter
    // activates it.
    if (!focusWidget())
        m_signIn->setFocus();
    // Queued URL actions are carried out on each show, after focus has been placed.
    m_form.handleURLActions();
}

void QVKLoginViewController::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The overlay follows the screen's size, even while it is hidden.
    m_loading->setGeometry(rect());
}

void QVKLoginViewController::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    // std::exchange returns the old flag, so only the first paint schedules the icon. A zero-delay
    // timer runs it in a later turn of the event loop, after the paint.
    if (!std::exchange(m_themedIconsAsked, true))
        QTimer::singleShot(0, this, &QVKLoginViewController::setThemedIcons);
}

void QVKLoginViewController::setThemedIcons()
{
    const QIcon profile = Theme::themed(QStringLiteral("contact-new"));
    // A null icon means the theme has no such icon, and the blank placeholder stays.
    if (!profile.isNull())
        m_profile->setIcon(profile);
}

void QVKLoginViewController::askQuestion(LoginForm::Question question)
{
    // Any question other than UpdatePin gets the delete texts and a Delete button.
    const bool update = question == LoginForm::Question::UpdatePin;
    auto *box = new QMessageBox(
        QMessageBox::Warning,
        loginText(update ? "com.corvanta.alert.title.update.pin" : "com.corvanta.alert.title.delete.pin"),
        loginText(update ? "com.corvanta.alert.title.update.pin" : "com.corvanta.alert.title.delete.pin"),
        QMessageBox::NoButton, this);
    box->setInformativeText(
        loginText(update ? "com.corvanta.alert.message.update.pin" : "com.corvanta.alert.message.delete.pin"));
    PlainText::keepPlain(box);
    // The confirm button has the accept role and is the default, so Enter confirms.
    QPushButton *confirm = box->addButton(localizedString(update ? QStringLiteral("Update") : QStringLiteral("Delete")),
                                          QMessageBox::AcceptRole);
    box->addButton(localizedString(QStringLiteral("No")), QMessageBox::RejectRole);
    box->setDefaultButton(confirm);
    // open() does not block. The box is window-modal and deletes itself on close, and m_alert
    // points to it while it is on show.
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_alert = box;
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        // Anything other than a click on confirm, such as No or closing the box, counts as a
        // refusal.
        const bool confirmed = box->clickedButton() == confirm;
        // Cleared only if no newer box has replaced this one in m_alert.
        if (m_alert == box)
            m_alert = nullptr;
        m_form.answerQuestion(confirmed);
    });
    box->open();
}

void QVKLoginViewController::showLoginFailedAlert(const QString &message)
{
    // Redraws first, so the screen behind the box shows the form's state after the failure, such
    // as the controls enabled again.
    render();
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Login Fail"), QStringLiteral("Login Fail"),
                                QMessageBox::NoButton, this);
    box->setInformativeText(message);
    PlainText::keepPlain(box);
    box->addButton(QStringLiteral("Dismiss"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_alert = box;
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (m_alert == box)
            m_alert = nullptr;
        // After the box is dismissed, focus goes to the password field for another try.
        m_password->setFocus();
    });
    box->open();
}

void QVKLoginViewController::profileButtonDidClick()
{
    // The list dialog comes from the screen registry. When the registry cannot make it, the click
    // does nothing.
    auto *list = ScreenRegistry::shared().instantiate<QVKLoginProfileViewController>(
        QStringLiteral("Main"), QStringLiteral("QVKLoginProfileViewController"), this);
    if (!list)
        return;
    list->setLoginForm(&m_form);
    // The dialog deletes itself on close and is modal only to this window.
    list->setAttribute(Qt::WA_DeleteOnClose);
    list->setWindowModality(Qt::WindowModal);
    list->open();
}

} // namespace tarnel
