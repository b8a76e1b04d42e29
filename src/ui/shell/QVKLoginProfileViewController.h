#pragma once

#include "ui/shell/ProfileCells.h"
#include "ui/shell/ProfileList.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace tarnel {

class LoginForm;

// The saved-profile list, a window-modal dialog over the login screen: a ProfileList on show.
class QVKLoginProfileViewController : public QDialog,
                                      public QVCheckBoxTableCellViewDelegate,
                                      public QVEditAndDeleteTableCellViewDelegate
{
    Q_OBJECT

public:
    explicit QVKLoginProfileViewController(QWidget *parent = nullptr);
    ~QVKLoginProfileViewController() override;

    // The login form whose profile manager the list shares and whose fields a choice fills.
    void setLoginForm(LoginForm *form);
    ProfileList *list() const { return m_list.get(); }

    QTableWidget *tableView() const { return m_table; }
    QPushButton *addProfileButton() const { return m_add; }
    QPushButton *chooseButton() const { return m_choose; }
    QMessageBox *openAlert() const { return m_alert; }

    void reloadTable();
    void dismissProfileViewController();
    void userDidChooseProfile();
    void addProfileButtonDidTap();

    void checkBoxTableCellViewDidChangeState(QVCheckBoxTableCellView *cell, bool on) override;
    void editAndDeleteTableCellViewDidTapEdit(QVEditAndDeleteTableCellView *cell) override;
    void editAndDeleteTableCellViewDidTapDelete(QVEditAndDeleteTableCellView *cell) override;

    // The editor on show, if any.
    class QVKEditProfileViewController *openEditor() const { return m_editor; }

protected:
    void done(int result) override;

private:
    int rowOf(QWidget *cell) const;
    void openEditorFor(std::optional<int> row);
    void chooseSelectedProfile();

    QPointer<LoginForm> m_form;
    std::unique_ptr<QVProfileManager> m_ownManager;
    std::unique_ptr<ProfileList> m_list;
    QTableWidget *m_table;
    QPushButton *m_add;
    QPushButton *m_choose;
    QPointer<QMessageBox> m_alert;
    QPointer<QVKEditProfileViewController> m_editor;
};

// Adds a profile, or edits one (the old values set before it opens). Every field is needed; a save with an
// empty one shows the warning and keeps the editor open.
class QVKEditProfileViewController : public QDialog
{
    Q_OBJECT

public:
    explicit QVKEditProfileViewController(QWidget *parent = nullptr);

    void setOldValues(const QString &server, const QString &username, const QString &password);
    // The list the save goes to.
    void setProfileList(ProfileList *list) { m_list = list; }

    QLineEdit *serverTextField() const { return m_server; }
    QLineEdit *usernameTextField() const { return m_username; }
    QLineEdit *passwordTextField() const { return m_password; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QWidget *warningMessageView() const { return m_warning; }

    void saveProfile();
    void cancelButtonDidTap() { reject(); }

signals:
    void saved();

private:
    QString m_oldServer, m_oldUsername, m_oldPassword;
    ProfileList *m_list = nullptr;
    QLineEdit *m_server;
    QLineEdit *m_username;
    QLineEdit *m_password;
    QPushButton *m_save;
    QPushButton *m_cancel;
    QWidget *m_warning;
};

} // namespace tarnel
