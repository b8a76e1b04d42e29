#pragma once

#include "ui/common/ScreenServices.h"
#include "ui/common/SharedViews.h"
#include "ui/common/TableKit.h"
#include "ui/common/WeakDelegate.h"
#include "ui/phonebook/ContactDetail.h"
#include "ui/phonebook/ContactEditForm.h"
#include "ui/phonebook/ContactPicker.h"
#include "ui/phonebook/PhonebookSplit.h"

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLineEdit;
class QListView;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QTreeView;

namespace tarnel {

class ContactOutlineModel;
class ExitWaitNotice;
class PhonebookRowDelegate;
class QVKAvatarManager;
class QVKCircularImageView;
class ScreenRegistry;

// The contact lists' outline: every level expanded after each reset and insertion, no indentation. The lists
// have one column, so no row needs marking as spanning (a persistent index per row would slow every change of a
// list of 20,000).
class QVKPhonebookOutlineView : public QTreeView
{
    Q_OBJECT
public:
    explicit QVKPhonebookOutlineView(QWidget *parent = nullptr);
    void setModel(QAbstractItemModel *model) override;
    void reset() override;
    // Every row with rows under it expanded, as the list has no collapsed level.
    void expandEveryParent();

protected:
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;

private:
    // The number the current row showed when it became current (a number row's).
    QString m_currentNumber;
};

// The list pane shared by the phonebook and the contact picker: the corporate hint, the search indicator and
// the outline over a contact source, its rows painted by one delegate. Asks for the corporate directory's next
// page once the "show more" row is in view.
class QVKPhonebookContactTableViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKPhonebookContactTableViewController(QWidget *parent = nullptr);

    QTreeView *outlineView() const { return m_outline; }
    PhonebookRowDelegate *rowDelegate() const { return m_delegate; }

    void setModel(ContactOutlineModel *model);
    void setAvatarManager(QVKAvatarManager *manager);
    void setColumnLayout(const PhonebookColumnLayout &layout);
    // Picker mode: names and number rows only.
    void setPickerMode(bool picker);
    void setMessage(const QString &text);
    void setSearching(bool searching);
    // Whether the "show more" row is inside the visible part of the list.
    bool showMoreRowVisible() const;

signals:
    // A click, Enter or Return on a row.
    void rowActivated(const QModelIndex &index);
    void callRequested(const QModelIndex &index, const QString &number, bool video);
    // The "show more" row came into view.
    void showMoreVisible();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void checkShowMore();

    QLabel *m_message;
    QProgressBar *m_progress;
    QTreeView *m_outline;
    PhonebookRowDelegate *m_delegate;
    QPointer<ContactOutlineModel> m_model;
};

// One phonebook record: picture, name, company, the favourite mark, edit and delete (for personal records
// the account may change), the audio and video call buttons with their menu of numbers, and the detail rows
// (a number row calls by its buttons or Enter).
class QVKContactDetailViewController : public QWidget
{
    Q_OBJECT
public:
    explicit QVKContactDetailViewController(QWidget *parent = nullptr);

    // The record and what the pane works with; `split` is the phonebook's logic (none from chat details: no
    // favourite, edit, delete or close).
    void setRecord(const QVXPhonebookRecordPtr &record, ContactDetail::Sources sources, PhonebookSplit *split,
                   QVKAvatarManager *avatarManager);
    ContactDetail *detail() const { return m_detail.get(); }

    QLabel *displayNameLabel() const { return m_name; }
    QVKCircularImageView *avatarView() const { return m_avatar; }
    QPushButton *favoriteButton() const { return m_favorite; }
    QPushButton *editButton() const { return m_edit; }
    QPushButton *deleteButton() const { return m_delete; }
    QPushButton *closeButton() const { return m_close; }
    QToolButton *audioCallButton() const { return m_audio; }
    QToolButton *videoCallButton() const { return m_video; }
    QListView *tableView() const { return m_rows; }
    // The keyboard to the detail rows (the first row current), as when the pane is opened from elsewhere.
    void focusDetails();
    // While the record's edit or deletion waits for the server, its button says so and takes no press.
    void showPendingChange();

signals:
    void closeRequested();

private:
    void rebuildMenus();

