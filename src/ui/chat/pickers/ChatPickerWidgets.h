#pragma once

#include "ui/chat/pickers/ChatContactPicker.h"
#include "ui/chat/pickers/ForwardTargetPicker.h"
#include "ui/common/ScreenServices.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

namespace tarnel {

class ScreenRegistry;

// The chat contact picker as a sheet: a top bar in single mode, the search field, the list (avatar, name,
// chat user id, "added", and in multiple mode a tick), and in multiple mode the count and the strip of
// chips (hovering a chip shows its remove button; Delete removes the current chip). A double click (or
// Enter) picks in single mode; a click ticks in multiple mode.
class QVKIMContactSelectionViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKIMContactSelectionViewController(QWidget *parent = nullptr);

    // Avatars and the phonebook permission of the session.
    void receiveServices(const SessionServices &services) override;
    ChatContactPicker &picker() { return *m_picker; }
    void configure(const QList<QVXPhonebookRecordPtr> &records, const QList<QVXPhonebookRecordPtr> &excluded,
                   const QVXPhonebookRecordPtr &localRecord);
    void setCanSelectMultipleContact(bool multiple);
    // Embedded in another sheet (group creation): no buttons of its own.
    void setButtonsShown(bool shown);
    // Runs just before the picker closes (by a choice, done or dismiss).
    std::function<void()> dismissCompletion;

    QLineEdit *searchField() const { return m_searchField; }
    QListView *tableView() const { return m_tableView; }
    QListView *collectionView() const { return m_collectionView; }
    QLabel *selectedNumLabel() const { return m_selectedNumLabel; }
    QWidget *topBarBox() const { return m_topBarBox; }
    QWidget *selectedContactBox() const { return m_selectedContactBox; }
    QPushButton *doneButton() const { return m_doneButton; }
    QPushButton *dismissButton() const { return m_dismissButton; }

signals:
    void didSelect(const QList<QVXPhonebookRecordPtr> &records);
    void closeRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateMode();
    void updateSelectedSummary();

    ChatContactPicker *m_picker;
    ChatContactPickerModel *m_model;
    SelectedContactsModel *m_chips;
    QWidget *m_topBarBox = nullptr;
    QLineEdit *m_searchField = nullptr;
    QListView *m_tableView = nullptr;
    QWidget *m_selectedContactBox = nullptr;
    QLabel *m_selectedNumLabel = nullptr;
    QListView *m_collectionView = nullptr;
    QPushButton *m_doneButton = nullptr;
    QPushButton *m_dismissButton = nullptr;
};

// The forward target picker as a sheet: the search field and the two sections; a double click (or Enter)
// on a conversation forwards there.
class QVKForwardMessageChatListViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKForwardMessageChatListViewController(QWidget *parent = nullptr);

    // The session's store, phonebook and avatars: the targets are read here.
    void receiveServices(const SessionServices &services) override;
    ForwardTargetPicker &picker() { return *m_picker; }
    QLineEdit *searchField() const { return m_searchField; }
    QListView *outlineView() const { return m_outlineView; }
    QPushButton *dismissButton() const { return m_dismissButton; }

signals:
    void conversationChosen(const chatstore::QVConversationPtr &conversation);
    void closeRequested();

private:
    ForwardTargetPicker *m_picker;
    ForwardTargetModel *m_model;
    QLineEdit *m_searchField = nullptr;
    QListView *m_outlineView = nullptr;
    QPushButton *m_dismissButton = nullptr;
};

// Registers "QVKChatStoryboard": "QVKIMContactSelectionViewController",
// "QVKForwardMessageChatListViewController".
void registerChatPickerScreens(ScreenRegistry &registry);

} // namespace tarnel
