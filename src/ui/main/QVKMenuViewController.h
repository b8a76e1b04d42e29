#pragma once

#include "directory/QVKAvatarManager.h"
#include "foundation/net/ListReplies.h"
#include "ui/common/ScreenServices.h"
#include "ui/common/SharedViews.h"
#include "ui/main/SideMenuState.h"

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTime>
#include <QWidget>

#include <optional>

class QPushButton;
class QTimer;

namespace tarnel {

class CallManager;
class QVXRequestRunner;

// The row table of the side menu. The arrow keys (and Home, End) move the focus over the rows without
// switching the pane, so passing the history row does not clear its missed calls; Enter, Return or Space
// opens the row in focus, as a click does.
class QVKMenuTableView : public QListWidget
{
    Q_OBJECT

public:
    using QListWidget::QListWidget;

signals:
    void rowTriggered(int row);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index,
                                                         const QEvent *event = nullptr) const override;
};

// Paints a row: its title, and a badge bubble right of it while its count is 1 or more; the selection in
// the side menu's own blue, and a frame around the row that has the keyboard focus.
class QVKMenuTableRowView : public QStyledItemDelegate
{
    Q_OBJECT

public:
    static constexpr int kBadgeRole = Qt::UserRole + 1;
    using QStyledItemDelegate::QStyledItemDelegate;
    // What a screen reader says for a row: its title, and the count while there is one ("Chat, 3 unread").
    static QString accessibleText(SideMenuState::MenuItem item, qint64 badge);
    // The selected row's fill and text: the menu's own blue under the palette's text where that reads (4.5:1),
    // else the palette's highlight under its highlighted text, else the rows' colour tinted toward the
    // highlight until the text reads on it.
    struct SelectedColours {
        QColor background;
        QColor text;
    };
    static SelectedColours selectedColours(const QPalette &palette);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// The left pane of the main screen: the user, the clock, the SIP registration line, the forwarding box, the
// rows with their badges and sign-out. Everything it shows comes from its SideMenuState.
class QVKMenuViewController : public QWidget, public QVKMouseOverBoxDelegate
{
    Q_OBJECT

public:
    using MenuItem = SideMenuState::MenuItem;

    explicit QVKMenuViewController(QWidget *parent = nullptr);
    ~QVKMenuViewController() override;

    SideMenuState &state() { return m_state; }

    void setUserProfile(std::shared_ptr<QVXUserProfile> profile);
    void setAvatarManager(QVKAvatarManager *avatarManager) { m_avatarManager = avatarManager; }
    void setCallManager(CallManager *callManager);
    // The history badge and the launcher's total read the engine's missed calls again.
    void recountMissedCalls();
    // The signed-in session's services: the user, the pictures, the calls, the chat store and the schedule.
    void receiveServices(const SessionServices &services);

    // Row actions: select the row and show its content pane.
    void keypadButtonDidTap() { runAction(MenuItem::call); }
    void conferenceButtonDidTap() { runAction(MenuItem::conference); }
    void chatButtonDidTap() { runAction(MenuItem::chat); }
    void phonebookButtonDidTap() { runAction(MenuItem::phonebook); }
    void callHistoryButtonDidTap() { runAction(MenuItem::history); }
    void voicemailButtonDidTap() { runAction(MenuItem::voicemail); }
    void signoutButtonDidTap();
    // While the server is asked to end the session the sign-out button waits, and says so.
    void setSigningOut(bool signingOut);
    QPushButton *signoutButton() const { return m_signoutButton; }
    // Asks for a picture file and uploads it as the user's avatar.
    void editAvatarButtonDidClick();
    // Uploads the picture of that file (a JPEG for .jpg/.jpeg, else PNG); false when the file holds no image.
    bool uploadAvatar(const QString &path);

    void updateTimeLabels();
    // How long from `now` until the clock next wakes (just after the next minute turns).
    static int msUntilNextMinute(const QTime &now);

    QVKMenuTableView *tableView() const { return m_table; }
    QLabel *statusLabel() const { return m_statusLabel; }
    QLabel *timeLabel() const { return m_timeLabel; }
    QWidget *callForwardStatusBox() const { return m_forwardBox; }
    QLabel *callForwardNumberLabel() const { return m_forwardNumber; }
    QWidget *editAvatarButtonBox() const { return m_editAvatarBox; }
    QVKMouseOverBox *avatarImageViewMouseOverBox() const { return m_avatarHover; }
    QVKCircularImageView *avatarView() const { return m_avatarView; }
    bool isClockRunning() const;

    void mouseOverBoxDidEnter(QVKMouseOverBox *box) override;
    void mouseOverBoxDidExit(QVKMouseOverBox *box) override;
    void mouseOverBoxDidMove(QVKMouseOverBox *box) override { (void)box; }

signals:
    // A row was chosen (clicked, Enter, or its action): its content pane is for the main screen to show.
    void rowActivated(tarnel::SideMenuState::MenuItem item);
    // The sign-out button was pressed.
    void signOutRequested();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void runAction(MenuItem item);
    void rebuildRows();
    void showBadge(MenuItem item, qint64 count);
    void showRegistration();
    void showForwarding();
    void showUser();
    void startClock();
    void updateEditAvatarButton();
    // Puts the button over the bottom of the picture.
    void placeEditAvatarButton();

    SideMenuState m_state;
    QPointer<QVKAvatarManager> m_avatarManager;
    SessionServices m_services;
    QVKMenuTableView *m_table = nullptr;
    QLabel *m_usernameLabel = nullptr;
    QLabel *m_extensionLabel = nullptr;
    QLabel *m_timeLabel = nullptr;
    QLabel *m_dateLabel = nullptr;
    QLabel *m_weekdayLabel = nullptr;
    QLabel *m_statusImage = nullptr;
    QLabel *m_statusLabel = nullptr;
    QWidget *m_forwardBox = nullptr;
    QLabel *m_forwardNumber = nullptr;
    QVKCircularImageView *m_avatarView = nullptr;
    QVKMouseOverBox *m_avatarHover = nullptr;
    QWidget *m_editAvatarBox = nullptr;
    bool m_pointerOverAvatar = false;
    QPushButton *m_signoutButton = nullptr;
    // The row whose pane was opened last, and whether the side menu itself is moving the selection now.
    std::optional<MenuItem> m_shown;
    bool m_movingSelection = false;
    QTimer *m_clock = nullptr;
    // The latest avatar upload's: a new upload replaces it, so an earlier answer arriving late is dropped.
    std::unique_ptr<QVXRequestRunner> m_upload;
    // The user's own picture as downloaded, against the one uploaded here: a download asked before an upload
    // and answered after it shows the picture the upload replaced. (One item; the change is the picture sent.)
    ListReplies<int, QImage> m_ownPicture;
    // Shows the downloaded picture asked as `asked` (main thread).
    void ownPictureDidArrive(const QImage &image, quint64 asked);
};

} // namespace tarnel
