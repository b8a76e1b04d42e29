/*
 * Shows the saved profiles in a modal table dialog and a second dialog that adds or edits one
 * profile. `setLoginForm` creates the `ProfileList`, which does all reading and writing, and
 * `reloadTable` rebuilds every row from it, placing cell widgets in the password, default and
 * action columns. Cells report back through their delegate interfaces, using a row number stored
 * as a property on each cell. Choosing a row fills the login form. Closing the dialog by any route
 * refreshes the form's pop-up.
 */
#include "ui/shell/QVKLoginProfileViewController.h"

#include "foundation/Localization.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/common/TableKit.h"
#include "ui/common/Theme.h"
#include "ui/shell/LoginForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace tarnel {

namespace {

QString profileText(const char *key) { return localizedString(QString::fromLatin1(key)); }

// One column per `ProfileList::Column` value, the action column included.
constexpr int kColumnCount = 6;
// A dynamic property on each cell widget holds its row, so delegate callbacks that pass only the
// cell can find the row again.
const char *const kRowProperty = "profileRow";

} // namespace

QVKLoginProfileViewController::QVKLoginProfileViewController(QWidget *parent)
    : QDialog(parent), m_table(new QTableWidget(0, kColumnCount)), m_add(new QPushButton), m_choose(new QPushButton)
{
    setObjectName(QStringLiteral("QVKLoginProfileViewController"));
    setWindowTitle(profileText("com.corvanta.login.button.title.profile"));
    resize(820, 380);

    // The row delegate draws the rows; the other settings make the table select one whole row at a
    // time and never edit it in place.
    m_table->setItemDelegate(new QVKTableRowView(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(false);
    m_table->setTabKeyNavigation(false);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Column 0 (profile) takes the spare width and the last column stretches to the edge.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    QStringList titles;
    for (const QString &key : ProfileList::columnTitleKeys())
        titles.append(localizedString(key));
    // The action column has no title key, so an empty header label pads the list to six.
    titles.append(QString());
    m_table->setHorizontalHeaderLabels(titles);
    m_table->setAccessibleName(profileText("com.corvanta.login.button.title.profile"));

    m_add->setText(profileText("com.corvanta.tarnel.profile.addProfile"));
    m_add->setIcon(Theme::themed(QStringLiteral("list-add")));
    m_choose->setText(profileText("com.corvanta.tarnel.profile.choose"));
    m_choose->setDefault(true);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_add);
    buttons->addStretch(1);
    buttons->addWidget(m_choose);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_table);
    layout->addLayout(buttons);

    // A double click chooses the current selection; `cellDoubleClicked` has already selected the
    // clicked row.
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this] { userDidChooseProfile(); });
    connect(m_choose, &QPushButton::clicked, this, &QVKLoginProfileViewController::dismissProfileViewController);
    connect(m_add, &QPushButton::clicked, this, &QVKLoginProfileViewController::addProfileButtonDidTap);
}

QVKLoginProfileViewController::~QVKLoginProfileViewController() = default;

void QVKLoginProfileViewController::setLoginForm(LoginForm *form)
{
    m_form = form;
    // Without a login form the list needs its own manager. The manager is kept in `m_ownManager`
    // because `ProfileList` holds only a reference. Until this is called, `m_list` is null, the
    // table has no rows and every handler returns early.
    QVProfileManager *manager = nullptr;
    if (form) {
        manager = &form->profileManager();
    } else {
        m_ownManager = std::make_unique<QVProfileManager>();
        manager = m_ownManager.get();
    }
    m_list = std::make_unique<ProfileList>(*manager, form);
    m_list->reload();
    reloadTable();
}

