#include "ui/main/QVKMenuViewController.h"

#include "account/QVXUserProfile.h"
#include "calling/CallManager.h"
#include "chat/ImageHelpers.h"
#include "chat/ChatRoles.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXUploadPersonalAvatarRequest.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXRequestRunner.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/FileDialogFolder.h"
#include "ui/common/Theme.h"
#include "ui/main/MainScreenText.h"

#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace tarnel {
namespace {

const Logger kMenuViewControllerLog("SideMenu");

QString rowTitle(SideMenuState::MenuItem item)
{
    switch (item) {
    case SideMenuState::MenuItem::call: return localizedString(QStringLiteral("Call"));
    case SideMenuState::MenuItem::conference: return localizedString(QStringLiteral("Conference"));
    case SideMenuState::MenuItem::chat: return localizedString(QStringLiteral("Chat"));
    case SideMenuState::MenuItem::phonebook: return localizedString(QStringLiteral("Phonebook"));
    case SideMenuState::MenuItem::history: return localizedString(QStringLiteral("History"));
    case SideMenuState::MenuItem::voicemail: return localizedString(QStringLiteral("Voicemail"));
    }
    return QString();
}

// The counts of the signed-in session: missed calls from the SIP core, unread messages from the chat store
// (0 while chat is not started), the forward-to number from today's schedule.
SideMenuState::Sources sessionSources(const SessionServices &services)
{
    // Sign-out frees the SIP engine before this screen goes, and a recount may come in between: the
    // sources follow the engine's lifetime instead of keeping its address.
    SideMenuState::Sources s;
    s.missedCalls = [manager = services.callManager]() -> qint64 { return manager ? manager->missedCallsCount() : 0; };
    s.resetMissedCalls = [manager = services.callManager] {
        if (manager)
            manager->resetMissedCallsCount();
    };
    s.networkReachable = [manager = services.callManager] { return manager ? manager->isNetworkReachable() : true; };
    s.unreadChats = [chatManager = services.chatManager,
                     weakDatabase = services.databaseManager](std::function<void(qint64)> done) {
        auto database = weakDatabase.lock();
        if (chatManager.isNull() || !database) {
            done(0);
            return;
        }
        database->getUnreadMessagesCountWithCompletion(std::move(done));
    };
    s.forwardToNumber = [plan = services.numberingPlan] { return plan ? plan->forwardToNumber() : QString(); };
    return s;
}

} // namespace

void QVKMenuTableView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (currentIndex().isValid()) {
            emit rowTriggered(currentIndex().row());
            event->accept();
            return;
        }
        break;
    default: break;
    }
    QListWidget::keyPressEvent(event);
}

QItemSelectionModel::SelectionFlags QVKMenuTableView::selectionCommand(const QModelIndex &index,
                                                                       const QEvent *event) const
{
    // The selection is the pane on show; only opening a row moves it. Neither the keys nor the mouse select on
    // their own (a click opens the row, which selects it): a selection made otherwise, as a screen reader's
    // action on a row makes it, is a row opened.
    if (event)
        return QItemSelectionModel::NoUpdate;
    return QListWidget::selectionCommand(index, event);
}

QString QVKMenuTableRowView::accessibleText(SideMenuState::MenuItem item, qint64 badge)
{
    const QString title = rowTitle(item);
    if (badge < 1)
        return title;
    QString key;
    switch (item) {
    case SideMenuState::MenuItem::chat: key = QStringLiteral("com.corvanta.tarnel.menu.badge.chat"); break;
    case SideMenuState::MenuItem::history: key = QStringLiteral("com.corvanta.tarnel.menu.badge.history"); break;
    case SideMenuState::MenuItem::voicemail: key = QStringLiteral("com.corvanta.tarnel.menu.badge.voicemail"); break;
    default: key = QStringLiteral("com.corvanta.tarnel.menu.badge.other"); break;
    }
    return mainScreenText(key).arg(title).arg(badge);
}