    std::unique_ptr<ContactDetail> m_detail;
    QPointer<PhonebookSplit> m_split;
    QVKCircularImageView *m_avatar;
    ElidingLabel *m_name;
    QLabel *m_company;
    QPushButton *m_favorite;
    QPushButton *m_edit;
    QPushButton *m_delete;
    QPushButton *m_close;
    QToolButton *m_audio;
    QToolButton *m_video;
    QListView *m_rows;
    ContactDetailModel *m_model;
};

// An address-book contact in the detail pane: name, organisation, numbers and e-mail addresses, read only.
class QVKLocalContactDetailView : public QWidget
{
    Q_OBJECT
public:
    explicit QVKLocalContactDetailView(QWidget *parent = nullptr);
    void setContact(const LocalContact &contact);
    QLabel *nameLabel() const { return m_name; }
    QLabel *detailsLabel() const { return m_details; }
    // The keyboard to the contact's details, as when the pane is opened from elsewhere.
    void focusDetails();

signals:
    void closeRequested();

private:
    QVKCircularImageView *m_avatar;
    ElidingLabel *m_name;
    QLabel *m_details;
};

// The form that adds or edits a phonebook entry: sixteen labelled fields, Save and Cancel. Saving checks the
// form (the labels of failing fields turn red and stay so) and hands the form's own record to `saved`.
class QVKEditContactViewController : public QDialog, public UnsavedTextForm
{
    Q_OBJECT
public:
    explicit QVKEditContactViewController(QWidget *parent = nullptr);

    // The record to edit (null: a new entry) and the direct number a new entry starts with.
    void setSelectedRecord(const QVXPhonebookRecordPtr &record, const QString &numberFromKeypad = QString());
    ContactEditForm &form() { return *m_form; }
    QLineEdit *field(QVContactInputField field) const;
    QLabel *label(QVContactInputField field) const;
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    // Collects the fields and saves (the save button).
    bool saveForm();
    // Whether a field holds text other than the form opened with: what closing the form would lose.
    bool hasUnsavedText() const override;
    // The first field whose text changed.
    QWidget *unsavedTextField() const override;

signals:
    // `edited`: the form's own record with the new values; `original`: the record edited (null when new).
    void saved(const tarnel::QVXPhonebookRecordPtr &edited, const tarnel::QVXPhonebookRecordPtr &original);

private:
    void load();

    std::unique_ptr<ContactEditForm> m_form;
    QList<QLineEdit *> m_fields;
    QList<QLabel *> m_labels;
    QPushButton *m_save;
    QPushButton *m_cancel;
};

