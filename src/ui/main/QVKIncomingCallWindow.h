#pragma once

#include "ui/main/IncomingCallWindows.h"

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace tarnel {

class QVKAvatarManager;
class QVKCircularImageView;

// The small window of one ringing call: who calls, and the user's choices. The first call is answered (with the
// camera off), answered with video (offered only when the caller offers video) or sent to voicemail; a call
// that rings beside another offers to hold or end that one and answer. The choices go to the call windows'
// logic, which closes this window when its call connects, fails or ends.
//
// A dialog to the desktop and to screen readers, named after the caller. The answer is the default button and
// has the focus, so Enter answers; Escape does not dismiss it, as only a choice ends the ringing.
class QVKIncomingCallWindow : public QDialog
{
    Q_OBJECT
public:
    QVKIncomingCallWindow(IncomingCallWindows &calls, const IncomingCallWindows::CallInfo &call, bool isFirstCall,
                          const QString &callerName);

    // Makes these the windows of the call windows' logic (its name resolver and window factory; the rest of its
    // actions come from attach()). resolveName: the contact's name for a number, "" when none. avatars: where
    // the caller's picture comes from (the cached one at once, then a fresh download); none: the default.
    static void install(IncomingCallWindows &calls, std::function<QString(const QString &number)> resolveName,
                        QVKAvatarManager *avatars = nullptr);
    // The caller's picture as it stands, and the one a download brings.
    void showCallerAvatar(QVKAvatarManager *avatars, const QString &number);

    QLabel *nameLabel() const { return m_name; }
    QVKCircularImageView *avatarImageView() const { return m_avatar; }
    QPushButton *answerButton() const { return m_answer; }
    QPushButton *answerWithVideoButton() const { return m_answerWithVideo; }
    QPushButton *declineButton() const { return m_decline; }
    QPushButton *holdAndAnswerButton() const { return m_holdAndAnswer; }
    QPushButton *endAndAnswerButton() const { return m_endAndAnswer; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QVKCircularImageView *m_avatar = nullptr;
    QLabel *m_name = nullptr;
    QPushButton *m_answer = nullptr;
    QPushButton *m_answerWithVideo = nullptr;
    QPushButton *m_decline = nullptr;
    QPushButton *m_holdAndAnswer = nullptr;
    QPushButton *m_endAndAnswer = nullptr;
};

} // namespace tarnel