QVKMenuTableRowView::SelectedColours QVKMenuTableRowView::selectedColours(const QPalette &palette)
{
    constexpr double kReadable = 4.5;
    const QColor text = palette.color(QPalette::Text);
    const QColor menuBlue(166, 202, 215);
    if (Theme::contrastRatio(menuBlue, text) >= kReadable)
        return {menuBlue, text};
    const QColor highlight = palette.color(QPalette::Highlight);
    const QColor highlighted = palette.color(QPalette::HighlightedText);
    if (Theme::contrastRatio(highlight, highlighted) >= kReadable)
        return {highlight, highlighted};
    // A dark scheme's highlight is often too bright for its light text: the rows' own colour, moved toward
    // the highlight only as far as the text still reads.
    const Theme::ReadableMix tinted =
        Theme::readableMix(palette.color(QPalette::Base), highlight, text, kReadable, 0.5, 0.05, -0.05);
    if (tinted.reached || tinted.ratio > Theme::contrastRatio(highlight, highlighted))
        return {tinted.colour, text};
    return {highlight, highlighted};
}

void QVKMenuTableRowView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    painter->save();
    const bool selected = opt.state & QStyle::State_Selected;
    // Worked out for the selected row only: the others keep the palette's text on the list's own fill.
    const SelectedColours chosen =
        selected ? selectedColours(opt.palette) : SelectedColours{QColor(), opt.palette.color(QPalette::Text)};
    if (selected)
        painter->fillRect(opt.rect, chosen.background);
    painter->setPen(chosen.text);
    const QRect textRect = opt.rect.adjusted(16, 0, -48, 0);
    painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, opt.text);
    const qint64 badge = index.data(kBadgeRole).toLongLong();
    if (badge >= 1) {
        const QString text = QString::number(badge);
        const int w = std::max(22, opt.fontMetrics.horizontalAdvance(text) + 12);
        const QRect bubble(opt.rect.right() - w - 12, opt.rect.center().y() - 11, w, 22);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(QColor(Qt::red));
        painter->setPen(Qt::NoPen);
        painter->drawRoundedRect(bubble, 11, 11);
        painter->setPen(Qt::white);
        painter->drawText(bubble, Qt::AlignCenter, text);
    }
    // The keyboard's place, drawn only while the rows have the focus.
    if ((opt.state & QStyle::State_HasFocus) && opt.widget && opt.widget->hasFocus()) {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        // On a row filled with the highlight itself, the frame takes the row's text colour.
        const QColor highlight = opt.palette.color(QPalette::Highlight);
        painter->setPen(QPen(selected && chosen.background == highlight ? chosen.text : highlight, 2));
        painter->drawRoundedRect(QRectF(opt.rect).adjusted(2, 2, -2, -2), 4, 4);
    }
    painter->restore();
}

QSize QVKMenuTableRowView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    return {QStyledItemDelegate::sizeHint(option, index).width(), 50};
}

