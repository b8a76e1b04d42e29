#pragma once

#include "ui/calls/InCallPaneContext.h"
#include "ui/calls/InCallScreenLogic.h"
#include "ui/common/ScreenServices.h"

#include <QDialog>
#include <QPointer>
#include <QSplitter>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace tarnel {

class CallListModel;
class QVKAddCallViewController;
class QVKCallListTableViewController;
class QVKTransferCallViewController;
class QVKCircularImageView;
class ScreenRegistry;
class QVKInCallViewController;

// Registers the call screens: "QVKInCallStoryboard" / "QVKRootInCallViewController" (the in-call window's
// content), "QVKMiniInCallWindowControllerId" (the mini call window) and "QVKInCallKeyPadViewController"; and
// the main screen's dial pad, "QVKKeyPadViewController" / "QVKKeyPadViewController".
void registerCallScreens(ScreenRegistry &registry);

// A native child window the SIP engine draws video into (its window id is what the engine is given).
class QVKVideoView : public QWidget
{
    Q_OBJECT
public:
    explicit QVKVideoView(QWidget *parent = nullptr);
    // The window id the engine draws into; 0 where the platform has no native windows to draw in.
    quintptr videoWindow();
};

// The small window that carries the call while the main window shows the main screen: the other side's video
// (or picture), and, while the pointer is over it, camera, microphone and hang-up buttons. A double click
// goes back to the full in-call window. It closes itself after that double click and after a hang-up that
// acted (one pressed for a call that went meanwhile ends nothing, and the call drawn now stays here).
class QVKMiniInCallViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKMiniInCallViewController(QWidget *parent = nullptr);
    ~QVKMiniInCallViewController() override;

    // Shows the video or the picture and the two switches' states.
    void updateControls(bool isVideoShown, bool isCameraOn, bool isMicMuted);
    void setAvatar(const QImage &image);
    QVKVideoView *remoteVideoView() const { return m_video; }
    QWidget *toolButtonStack() const { return m_tools; }
    QPushButton *videoButton() const { return m_videoButton; }
    QPushButton *micButton() const { return m_micButton; }
    QPushButton *hangUpButton() const { return m_hangUpButton; }
    QVKCircularImageView *avatarImageView() const { return m_avatar; }
    // Puts the window, frame and all, in a corner of the free part of `beside`'s screen: the top right, unless
    // it would cover a control of `beside` (the main window: its buttons, fields, choosers) and another corner
    // covers none. Placed again once the window manager's frame around it is known (until then its size is
    // not); a move of the user's afterwards stays.
    void placeBeside(QWidget *beside);

signals:
    void videoTapped(bool on);
    void muteTapped(bool on);
    void hangUpTapped();
    void showMainAppRequested();

public:
    // Said while hangUpTapped is handled: the hang-up ended nothing, and the window stays with the call it shows.
    void hangUpDidNothing() { m_hangUpActed = false; }

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    // From the keyboard: the buttons show while the window is active, and Enter goes back as a double click.
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    // Closed from the desktop (its close button or key), the call goes back to the full window, as on a double
    // click: the call would otherwise go on with no window to show it.
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    // The window's first exposure: the window manager has framed it.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void backToCallWindow();
    void place();
    // Placed again when the frame's margins are other than those it was placed with.
    void placeAgainIfFramed();

    QPointer<QWidget> m_beside;
    // The frame's margins the window was last placed with; none before it was placed.
    std::optional<QMargins> m_placedWith;
    QVKCircularImageView *m_avatar = nullptr;
    QVKVideoView *m_video = nullptr;
    QWidget *m_tools = nullptr;
    QPushButton *m_videoButton = nullptr;
    QPushButton *m_micButton = nullptr;
    QPushButton *m_hangUpButton = nullptr;
    bool m_hangUpActed = false;
};