void QVKLoginProfileViewController::reloadTable()
{
    // The current row is remembered because `clearContents` deletes every item and cell widget.
    const int selected = m_table->currentRow();
    m_table->clearContents();
    const int rows = m_list ? m_list->dataSource().numberOfRows() : 0;
    m_table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        for (auto column : {ProfileList::Column::Profile, ProfileList::Column::Server, ProfileList::Column::Username}) {
            const QString value = m_list->text(row, column);
            // A null text creates no item, so the cell stays empty.
            if (!value.isNull())
                m_table->setItem(row, int(column), new QTableWidgetItem(value));
        }
        auto *password = new QVSecureTableCellView;
        password->secureTextField()->setText(m_list->text(row, ProfileList::Column::Password));
        m_table->setCellWidget(row, int(ProfileList::Column::Password), password);

        auto *defaultCell = new QVCheckBoxTableCellView;
        defaultCell->setProperty(kRowProperty, row);
        // The check is set before the delegate, so this programmatic toggle is reported to no one.
        defaultCell->checkBox()->setChecked(m_list->isDefault(row));
        defaultCell->setDelegate(this);
        m_table->setCellWidget(row, int(ProfileList::Column::DefaultUser), defaultCell);

        auto *actions = new QVEditAndDeleteTableCellView;
        actions->setProperty(kRowProperty, row);
        actions->setDelegate(this);
        m_table->setCellWidget(row, int(ProfileList::Column::Action), actions);
    }
    m_table->resizeColumnsToContents();
    // Column 0's stretch mode is set again after the columns are fitted to their contents.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // The old selection is restored only if that row still exists, for example not after the last
    // row was deleted.
    if (selected >= 0 && selected < rows)
        m_table->selectRow(selected);
}

int QVKLoginProfileViewController::rowOf(QWidget *cell) const
{
    const QVariant row = cell ? cell->property(kRowProperty) : QVariant();
    // -1 means the widget carries no row and callers ignore it.
    return row.isValid() ? row.toInt() : -1;
}

void QVKLoginProfileViewController::dismissProfileViewController()
{
    // With nothing selected, the choose button just closes the dialog.
    if (m_table->selectionModel()->selectedRows().isEmpty())
        accept();
    else
        chooseSelectedProfile();
}

void QVKLoginProfileViewController::userDidChooseProfile() { chooseSelectedProfile(); }

void QVKLoginProfileViewController::chooseSelectedProfile()
{
    const auto rows = m_table->selectionModel()->selectedRows();
    // Single selection means the first selected row is the only one.
    if (m_list && !rows.isEmpty())
        m_list->choose(rows.first().row());
    accept();
}

void QVKLoginProfileViewController::checkBoxTableCellViewDidChangeState(QVCheckBoxTableCellView *cell, bool on)
{
    const int row = rowOf(cell);
    if (!m_list || row < 0)
        return;
    m_list->setDefault(row, on);
    // The whole table is rebuilt so every row's mark shows the single stored default again.
    reloadTable();
}

void QVKLoginProfileViewController::addProfileButtonDidTap() { openEditorFor(std::nullopt); }

void QVKLoginProfileViewController::editAndDeleteTableCellViewDidTapEdit(QVEditAndDeleteTableCellView *cell)
{
    const int row = rowOf(cell);
    if (row >= 0)
        openEditorFor(row);
}

void QVKLoginProfileViewController::openEditorFor(std::optional<int> row)
{
    if (!m_list)
        return;
    // The registry may fail to create the editor; no editor means nothing opens.
    auto *editor = ScreenRegistry::shared().instantiate<QVKEditProfileViewController>(
        QStringLiteral("Main"), QStringLiteral("QVKEditProfileViewController"), this);
    if (!editor)
        return;
    if (row) {
        const auto values = m_list->editValues(*row);
        // The row no longer resolves to a profile, so the unopened editor is deleted here because
        // `WA_DeleteOnClose` is not yet set.
        if (!values) {
            delete editor;
            return;
        }
        // Without a row, the editor opens empty and its old server stays null, which
        // `saveEditedProfile` treats as adding.
        editor->setOldValues(values->server, values->username, values->password);
    }
    editor->setProfileList(m_list.get());
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor->setWindowModality(Qt::WindowModal);
    // The table is rebuilt only after a successful save, not on cancel.
    connect(editor, &QVKEditProfileViewController::saved, this, &QVKLoginProfileViewController::reloadTable);
    m_editor = editor;
    editor->open();
}