// The phonebook tab: source segments, search field, add and refresh above the list and the detail pane.
class QVKPhonebookViewController : public QWidget,
                                   public MainContentScreen,
                                   public PhonebookPresenting,
                                   public SessionEndWaiting
{
    Q_OBJECT
public:
    explicit QVKPhonebookViewController(QWidget *parent = nullptr);
    ~QVKPhonebookViewController() override;

    PhonebookTab &tab() { return *m_tab; }
    PhonebookSplit &split() { return m_tab->split(); }

    QTabBar *segmentedControl() const { return m_segments; }
    QLineEdit *searchField() const { return m_search; }
    QToolButton *addContactButton() const { return m_add; }
    QToolButton *refreshButton() const { return m_refresh; }
    QVKPhonebookContactTableViewController *contactTableViewController() const { return m_list; }
    QStackedWidget *detailPane() const { return m_detailStack; }
    QSplitter *splitter() const { return m_splitter; }
    // The detail pages are made kDetailPagesDelayMs after the tab (or when first needed).
    QVKContactDetailViewController *recordDetail();
    static constexpr int kDetailPagesDelayMs = 200;
    // The edit form on show (window-modal); null when none.
    QVKEditContactViewController *editForm() const { return m_editForm; }

    // The session's sources of the phonebook.
    static PhonebookSplit::Sources sourcesOf(const SessionServices &services);
    void receiveServices(const SessionServices &services) override;
    // Over these sources (tests).
    void setSources(PhonebookSplit::Sources sources);

    void showPhonebookRecord(const QVXPhonebookRecordPtr &record) override;
    void showLocalContact(const LocalContact &contact) override;
    // An exit waits for the user's changes on their way (PhonebookSplit::askToEnd).
    void askToEnd(std::function<void(bool proceed)> answer) override { split().askToEnd(std::move(answer)); }

    // The delete question's answer (the sheet's buttons; tests answer directly).
    void answerDeleteQuestion(bool confirmed);
    const QVXPhonebookRecordPtr &pendingDeletion() const { return m_pendingDeletion; }
    // The last failure told to the user.
    QString lastFailureMessage() const { return m_lastFailure; }
    // What an exit waiting for a change on its way shows (its box while on show).
    ExitWaitNotice *exitNotice() const { return m_exitNotice; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildSegments();
    void updateButtons();
    void updateLayout();
    void updateColumns(int listWidth, bool showsDetail);
    void updateDetail();
    void makeDetailPages();
    void selectShownRow();
    void openEditForm(const QVXPhonebookRecordPtr &record);
    void askToDelete(const QVXPhonebookRecordPtr &record);

    PhonebookTab *m_tab;
    QPointer<QVKAvatarManager> m_avatars;
    std::function<QString(const QString &)> m_resolveName;
    QTabBar *m_segments;
    QLineEdit *m_search;
    QToolButton *m_add;
    QToolButton *m_refresh;
    QSplitter *m_splitter;
    // The list's share of the split's width once the user moved the divider.
    std::optional<double> m_listShare;
    PhonebookColumnLayout m_columnLayout;
    QVKPhonebookContactTableViewController *m_list;
    QStackedWidget *m_detailStack;
    QWidget *m_blank = nullptr;
    QVKContactDetailViewController *m_recordDetail = nullptr;
    QVKLocalContactDetailView *m_localDetail = nullptr;
    QPointer<QVKEditContactViewController> m_editForm;
    QVXPhonebookRecordPtr m_pendingDeletion;
    QPointer<QWidget> m_deleteSheet;
    QString m_lastFailure;
    ExitWaitNotice *m_exitNotice = nullptr;
};

// Told the number the user picked.
class QVKSelectContactViewControllerDelegate : public DelegateTarget
{
public:
    virtual void selectContactViewController(QWidget *picker, const QString &number) = 0;
};

// The contact picker: a back button, the source segments, a search field and the list with every person's
// numbers beneath; a double-click or Enter on a number picks it and dismisses the picker.
class QVKSelectContactViewController : public QWidget, public MainContentScreen
{
    Q_OBJECT
public:
    explicit QVKSelectContactViewController(QWidget *parent = nullptr);

    ContactPicker &picker() { return *m_picker; }
    void setDelegate(QVKSelectContactViewControllerDelegate *delegate) { m_delegate = delegate; }
    QTabBar *segmentedControl() const { return m_segments; }
    QLineEdit *searchField() const { return m_search; }
    QPushButton *backButton() const { return m_back; }
    QVKPhonebookContactTableViewController *contactTableViewController() const { return m_list; }

    void receiveServices(const SessionServices &services) override;
    void setSources(ContactPicker::Sources sources);

signals:
    void didSelectNumber(const QString &number);
    // The picker is done (a pick or the back button); its presenter takes it away.
    void dismissRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildSegments();
    void activate(const QModelIndex &index);

    ContactPicker *m_picker;
    WeakDelegate<QVKSelectContactViewControllerDelegate> m_delegate;
    QPushButton *m_back;
    QTabBar *m_segments;
    QLineEdit *m_search;
    QVKPhonebookContactTableViewController *m_list;
};

// The phonebook's scenes of "QVKPhonebookViewController" and the picker of "QVKInCallStoryboard".
void registerPhonebookScreens(ScreenRegistry &registry);

} // namespace tarnel