// The in-call keypad: each key is sent to the current call as DTMF, echoed as a short local tone and added to
// the read-only line of keys sent. A key the engine refused adds nothing.
class QVKInCallKeyPadViewController : public QDialog
{
    Q_OBJECT
public:
    explicit QVKInCallKeyPadViewController(QWidget *parent = nullptr);
    // Where the keys go: true when a key was sent.
    void setSender(std::function<bool(QChar)> send) { m_send = std::move(send); }
    QLineEdit *inputField() const { return m_input; }
    QPushButton *keyButton(QChar key) const;
    // A key's click.
    void digitButtonDidTap(QChar key);

protected:
    // Typing a key of the pad sends it, however quickly the keys follow one another.
    void keyPressEvent(QKeyEvent *event) override;

private:
    static constexpr int kKeyPressShownMs = 100;
    std::function<bool(QChar)> m_send;
    QLineEdit *m_input = nullptr;
    QList<QPushButton *> m_keys;
};

// A running time or progress line: as it ticks it repaints itself alone. (A label asks for a new layout at
// every change of its text, which lays the whole screen out again each second; this asks only when the text
// no longer fits the width it was given, or its font changes.)
class QVKRunningTimeLabel : public QWidget
{
    Q_OBJECT
public:
    explicit QVKRunningTimeLabel(QWidget *parent = nullptr);
    QString text() const { return m_text; }
    void setText(const QString &text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString m_text;
};

// The centre pane of the in-call window: who the call is with, its progress or running time, the video or
// the picture, and the controls of the current call.
class QVKInCallViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKInCallViewController(QWidget *parent = nullptr);
    ~QVKInCallViewController() override;

    void setContext(const InCallPaneContext &context);
    void setWindowControlling(MainWindowControlling *window) { m_window = window; }
    InCallScreenLogic *logic() const { return m_logic.get(); }

    // Moves the call into the mini window (once) and the main window back to the main screen.
    void userDidTapMinimize();
    // The mini window's double click: the video comes back here and the in-call window is shown.
    void returnFromMiniWindow();
    void closeMiniWindow();
    QVKMiniInCallViewController *miniWindow() const { return m_mini; }
    // Opens the keypad for the current call (the same one while it is open).
    QVKInCallKeyPadViewController *showKeyPad();

    QLabel *remoteNameLabel() const { return m_remoteName; }
    QVKRunningTimeLabel *callDurationLabel() const { return m_duration; }
    QLabel *holdStateLabel() const { return m_held; }
    // What became of a blind transfer that did not go through (hidden when there is nothing to tell).
    QLabel *transferNoticeLabel() const { return m_transferNotice; }
    QLabel *callCountLabel() const { return m_callCount; }
    QPushButton *muteButton() const { return m_mute; }
    QPushButton *pauseButton() const { return m_pause; }
    QPushButton *cameraButton() const { return m_camera; }
    QPushButton *hangUpButton() const { return m_hangUp; }
    QPushButton *minimizeButton() const { return m_minimize; }
    QPushButton *keypadButton() const { return m_keypad; }
    QPushButton *moreButton() const { return m_more; }
    QPushButton *transferButton() const { return m_transfer; }
    QPushButton *addCallButton() const { return m_addCall; }
    QPushButton *callListButton() const { return m_callList; }
    QPushButton *transferCallButton() const { return m_transferCall; }
    QWidget *controlView() const { return m_controls; }
    QWidget *moreActionBox() const { return m_moreBox; }
    QWidget *videoViewContainer() const { return m_videoContainer; }
    QVKCircularImageView *audioAvatarImageView() const { return m_avatar; }

signals:
    void transferPaneRequested(bool visible);
    void addCallPaneRequested(bool visible);
    void callListRequested(bool visible);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render();
    // Renders everything again, the switches included (after a switch acted).
    void renderAgain();
    void showCallFailed(const QString &reason);
    void lastCallEnded();
    // Another call took the place of the one that ended: it comes back in the full in-call window.
    void showNextCall(bool usersAct);
    void updateAvatar();
    void giveVideoWindows();