QVKMenuViewController::QVKMenuViewController(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVKMenuViewController"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *userInfoBox = new QFrame(this);
    userInfoBox->setAutoFillBackground(true);
    QPalette userPalette = userInfoBox->palette();
    userPalette.setColor(QPalette::Window, Theme::themeBlue(palette()));
    userPalette.setColor(QPalette::WindowText, Qt::white);
    userInfoBox->setPalette(userPalette);
    auto *userLayout = new QVBoxLayout(userInfoBox);
    m_avatarHover = new QVKMouseOverBox(userInfoBox);
    auto *hoverLayout = new QVBoxLayout(m_avatarHover);
    hoverLayout->setContentsMargins(0, 0, 0, 0);
    m_avatarView = new QVKCircularImageView(m_avatarHover);
    m_avatarView->setFixedSize(64, 64);
    m_avatarView->setAccessibleName(mainScreenText(QStringLiteral("com.corvanta.tarnel.menu.avatar")));
    // The picture takes the focus so the keyboard can bring up the button that changes it, which the
    // pointer otherwise shows only while it rests on the picture. The focus alone brings up nothing: Qt hands
    // the focus on to the picture whenever a pane that had it goes away, and the button would then come up
    // unasked. Space or Enter on the picture brings the button up and into focus.
    m_avatarView->setFocusPolicy(Qt::TabFocus);
    m_avatarView->installEventFilter(this);
    hoverLayout->addWidget(m_avatarView, 0, Qt::AlignHCenter);
    const QString changePicture = mainScreenText(QStringLiteral("com.corvanta.tarnel.menu.changePicture"));
    m_avatarView->setAccessibleDescription(changePicture);
    auto *editButton = new QPushButton(changePicture, m_avatarHover);
    editButton->setAccessibleName(changePicture);
    editButton->installEventFilter(this);
    m_editAvatarBox = editButton;
    // Over the picture's lower part, outside the layout: coming and going, it moves nothing (the rows below
    // stay under the pointer, so a click meant for one lands on it). It follows the picture.
    connect(editButton, &QPushButton::clicked, this, &QVKMenuViewController::editAvatarButtonDidClick);
    userLayout->addWidget(m_avatarHover);
    m_usernameLabel = new QLabel(userInfoBox);
    m_usernameLabel->setTextFormat(Qt::PlainText);
    m_extensionLabel = new QLabel(userInfoBox);
    m_extensionLabel->setTextFormat(Qt::PlainText);
    m_timeLabel = new QLabel(userInfoBox);
    m_timeLabel->setTextFormat(Qt::PlainText);
    m_dateLabel = new QLabel(userInfoBox);
    m_dateLabel->setTextFormat(Qt::PlainText);
    m_weekdayLabel = new QLabel(userInfoBox);
    m_weekdayLabel->setTextFormat(Qt::PlainText);
    for (QLabel *label : {m_usernameLabel, m_extensionLabel, m_timeLabel, m_dateLabel, m_weekdayLabel})
        userLayout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addWidget(userInfoBox);

    auto *networkStatusBox = new QFrame(this);
    networkStatusBox->setAutoFillBackground(true);
    QPalette statusPalette = networkStatusBox->palette();
    const QColor blue = Theme::themeBlue(palette());
    statusPalette.setColor(QPalette::Window,
                           QColor::fromRgbF(blue.redF() * 0.8, blue.greenF() * 0.8, blue.blueF() * 0.8));
    statusPalette.setColor(QPalette::WindowText, Qt::white);
    networkStatusBox->setPalette(statusPalette);
    auto *statusLayout = new QHBoxLayout(networkStatusBox);
    m_statusImage = new QLabel(networkStatusBox);
    m_statusImage->setTextFormat(Qt::PlainText);
    m_statusLabel = new QLabel(networkStatusBox);
    m_statusLabel->setTextFormat(Qt::PlainText);
    statusLayout->addWidget(m_statusImage);
    statusLayout->addWidget(m_statusLabel, 1);
    layout->addWidget(networkStatusBox);

    m_forwardBox = new QFrame(this);
    auto *forwardLayout = new QHBoxLayout(m_forwardBox);
    forwardLayout->addWidget(new QLabel(localizedString(QStringLiteral("Call forwarding")), m_forwardBox));
    m_forwardNumber = new QLabel(m_forwardBox);
    m_forwardNumber->setTextFormat(Qt::PlainText);
    forwardLayout->addWidget(m_forwardNumber, 1);
    layout->addWidget(m_forwardBox);
    m_forwardBox->hide();

    m_table = new QVKMenuTableView(this);
    m_table->setObjectName(QStringLiteral("menuTableView"));
    m_table->setAccessibleName(mainScreenText(QStringLiteral("com.corvanta.tarnel.menu.accessibleName")));
    m_table->setFocusPolicy(Qt::StrongFocus);
    m_table->setItemDelegate(new QVKMenuTableRowView(m_table));
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    QPalette tablePalette = m_table->palette();
    tablePalette.setColor(QPalette::Base, Theme::lightBlue(palette()));
    m_table->setPalette(tablePalette);
    layout->addWidget(m_table, 1);
    connect(m_table, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const auto menuItem = SideMenuState::menuItem(item->data(Qt::UserRole).toInt());
        if (menuItem)
            runAction(*menuItem);
    });
    connect(m_table, &QVKMenuTableView::rowTriggered, this, [this](int row) {
        const QListWidgetItem *item = m_table->item(row);
        const auto menuItem = item ? SideMenuState::menuItem(item->data(Qt::UserRole).toInt()) : std::nullopt;
        if (menuItem)
            runAction(*menuItem);
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected) {
                if (m_movingSelection)
                    return;
                if (!selected.indexes().isEmpty()) {
                    const auto menuItem =
                        SideMenuState::menuItem(selected.indexes().front().data(Qt::UserRole).toInt());
                    if (menuItem)
                        runAction(*menuItem);
                    return;
                }
                // A row's selection taken away (its action on the row on show, or on the way to selecting
                // another): unless another row is chosen meanwhile, the row on show is opened again.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        if (m_table->selectedItems().isEmpty() && m_shown)
                            runAction(*m_shown);
                    },
                    Qt::QueuedConnection);
            });

    m_signoutButton = new QPushButton(localizedString(QStringLiteral("Sign out")), this);
    connect(m_signoutButton, &QPushButton::clicked, this, &QVKMenuViewController::signoutButtonDidTap);
    layout->addWidget(m_signoutButton);

    m_avatarHover->setDelegate(this);
    m_avatarHover->setUpTrackingArea();
    m_editAvatarBox->hide();

    // The labels show minutes at most: the clock wakes once a minute, just after the minute turns, and only
    // while the menu is shown.
    m_clock = new QTimer(this);
    m_clock->setSingleShot(true);
    connect(m_clock, &QTimer::timeout, this, [this] {
        updateTimeLabels();
        startClock();
    });
    updateTimeLabels();

    connect(&m_state, &SideMenuState::rowsChanged, this, &QVKMenuViewController::rebuildRows);
    connect(&m_state, &SideMenuState::badgeChanged, this, &QVKMenuViewController::showBadge);
    connect(&m_state, &SideMenuState::registrationChanged, this, &QVKMenuViewController::showRegistration);
    connect(&m_state, &SideMenuState::forwardingChanged, this, &QVKMenuViewController::showForwarding);

    m_state.setSources(sessionSources(m_services));
    m_state.observeAnnouncements();
    m_state.refreshDockBadge();
}