void QVKLoginProfileViewController::editAndDeleteTableCellViewDidTapDelete(QVEditAndDeleteTableCellView *cell)
{
    const int row = rowOf(cell);
    if (!m_list || row < 0)
        return;
    auto *box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                profileText("com.corvanta.tarnel.phonebook.deleteProfile.warning"),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton *remove =
        box->addButton(profileText("com.corvanta.tarnel.phonebook.deleteContact.delete"), QMessageBox::DestructiveRole);
    QPushButton *cancel =
        box->addButton(profileText("com.corvanta.tarnel.phonebook.deleteContact.cancel"), QMessageBox::RejectRole);
    // Cancel is both the default and the escape button, so neither Enter nor Escape deletes.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_alert = box;
    connect(box, &QMessageBox::finished, this, [this, box, remove, row] {
        // The deletion runs only when the destructive button was clicked; it uses the row captured
        // when the box opened.
        if (box->clickedButton() == remove && m_list) {
            m_list->removeProfile(row);
            reloadTable();
        }
    });
    box->open();
}

// Accept, reject and closing the window all pass through `done`, so the form is updated on every
// exit.
void QVKLoginProfileViewController::done(int result)
{
    // The login screen's pop-up catches up with whatever changed here.
    if (m_form)
        m_form->updateProfileOption();
    // The dialog closes only after the login form's pop-up has been refreshed.
    QDialog::done(result);
}

QVKEditProfileViewController::QVKEditProfileViewController(QWidget *parent)
    : QDialog(parent), m_server(new QLineEdit), m_username(new QLineEdit), m_password(new QLineEdit),
      m_save(new QPushButton), m_cancel(new QPushButton), m_warning(new QWidget)
{
    setObjectName(QStringLiteral("QVKEditProfileViewController"));
    setWindowTitle(profileText("com.corvanta.tarnel.profile.addProfile"));
    m_password->setEchoMode(QLineEdit::Password);
    m_save->setText(profileText("com.corvanta.button.title.save"));
    m_save->setDefault(true);
    m_cancel->setText(profileText("com.corvanta.button.title.cancel"));

    auto *warningLayout = new QHBoxLayout(m_warning);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    auto *warningIcon = new QLabel;
    warningIcon->setTextFormat(Qt::PlainText);
    warningIcon->setPixmap(
        Theme::themed(QStringLiteral("dialog-warning"), style()->standardIcon(QStyle::SP_MessageBoxWarning))
            .pixmap(QSize(16, 16)));
    warningLayout->addWidget(warningIcon);
    warningLayout->addWidget(new QLabel(profileText("com.corvanta.tarnel.profile.warning.empty")), 1);
    // The warning row stays hidden until a save is tried with an empty field.
    m_warning->hide();

    auto *form = new QFormLayout;
    const auto addRow = [form](const QString &label, QWidget *field) {
        auto *l = new QLabel(label);
        l->setTextFormat(Qt::PlainText);
        // Each label is the buddy of its field, so its mnemonic moves focus to that field.
        l->setBuddy(field);
        form->addRow(l, field);
    };
    addRow(profileText("com.corvanta.tarnel.login.server"), m_server);
    addRow(profileText("com.corvanta.tarnel.login.extension"), m_username);
    addRow(profileText("com.corvanta.tarnel.login.password"), m_password);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_warning);
    layout->addLayout(buttons);
    setMinimumWidth(380);

    connect(m_save, &QPushButton::clicked, this, &QVKEditProfileViewController::saveProfile);
    connect(m_cancel, &QPushButton::clicked, this, &QVKEditProfileViewController::cancelButtonDidTap);
}

void QVKEditProfileViewController::setOldValues(const QString &server, const QString &username, const QString &password)
{
    // The old server and username tell the save which profile to replace.
    m_oldServer = server;
    m_oldUsername = username;
    m_oldPassword = password;
    m_server->setText(server);
    m_username->setText(username);
    m_password->setText(password);
}

void QVKEditProfileViewController::saveProfile()
{
    // All three fields are required; a missing one shows the warning and keeps the editor open.
    if (m_server->text().isEmpty() || m_username->text().isEmpty() || m_password->text().isEmpty()) {
        m_warning->show();
        return;
    }
    m_warning->hide();
    // Without a list the editor still closes, but it saves nothing and does not emit `saved`.
    if (m_list) {
        m_list->saveEditedProfile(m_oldServer, m_oldUsername, m_server->text(), m_username->text(), m_password->text());
        emit saved();
    }
    accept();
}

} // namespace tarnel
