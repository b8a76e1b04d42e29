#pragma once

#include "ui/common/ScreenServices.h"
#include "ui/meetme/MeetMeLogic.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QDialog>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QStandardItemModel;
class QToolButton;
class QTreeView;

namespace tarnel {

class ConferenceRoomListModel;
class ParticipantListModel;
class ScreenRegistry;

// Paints a room row (title and participant line) or a participant row (line and join time).
class QVKMMConferenceRoomTableCellView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // The model role of the second line.
    QVKMMConferenceRoomTableCellView(int secondLineRole, QObject *parent = nullptr)
        : QStyledItemDelegate(parent), m_role(secondLineRole)
    {}
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Where a locked room's lock is drawn, after its number: a padlock of lines and fills, so it shows with
    // any font (the title's own lock character needs an emoji font). Empty for a row that is not a locked room.
    static QRect lockGlyphRect(const QStyleOptionViewItem &option, const QModelIndex &index);
    // The row width that shows both of the row's lines whole in `metrics`: the longer line with the lock, and the
    // padding on either side.
    static int wholeWidth(const QFontMetrics &metrics, const QModelIndex &index, int secondLineRole);

private:
    int m_role;
};

// The room PIN form: the admin and user PINs, each typed twice in password fields, their warnings, and the
// form-wide warning. Valid input goes out as `submitted`; the form stays open for the result.
class QVKConferenceChangePasswordViewController : public QDialog, public UnsavedTextForm
{
    Q_OBJECT
public:
    explicit QVKConferenceChangePasswordViewController(QWidget *parent = nullptr);
    QLineEdit *field(int i) const { return m_fields[i]; } // admin, admin again, user, user again
    QLabel *warning(int i) const { return m_warnings[i]; }
    QLabel *formWarning() const { return m_formWarning; }
    QPushButton *submitButton() const { return m_submit; }
    void submit();
    // While a change is under way the submit button says so and takes no press.
    void setBusy(bool busy);
    // A PIN typed in any field.
    bool hasUnsavedText() const override;

signals:
    void submitted(const QString &adminPin, const QString &adminPinVerify, const QString &pin,
                   const QString &pinVerify);

private:
    QLineEdit *m_fields[4] = {};
    QLabel *m_warnings[4] = {};
    QLabel *m_formWarning = nullptr;
    QPushButton *m_submit = nullptr;
};

// The invite form: a number (typed, or picked in the contact picker beside the field) or a recipient group
// (picked in the group tree, whose numbers show under each group), join as admin, mute on joining, and
// listen/talk.
class QVKInviteParticipantViewController : public QDialog,
                                           public QVKSelectContactViewControllerDelegate,
                                           public UnsavedTextForm
{
    Q_OBJECT
public:
    QVKInviteParticipantViewController(const QList<MMRecipientGroup> &groups, QWidget *parent = nullptr);
    InviteForm &form() { return m_form; }
    QLineEdit *numberField() const { return m_number; }
    QToolButton *phonebookButton() const { return m_phonebook; }
    QPushButton *inviteButton() const { return m_invite; }
    // A number typed or picked, not yet sent.
    bool hasUnsavedText() const override;
    QWidget *unsavedTextField() const override;

    // What the contact picker lists from.
    void setSessionServices(const SessionServices &services) { m_services = services; }
    // Opens the contact picker as a popup beside `sender`; made on first use and kept for the form's life.
    void showPhonebook(QWidget *sender);
    // The picker, once made.
    QVKSelectContactViewController *selectContactViewController() const { return m_picker; }
    void selectContactViewController(QWidget *picker, const QString &number) override;

signals:
    void invited(const InviteForm::Invitation &invitation);

private:
    void render();

    InviteForm m_form;
    QList<MMRecipientGroup> m_groupList;
    SessionServices m_services;
    QButtonGroup *m_mode = nullptr;
    QLineEdit *m_number = nullptr;
    QToolButton *m_phonebook = nullptr;
    QPointer<QVKSelectContactViewController> m_picker;
    QTreeView *m_groups = nullptr;
    QStandardItemModel *m_groupModel = nullptr;
    QLabel *m_selectedGroup = nullptr;
    QCheckBox *m_admin = nullptr;
    QCheckBox *m_mute = nullptr;
    QComboBox *m_listenTalk = nullptr;
    QPushButton *m_invite = nullptr;
};