    std::unique_ptr<InCallScreenLogic> m_logic;
    // What the widgets show now: a change of the running time alone touches only its line.
    std::optional<InCallScreenLogic::View> m_rendered;
    QPointer<CallListModel> m_calls;
    SessionServices m_services;
    WeakDelegate<MainWindowControlling> m_window;
    QPointer<QVKMiniInCallViewController> m_mini;
    // The call went into the mini window (and the main window to the main screen); it has not come back since.
    // The mini window may have closed meanwhile (its hang-up, the desktop).
    bool m_minimised = false;
    QPointer<QMessageBox> m_failedBox;
    QPointer<QVKInCallKeyPadViewController> m_keyPad;
    QPointer<CallModel> m_keyPadCall;
    bool m_keyPadConference = false;
    QString m_avatarUser;

    QLabel *m_remoteName = nullptr;
    QVKRunningTimeLabel *m_duration = nullptr;
    QLabel *m_held = nullptr;
    QLabel *m_transferNotice = nullptr;
    QLabel *m_callCount = nullptr;
    QVKCircularImageView *m_avatar = nullptr;
    QWidget *m_videoContainer = nullptr;
    QVKVideoView *m_videoView = nullptr;
    QVKVideoView *m_selfVideoView = nullptr;
    QWidget *m_controls = nullptr;
    QWidget *m_moreBox = nullptr;
    QPushButton *m_mute = nullptr;
    QPushButton *m_pause = nullptr;
    QPushButton *m_camera = nullptr;
    QPushButton *m_keypad = nullptr;
    QPushButton *m_more = nullptr;
    QPushButton *m_transfer = nullptr;
    QPushButton *m_addCall = nullptr;
    QPushButton *m_callList = nullptr;
    QPushButton *m_minimize = nullptr;
    QPushButton *m_hangUp = nullptr;
    QPushButton *m_transferCall = nullptr;
};

// The in-call window's content: the call list, the in-call screen and the pane that the add-call and transfer
// panes take turns in, side by side. The call list starts collapsed, and so does the third pane.
class QVKRootInCallViewController : public QSplitter,
                                    public SessionWindowScreen,
                                    public MainContentScreen,
                                    public MinimizableScreen
{
    Q_OBJECT
public:
    explicit QVKRootInCallViewController(QWidget *parent = nullptr);
    ~QVKRootInCallViewController() override;

    void setWindowControlling(MainWindowControlling *window) override;
    void setRootManager(QVKRootManager *rootManager) override;
    void receiveServices(const SessionServices &services) override;
    void userDidTapMinimize() override;
    bool hasMiniWindow() const override;
    void closeMiniWindow() override;

    QVKInCallViewController *inCallVC() const { return m_inCall; }
    CallListModel *callList() const { return m_calls.get(); }
    QWidget *callListPane() const { return m_callListPane; }
    QVKCallListTableViewController *callListVC() const { return m_callList; }
    QVKTransferCallViewController *transferVC() const { return m_transfer; }
    QVKAddCallViewController *addCallVC() const { return m_addCallPane; }
    QWidget *sidePane() const { return m_sidePane; }
    // Shows or collapses the first pane / the third pane.
    void showCallList(bool visible);
    void showSidePane(bool visible);
    bool isCollapsed(QWidget *pane) const;

    static constexpr int kCallListMinimumWidth = 300;
    static constexpr int kInCallMinimumWidth = 360;
    static constexpr int kSidePaneMinimumWidth = 280;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The width the shown panes need at the least, with the handles between them.
    int neededWidth() const;
    // Folds the call list or the side pane away (not `keep`) when the shown panes do not fit.
    void fitPanes(QWidget *keep);

    std::unique_ptr<CallListModel> m_calls;
    QVKInCallViewController *m_inCall = nullptr;
    QWidget *m_callListPane = nullptr;
    QVKCallListTableViewController *m_callList = nullptr;
    QVKTransferCallViewController *m_transfer = nullptr;
    QVKAddCallViewController *m_addCallPane = nullptr;
    QWidget *m_sidePane = nullptr;
};

} // namespace tarnel
