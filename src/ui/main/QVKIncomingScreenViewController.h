#pragma once

#include "ui/main/IncomingCallWindows.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QKeySequence;
class QPushButton;

namespace tarnel {

class QVKAvatarManager;
class QVKCircularImageView;
class RingtonePlayer;

// The small window of one ringing call: who calls, and the user's choices. The first call is answered (with the
// camera off), answered with video (offered only when the caller offers video) or sent to voicemail; a call
// that rings beside another offers to hold or end that one and answer. The choices go to the call windows'
// logic, which closes this window when its call connects, fails or ends.
//
// A dialog to the desktop and to screen readers, named after the caller. It comes to the front without taking
// the keyboard, and says it takes none (the input hint), so no window manager gives it the keyboard: its choices
// are pressed on their underlined keys from whichever window of the program has the keyboard (routeKeysFrom). Where a platform hands it the
// keyboard all the same (the offscreen one gives it to every window shown), the window itself has the focus, not
// a choice: answering takes a deliberate act (a click, Tab to a choice and Enter or Space, a choice's mnemonic),
// never a key typed for another window. The answer is the first choice on the keyboard. Escape does not dismiss
// it, nor can the desktop close, minimise or resize it, as only a choice (or the call's end) ends the ringing.
class QVKIncomingScreenViewController : public QDialog
{
    Q_OBJECT
public:
    // The narrowest the window gets, and the room beside its title that the frame's icon and buttons take.
    static constexpr int kMinimumWidth = 320;
    static constexpr int kFrameRoom = 160;

    // ringtone: played (the user's choice, looped) while the window of a first call is open; none: silent.
    QVKIncomingScreenViewController(IncomingCallWindows &calls, const IncomingCallWindows::CallInfo &call, bool isFirstCall,
                          const QString &callerName, std::shared_ptr<RingtonePlayer> ringtone = {});
    ~QVKIncomingScreenViewController() override;

    // Makes these the windows of the call windows' logic (its name resolver and window factory; the rest of its
    // actions come from attach()). resolveName: the contact's name for a number, "" when none. avatars: where
    // the caller's picture comes from (the cached one at once, then a fresh download); none: the default.
    // ringtone: what a first call rings with; none: the program's player through the sound system.
    static void install(IncomingCallWindows &calls, std::function<QString(const QString &number)> resolveName,
                        QVKAvatarManager *avatars = nullptr, std::shared_ptr<RingtonePlayer> ringtone = {});
    // While a call rings, the ring window's Answer and Decline keys (their mnemonics), and every other key a choice
    // underlines, reach the newest ring window from every window of the program that has the keyboard (the main
    // window and those over it, the mini window, the keypad window, a dialog; not another ring window): Answer
    // answers (beside a call, holds it and answers), Decline declines. Those windows' own holders of such keys
    // (Add to Phonebook, Add Call, the mini window's Hang Up) yield meanwhile and have them back once no call
    // rings; every other key, typed text and Return stay where the user types. The routing lasts while
    // `mainWindow` (the session's window) does.
    static void routeKeysFrom(IncomingCallWindows &calls, QWidget *mainWindow);
    // The choices those keys make: the answer Tab goes to first, and Decline.
    void answerFromElsewhere();
    void declineFromElsewhere();
    // The caller's picture as it stands, and the one a download brings.
    void showCallerAvatar(QVKAvatarManager *avatars, const QString &number);

    QLabel *nameLabel() const { return m_name; }
    QVKCircularImageView *avatarImageView() const { return m_avatar; }
    QPushButton *answerButton() const { return m_answer; }
    QPushButton *answerWithVideoButton() const { return m_answerWithVideo; }
    QPushButton *declineButton() const { return m_decline; }
    QPushButton *holdAndAnswerButton() const { return m_holdAndAnswer; }
    QPushButton *endAndAnswerButton() const { return m_endAndAnswer; }
    // The choice pressed first from elsewhere (Answer, or Hold and Answer beside a call).
    QPushButton *firstChoice() const { return m_first; }
    // The choice whose underlined key is `key` (Alt+H: Hold and Answer); none when no choice shows it.
    QPushButton *choiceUnderlinedOn(const QKeySequence &key) const;
    bool isRinging() const { return m_ringing; }

    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // Every way out of the window ends the ringing: a choice, the window closing, the window going.
    void stopRinging();

    std::shared_ptr<RingtonePlayer> m_ringtone;
    bool m_ringing = false;
    // The screen readers were told of the call (once, as the window first shows).
    bool m_announced = false;
    QVKCircularImageView *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QPushButton *m_answer = nullptr;
    QPushButton *m_answerWithVideo = nullptr;
    QPushButton *m_decline = nullptr;
    QPushButton *m_holdAndAnswer = nullptr;
    QPushButton *m_endAndAnswer = nullptr;
    // The choice Tab goes to first: the answer (beside a call, hold and answer).
    QPushButton *m_first = nullptr;
};

} // namespace tarnel
