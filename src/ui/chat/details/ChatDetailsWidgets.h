#pragma once

#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/details/ChatDetails.h"
#include "ui/chat/details/GroupCreationForm.h"
#include "ui/common/ScreenServices.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;
class QPushButton;

namespace tarnel {

class QVKChatRoomPresentAnimator;
class QVKContactDetailViewController;
class QVKIMContactSelectionViewController;
class ScreenRegistry;

// The members of a group in display order: the name (" (Admin)" after an admin's) and the user id.
class GroupMemberModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { UserIdRole = Qt::UserRole + 1, MenuShownRole };
    explicit GroupMemberModel(ChatDetails *details, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    ChatDetails *m_details;
    int m_rows = 0;
};

// The details sheet of a group: picture (with its change button where the user may change it), name (with
// the rename editor), the notification switch, the members (an admin's member menu: make admin, remove,
// show contact; on the row's context menu, the Menu key or the "Member…" button), add member, leave and
// clear. Changes show once the server made them.
class QVKChatDetailsViewController : public QWidget, public MainContentScreen, public UnsavedTextForm
{
    Q_OBJECT
public:
    explicit QVKChatDetailsViewController(QWidget *parent = nullptr);

    // A new name typed in the rename editor, not sent: an exit asks about it.
    bool hasUnsavedText() const override;
    QString unsavedTextName() const override;
    QWidget *unsavedTextField() const override;

    void receiveServices(const SessionServices &services) override;
    ChatDetails &details() { return *m_details; }
    void setConversation(const chatstore::QVConversationPtr &conversation);
    // Leaving asks first (Leave); the question while it is open.
    QMessageBox *leaveQuestion() const;

    QLabel *usernameLabel() const { return m_usernameLabel; }
    QLabel *avatarView() const { return m_avatarView; }
    QPushButton *editGroupNameButton() const { return m_editGroupNameButton; }
    QPushButton *editButton() const { return m_editButton; }
    QPushButton *addParticipantButton() const { return m_addButton; }
    QPushButton *exitGroupButton() const { return m_exitGroupButton; }
    QPushButton *clearConversationButton() const { return m_clearButton; }
    QCheckBox *notificationButton() const { return m_notificationButton; }
    QListView *outlineView() const { return m_outlineView; }
    // Shown while the members are read.
    QLabel *membersLoadingLabel() const { return m_membersLoadingLabel; }
    QPushButton *memberMenuButton() const { return m_memberMenuButton; }
    // The member menu's actions for a row (only those shown).
    QList<QAction *> memberActions(int row);
    // The phonebook's contact window of the member at `row` (an empty card when the phonebook has no record);
    // the one open while it shows.
    void showContact(int row);
    QVKContactDetailViewController *contactWindow() const;

signals:
    void closeRequested();
    void leftGroup(const chatstore::QVConversationPtr &group);
    void conversationCleared();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void askLeave();
    void presentMemberPicker();
    void choosePicture();
    void openMemberMenu(int row, const QPoint &at);

    ChatDetails *m_details;
    // The conversation was read in this turn of the event loop (set, then shown at once, as a sheet is
    // presented): showing it reads nothing again, as nothing can have changed in between.
    bool m_readThisTurn = false;
    // Hidden while the members were read: their read was stopped and starts again at the next showing.
    bool m_readStopped = false;
    GroupMemberModel *m_members;
    GroupPictureLoader *m_pictureLoader;
    QImage m_sentPicture; // the picture last sent, shown once the server took it
    SessionServices m_services;
    QPointer<QVKChatRoomPresentAnimator> m_pickerAnimator;
    QPointer<QWidget> m_contactWindow;
    QPointer<QMessageBox> m_leaveQuestion;
    QLabel *m_avatarView = nullptr;
    QPushButton *m_editButton = nullptr;
    ElidingLabel *m_usernameLabel = nullptr;
    QPushButton *m_editGroupNameButton = nullptr;
    QWidget *m_editGroupNameStack = nullptr;
    QLineEdit *m_groupNameEditTextField = nullptr;
    QCheckBox *m_notificationButton = nullptr;
    QListView *m_outlineView = nullptr;
    QLabel *m_membersLoadingLabel = nullptr;
    QPushButton *m_memberMenuButton = nullptr;
    QPushButton *m_addButton = nullptr;
    QPushButton *m_exitGroupButton = nullptr;
    QPushButton *m_clearButton = nullptr;
};

// The details sheet of a one-to-one conversation: name, user id, e-mail address, picture and the
// notification switch.
class QVKOneToOneChatDetailsViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKOneToOneChatDetailsViewController(QWidget *parent = nullptr);

    void receiveServices(const SessionServices &services) override;
    void setConversation(const chatstore::QVConversationPtr &conversation);

    QLabel *usernameLabel() const { return m_usernameLabel; }
    QLabel *avatarView() const { return m_avatarView; }
    QLabel *extensionLabel() const { return m_extensionLabel; }
    QLabel *emailLabel() const { return m_emailLabel; }
    QCheckBox *notificationCheckButton() const { return m_notificationCheckButton; }

signals:
    void closeRequested();

private:
    SessionServices m_services;
    chatstore::QVConversationPtr m_conversation;
    QLabel *m_avatarView = nullptr;
    ElidingLabel *m_usernameLabel = nullptr;
    QLabel *m_extensionLabel = nullptr;
    QLabel *m_emailLabel = nullptr;
    QCheckBox *m_notificationCheckButton = nullptr;
};

// The new-group sheet: name, optional picture, the embedded member picker, the warning row, create/cancel.
class QVKGroupCreationViewController : public QWidget, public MainContentScreen, public UnsavedTextForm
{
    Q_OBJECT
public:
    explicit QVKGroupCreationViewController(QWidget *parent = nullptr);

    // A name typed, the sheet neither created nor cancelled: an exit asks about it.
    bool hasUnsavedText() const override;
    QString unsavedTextName() const override;
    QWidget *unsavedTextField() const override;

    // Fills the member picker with the phonebook's chat users but the user.
    void receiveServices(const SessionServices &services) override;
    GroupCreationForm &form() { return *m_form; }
    QVKIMContactSelectionViewController *picker() const { return m_picker; }
    QLineEdit *groupNameTextField() const { return m_groupNameTextField; }
    QLabel *warningLabel() const { return m_warningLabel; }
    QPushButton *doneButton() const { return m_doneButton; }
    // A picture file chosen (as the file dialog does).
    void choosePictureFile(const QString &filePath);
    std::function<void()> dismissCompletion;

signals:
    void groupCreated(const QString &name, const QByteArray &avatarData, const QList<QVXPhonebookRecordPtr> &members);
    void closeRequested();

private:
    QVKIMContactSelectionViewController *m_picker;
    GroupCreationForm *m_form;
    GroupPictureLoader *m_pictureLoader;
    QLabel *m_avatarView = nullptr;
    QLineEdit *m_groupNameTextField = nullptr;
    QLabel *m_warningLabel = nullptr;
    QPushButton *m_chooseAvatarButton = nullptr;
    QPushButton *m_doneButton = nullptr;
    // Created or cancelled: what it holds goes with it.
    bool m_closing = false;
};

// Registers "QVKChatStoryboard": "QVKChatDetailsViewController", "QVKOneToOneChatDetailsViewController",
// "QVKGroupCreationViewController".
void registerChatDetailsScreens(ScreenRegistry &registry);

} // namespace tarnel