QVKMenuViewController::~QVKMenuViewController() = default;

void QVKMenuViewController::setUserProfile(std::shared_ptr<QVXUserProfile> profile)
{
    m_state.setUserProfile(std::move(profile));
}

void QVKMenuViewController::setCallManager(CallManager *callManager)
{
    m_services.callManager = callManager;
    m_state.setSources(sessionSources(m_services));
    m_state.setRegistrationModel(callManager ? callManager->registrationModel() : nullptr);
    m_state.refreshDockBadge();
    // An engine that starts after this screen is made: the missed calls are counted again once it is up.
    if (callManager)
        connect(callManager, &CallManager::coreStarted, this, &QVKMenuViewController::recountMissedCalls,
                Qt::UniqueConnection);
}

void QVKMenuViewController::recountMissedCalls()
{
    m_state.callLogDidUpdate();
    m_state.refreshDockBadge();
}

void QVKMenuViewController::receiveServices(const SessionServices &services)
{
    m_services = services;
    // Pictures asked or uploaded for an earlier session say nothing of this one's.
    m_ownPicture.reset();
    setUserProfile(services.userProfile);
    setAvatarManager(services.avatarManager);
    if (QVNumberingPlanDataManager *plan = services.numberingPlan)
        plan->refreshTimeSlotsAndStatuses();
    setCallManager(services.callManager);
}

void QVKMenuViewController::rebuildRows()
{
    const QScopedValueRollback moving(m_movingSelection, true);
    m_table->clear();
    for (MenuItem item : m_state.requiredMenuItem()) {
        auto *row = new QListWidgetItem(rowTitle(item), m_table);
        row->setData(Qt::UserRole, int(item));
        row->setData(Qt::AccessibleTextRole, QVKMenuTableRowView::accessibleText(item, m_state.badge(item)));
        row->setData(QVKMenuTableRowView::kBadgeRole, m_state.badge(item));
    }
    if (m_table->count() > 0)
        m_table->setCurrentRow(0);
}