// One room: its participants (live from the panel server), and the controls the user's permissions allow.
class QVKConferenceControlViewController : public QWidget
{
    Q_OBJECT
public:
    QVKConferenceControlViewController(MMConferenceManager *manager, const QString &roomNumber,
                                       QWidget *parent = nullptr);
    ConferenceControl &control() { return *m_control; }
    ParticipantListModel *model() const { return m_model; }
    QListView *tableView() const { return m_table; }
    QLabel *titleLabel() const { return m_title; }
    QLabel *noParticipantView() const { return m_noParticipants; }
    QPushButton *lockButton() const { return m_lock; }
    QToolButton *muteMenuButton() const { return m_muteMenu; }
    QToolButton *unmuteMenuButton() const { return m_unmuteMenu; }
    QToolButton *kickMenuButton() const { return m_kickMenu; }
    QPushButton *muteButton() const { return m_muteOne; }
    QPushButton *kickButton() const { return m_kickOne; }
    QPushButton *inviteButton() const { return m_inviteButton; }
    QPushButton *pinButton() const { return m_pinButton; }
    QPushButton *joinButton() const { return m_join; }
    QMessageBox *alertBox() const { return m_alert; }
    // The PIN form on show; null when none.
    QVKConferenceChangePasswordViewController *pinForm() const { return m_pinForm; }
    // The invite form on show; null when none.
    QVKInviteParticipantViewController *inviteForm() const;
    // Whether the PIN or the invite form is open (what the user types there goes to this room).
    bool hasOpenForm() const;
    // The room is left (another one shows): the screen hides, and goes once its forms and alert are closed.
    void retire();
    // Handed to each invite form (its contact picker's sources).
    void setSessionServices(const SessionServices &services) { m_services = services; }
    // Who dials the room when the user joins (the main screen); none: joining dials nothing.
    void setConferenceDialing(ConferenceDialing *dialing) { m_dialing = dialing; }

    void refreshRoom();

private:
    int currentRow() const;
    void showAlert(const QString &text);
    void goIfDone();

    ConferenceControl *m_control = nullptr;
    WeakDelegate<ConferenceDialing> m_dialing;
    ParticipantListModel *m_model = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_lockedIcon = nullptr;
    QLabel *m_noParticipants = nullptr;
    QListView *m_table = nullptr;
    QPushButton *m_lock = nullptr;
    QToolButton *m_muteMenu = nullptr;
    QToolButton *m_unmuteMenu = nullptr;
    QToolButton *m_kickMenu = nullptr;
    QPushButton *m_muteOne = nullptr;
    QPushButton *m_kickOne = nullptr;
    QPushButton *m_inviteButton = nullptr;
    QPushButton *m_pinButton = nullptr;
    QPushButton *m_join = nullptr;
    QPointer<QMessageBox> m_alert;
    QPointer<QVKConferenceChangePasswordViewController> m_pinForm;
    QPointer<QVKInviteParticipantViewController> m_inviteForm;
    bool m_retired = false;
    SessionServices m_services;
};

// The meet-me tab: the room list beside the open room (or the placeholder).
class QVKConferenceRootViewController : public QWidget, public MainContentScreen, public ConferenceDialingScreen
{
    Q_OBJECT
public:
    explicit QVKConferenceRootViewController(QWidget *parent = nullptr);
    void receiveServices(const SessionServices &services) override;
    // Handed on to each room's screen.
    void setConferenceDialing(ConferenceDialing *dialing) override;

    // The list is at least this wide, and wider (up to its maximum) as its rooms' lines need.
    static constexpr int kRoomListMinimumWidth = 280;
    QListView *roomList() const { return m_list; }
    QLabel *placeholder() const { return m_placeholder; }
    // The open room's screen, or null while the placeholder shows.
    QVKConferenceControlViewController *controlScreen() const { return m_controlScreen; }
    void openRoom(int row);

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The screen of the room left: it goes at once, or once the forms the user still types in are closed.
    void retire(QVKConferenceControlViewController *screen);
    void updateUI();
    // The list as wide as its rooms' lines need (within its bounds), so that none is cut.
    void fitListToRooms();

    SessionServices m_services;
    QPointer<MMConferenceManager> m_manager;
    ConferenceRoomListModel *m_rooms = nullptr;
    QListView *m_list = nullptr;
    QStackedWidget *m_detail = nullptr;
    QLabel *m_placeholder = nullptr;
    QPointer<QVKConferenceControlViewController> m_controlScreen;
    WeakDelegate<ConferenceDialing> m_dialing;
};

// "QVKMeetMeConferenceStoryboard": the meet-me tab.
void registerMeetMeScreens(ScreenRegistry &registry);

} // namespace tarnel