void QVKMenuViewController::showBadge(MenuItem item, qint64 count)
{
    const int row = m_state.rowOf(item);
    if (row < 0 || row >= m_table->count())
        return;
    m_table->item(row)->setData(QVKMenuTableRowView::kBadgeRole, count);
    m_table->item(row)->setData(Qt::AccessibleTextRole, QVKMenuTableRowView::accessibleText(item, count));
}

void QVKMenuViewController::showRegistration()
{
    const auto &status = m_state.registration();
    m_statusLabel->setText(status.text());
    m_statusImage->setAccessibleName(status.text());
    m_statusImage->setObjectName(status.imageName);
    const QString icon = status.imageName == QStringLiteral("status_connected") ? QStringLiteral("network-idle")
        : status.imageName == QStringLiteral("status_connecting")               ? QStringLiteral("network-transmit")
                                                                                : QStringLiteral("network-error");
    m_statusImage->setPixmap(Theme::themed(icon).pixmap(16, 16));
}

void QVKMenuViewController::showForwarding()
{
    kMenuViewControllerLog.debug("Showing the forward-to number of the numbering plan");
    const QString number = m_state.forwardToNumber();
    m_forwardNumber->setText(number);
    m_forwardBox->setVisible(!number.isEmpty());
}

void QVKMenuViewController::runAction(MenuItem item)
{
    if (item == MenuItem::history)
        m_state.historyWasOpened();
    const int row = m_state.rowOf(item);
    if (row < 0)
        return;
    {
        const QScopedValueRollback moving(m_movingSelection, true);
        m_table->setCurrentRow(row);
    }
    m_shown = item;
    emit rowActivated(item);
}

void QVKMenuViewController::signoutButtonDidTap() { emit signOutRequested(); }

void QVKMenuViewController::setSigningOut(bool signingOut)
{
    m_signoutButton->setEnabled(!signingOut);
    m_signoutButton->setText(localizedString(signingOut ? QStringLiteral("com.corvanta.tarnel.main.signingOut")
                                                        : QStringLiteral("Sign out")));
}

void QVKMenuViewController::updateTimeLabels()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    m_timeLabel->setText(locale.toString(now.time(), SideMenuState::shortTimeFormat(locale)));
    m_dateLabel->setText(locale.toString(now.date(), SideMenuState::mediumDateFormat(locale)));
    m_weekdayLabel->setText(locale.toString(now.date(), QStringLiteral("dddd")));
}

bool QVKMenuViewController::isClockRunning() const { return m_clock->isActive(); }

int QVKMenuViewController::msUntilNextMinute(const QTime &now)
{
    // A little after the turn, so the labels never show the minute that is ending.
    return 60000 - now.msecsSinceStartOfDay() % 60000 + 20;
}

void QVKMenuViewController::startClock() { m_clock->start(msUntilNextMinute(QTime::currentTime())); }

void QVKMenuViewController::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    updateTimeLabels();
    startClock();
    showUser();
    m_state.refreshChatBadge();
}

void QVKMenuViewController::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_clock->stop();
}

void QVKMenuViewController::showUser()
{
    const auto profile = m_state.userProfile();
    m_usernameLabel->setText(profile ? profile->fullName() : QString());
    m_extensionLabel->setText(profile ? profile->extension() : QString());
    if (!profile || !m_avatarManager)
        return;
    const QUrl url = m_avatarManager->avatarURL(profile->extension(), false, false);
    const QImage cached =
        url.isValid() ? m_avatarManager->cachedAvatarImage(QVKAvatarManager::cacheKey(url)) : QImage();
    if (!m_ownPicture.change(0))
        m_avatarView->setImage(cached); // none: the default picture
    const quint64 asked = m_ownPicture.ask();
    QPointer<QVKMenuViewController> self = this;
    m_avatarManager->downloadAvatar(profile->extension(), false, false, [self, asked](const QImage &image) {
        // The completion runs on the manager's queue; the view is the main thread's.
        runOnMainThread([self, image, asked] {
            if (self)
                self->ownPictureDidArrive(image, asked);
        });
    });
}

void QVKMenuViewController::ownPictureDidArrive(const QImage &image, quint64 asked)
{
    if (!m_ownPicture.take(asked))
        return; // a download asked after it has been shown
    if (m_ownPicture.change(0))
        return; // a picture uploaded since it was asked is newer
    if (!image.isNull())
        m_avatarView->setImage(image);
}

void QVKMenuViewController::mouseOverBoxDidEnter(QVKMouseOverBox *)
{
    m_pointerOverAvatar = true;
    updateEditAvatarButton();
}

void QVKMenuViewController::mouseOverBoxDidExit(QVKMouseOverBox *)
{
    m_pointerOverAvatar = false;
    updateEditAvatarButton();
}

bool QVKMenuViewController::eventFilter(QObject *watched, QEvent *event)
{
    // By the time the old widget hears of the focus leaving, the application already names the new one.
    if ((watched == m_avatarView || watched == m_editAvatarBox)
        && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        updateEditAvatarButton();
    if (watched == m_avatarView && (event->type() == QEvent::Move || event->type() == QEvent::Resize))
        placeEditAvatarButton();
    if (watched == m_avatarView && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            placeEditAvatarButton();
            m_editAvatarBox->show();
            m_editAvatarBox->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QVKMenuViewController::updateEditAvatarButton()
{
    // The button stays while it has the focus; the picture's focus alone never shows it.
    const QWidget *focus = QApplication::focusWidget();
    const bool shown = m_pointerOverAvatar || (focus && focus == m_editAvatarBox);
    if (shown)
        placeEditAvatarButton();
    m_editAvatarBox->setVisible(shown);
}

void QVKMenuViewController::placeEditAvatarButton()
{
    m_editAvatarBox->resize(m_editAvatarBox->sizeHint());
    const QRect picture = m_avatarView->geometry();
    m_editAvatarBox->move(picture.center().x() - m_editAvatarBox->width() / 2,
                          picture.bottom() + 1 - m_editAvatarBox->height());
    m_editAvatarBox->raise();
}

void QVKMenuViewController::editAvatarButtonDidClick()
{
    if (bringForward(window()->findChild<QFileDialog *>(QStringLiteral("avatarChooser"), Qt::FindDirectChildrenOnly)))
        return;
    auto *dialog = new QFileDialog(window(), QString(), QString(), QStringLiteral("Images (*.jpeg *.png *.jpg)"));
    dialog->setObjectName(QStringLiteral("avatarChooser"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    dialog->setOption(QFileDialog::ReadOnly);
    useFileDialogFolder(dialog);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { uploadAvatar(path); });
    openBesideCalls(dialog);
}

bool QVKMenuViewController::uploadAvatar(const QString &path)
{
    const QImage image(path);
    if (image.isNull())
        return false;
    const auto data = chat::imageData(image, chat::imageFileType(QUrl::fromLocalFile(path)));
    if (!data)
        return false;
    QString token;
    QString username;
    if (const chat::ChatAccount *account = chat::chatAccount(m_services.chatManager)) {
        token = account->networkToken();
        if (const auto local = account->localContact())
            username = local->userId();
    }
    if (token.isEmpty() && m_state.userProfile())
        token = m_state.userProfile()->networkToken();
    if (username.isEmpty() && m_state.userProfile())
        username = m_state.userProfile()->extension();
    // The request sends the picture with the type its bytes have, so a PNG is never announced as a JPEG.
    auto request = std::make_shared<QVXUploadPersonalAvatarRequest>(token, *data, username);
    m_upload = std::make_unique<QVXRequestRunner>();
    // A failed upload keeps the previous picture.
    m_upload->start(
        request, [this](QVXUploadPersonalAvatarRequest &upload) {
            const QImage picture = QImage::fromData(upload.avatarImageData());
            m_ownPicture.changedHere(0) = picture;
            m_avatarView->setImage(picture); // none: the view draws the default picture
        });
    return true;
}

} // namespace tarnel
