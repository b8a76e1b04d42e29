// The saved-profile list: sections by server, choosing into the login form, the default mark, and adding,
// editing and deleting profiles through the list's window and its editor.
#include "account/QVProfileManager.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"
#include "ui/shell/LoginForm.h"
#include "ui/shell/QVKLoginProfileViewController.h"
#include "ui/shell/QVKUserProfileDataSource.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

class ProfileListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        manager.saveProfile("b.example", "300", "", true);
        manager.saveProfile("a.example", "200", "pw200", true);
        manager.saveProfile("a.example", "100", "pw100", true);
        // The login form reads the saved profiles now, so its pop-up already lists the three
        // before any list opens.
        form.load();
    }
    void TearDown() override
    {
        // The list window goes while the form it points at still exists. Queued events then run
        // before the next test starts.
        list.reset();
        test::drainEvents();
    }
    // Builds a new list window on each call, tied to this fixture's form. The returned reference
    // is valid until `list` is reset.
    QVKLoginProfileViewController &openList()
    {
        list = std::make_unique<QVKLoginProfileViewController>();
        list->setLoginForm(&form);
        list->show();
        return *list;
    }
    QString cell(int row, ProfileList::Column column) const
    {
        const QTableWidgetItem *item = list->tableView()->item(row, int(column));
        // Columns drawn by a cell widget have no item, so a null string comes back for them.
        return item ? item->text() : QString();
    }
    template<typename T> T *cellView(int row, ProfileList::Column column) const
    {
        // Gives null when the cell has no widget or one of another type. Callers dereference the
        // result directly, so the column must match the view type.
        return qobject_cast<T *>(list->tableView()->cellWidget(row, int(column)));
    }
    QList<bool> defaultMarks() const
    {
        // One entry per table row, in row order, taken from each row's default check box.
        QList<bool> marks;
        for (int row = 0; row < list->tableView()->rowCount(); ++row)
            marks.append(
                cellView<QVCheckBoxTableCellView>(row, ProfileList::Column::DefaultUser)->checkBox()->isChecked());
        return marks;
    }
    // Fills the open editor and presses its save button.
    void saveInEditor(const QString &server, const QString &user, const QString &password)
    {
        QVKEditProfileViewController *editor = list->openEditor();
        // A fatal assertion here leaves only this helper; the calling test goes on.
        ASSERT_NE(editor, nullptr);
        editor->serverTextField()->setText(server);
        editor->usernameTextField()->setText(user);
        editor->passwordTextField()->setText(password);
        editor->saveButton()->click();
    }

    QVProfileManager manager;
    LoginForm form;
    std::unique_ptr<QVKLoginProfileViewController> list;
};

TEST_F(ProfileListTest, SectionsByServerFlattenIntoRows)
{
    QVKUserProfileDataSource source(manager);
    // Before `reloadProfiles` the source holds nothing, so row 0 has no path.
    EXPECT_EQ(source.numberOfRows(), 0);
    EXPECT_FALSE(source.indexPath(0));
    source.reloadProfiles();
    EXPECT_EQ(source.sortedServers(), (QStringList{"a.example", "b.example"}));
    // Section 0 ("a.example") starts at row 0 and section 1 starts at row 2, because "a.example"
    // holds two profiles.
    EXPECT_EQ(source.sectionFirstItemIndexes(), (QList<int>{0, 2}));
    EXPECT_EQ(source.sumOfProfiles(), 3);
    struct Case {
        int row;
        std::optional<ProfileIndexPath> path;
        const char *title;
    };
    // A row maps to the last section starting at or before it. Row 2 gives section 1, index 2 - 2
    // = 0. Rows past the end (3) or below 0 (-1) give no path.
    const Case cases[] = {
        {0, ProfileIndexPath{0, 0}, "100@a.example"},
        {1, ProfileIndexPath{0, 1}, "200@a.example"},
        {2, ProfileIndexPath{1, 0}, "300@b.example"},
        {3, std::nullopt, nullptr},
        {-1, std::nullopt, nullptr},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(source.indexPath(c.row), c.path) << c.row;
        if (c.path) {
            EXPECT_EQ(source.profileTitle(c.path->section, c.path->index), c.title);
        }
    }
    EXPECT_EQ(source.password(0, 1), "pw200");
    // The profile on "b.example" was saved with an empty password, and the source reports it as
    // null.
    EXPECT_TRUE(source.password(1, 0).isNull());
    // A row outside the table gives a null server.
    EXPECT_TRUE(source.server(5).isNull());
}

TEST_F(ProfileListTest, TheTableShowsServersOnEveryRowAndNeverAPassword)
{
    QVKLoginProfileViewController &l = openList();
    ASSERT_EQ(l.tableView()->rowCount(), 3);
    EXPECT_EQ(cell(1, ProfileList::Column::Profile), "200@a.example");
    EXPECT_EQ(cell(1, ProfileList::Column::Server), "a.example");
    EXPECT_EQ(cell(1, ProfileList::Column::Username), "200");
    // Every password cell shows the same placeholder text when a password exists, never the stored
    // one. Row 2 has none and shows nothing.
    EXPECT_EQ(cellView<QVSecureTableCellView>(1, ProfileList::Column::Password)->secureTextField()->text(),
              "fakePassword");
    EXPECT_TRUE(cellView<QVSecureTableCellView>(2, ProfileList::Column::Password)->secureTextField()->text().isEmpty());
    // Header column 1 is the server column and carries its localized title.
    EXPECT_EQ(l.tableView()->horizontalHeaderItem(1)->text(),
              localizedString("com.corvanta.tarnel.profile.tableColumnName.server"));
}

// The masked password is drawn whole: its dots fit the field, and the field fits its row.
TEST_F(ProfileListTest, TheMaskedPasswordIsNotClipped)
{
    QVKLoginProfileViewController &l = openList();
    // Queued layout events run first, so the widths and heights read below are the laid-out ones.
    test::drainEvents();
    QLineEdit *field = cellView<QVSecureTableCellView>(1, ProfileList::Column::Password)->secureTextField();
    const QString dots = field->displayText();
    ASSERT_EQ(dots.size(), QStringLiteral("fakePassword").size());
    const QMargins margins = field->textMargins();
    // Inside its text margins a line edit keeps 2 pixels free on each side.
    const int room = field->contentsRect().width() - margins.left() - margins.right() - 2 * 2;
    // The width of the dots as drawn in the field's own font must fit the room left inside the
    // field. The streamed widths help when this fails.
    EXPECT_GE(room, QFontMetrics(field->font()).horizontalAdvance(dots))
        << "field " << field->width() << " wide, column "
        << l.tableView()->columnWidth(int(ProfileList::Column::Password));
    const int rowHeight = l.tableView()->rowHeight(1);
    EXPECT_GE(field->height(), field->minimumSizeHint().height());
    // The field's bottom edge, mapped into the viewport, must not pass the bottom of row 1.
    EXPECT_LE(field->mapTo(l.tableView()->viewport(), QPoint(0, field->height())).y(),
              l.tableView()->rowViewportPosition(1) + rowHeight);
}

TEST_F(ProfileListTest, ChoosingFillsTheLoginFormAndSelectsItsProfile)
{
    QVKLoginProfileViewController &l = openList();
    // Cleared on purpose, so the later check shows that choosing leaves this box alone.
    form.setSaveProfile(false);
    l.tableView()->selectRow(1);
    l.chooseButton()->click();
    EXPECT_EQ(form.server(), "a.example");
    EXPECT_EQ(form.extension(), "200");
    EXPECT_EQ(form.password(), "pw200");
    // Row 1 in the list is index 2 in the form, so the two counts differ.
    EXPECT_EQ(form.selectedIndex(), 2);
    // Selecting does not apply the profile: the check boxes stay as they were.
    EXPECT_FALSE(form.saveProfile());
    EXPECT_FALSE(l.isVisible());
}

TEST_F(ProfileListTest, ChoosingWithNothingSelectedOnlyCloses)
{
    QVKLoginProfileViewController &l = openList();
    form.fillFields("x", "y", "z");
    // With no row selected, the button only hides the list; the form keeps "x".
    l.chooseButton()->click();
    EXPECT_FALSE(l.isVisible());
    EXPECT_EQ(form.server(), "x");
}

TEST_F(ProfileListTest, AtMostOneProfileIsTheDefault)
{
    QVKLoginProfileViewController &l = openList();
    EXPECT_EQ(defaultMarks(), (QList<bool>{false, false, false}));
    // Each click makes that row's profile the manager's default and clears the mark on every other
    // row.
    cellView<QVCheckBoxTableCellView>(2, ProfileList::Column::DefaultUser)->checkBox()->click();
    EXPECT_EQ(manager.defaultProfile(), "300@b.example");
    EXPECT_EQ(defaultMarks(), (QList<bool>{false, false, true}));
    cellView<QVCheckBoxTableCellView>(0, ProfileList::Column::DefaultUser)->checkBox()->click();
    EXPECT_EQ(manager.defaultProfile(), "100@a.example");
    EXPECT_EQ(defaultMarks(), (QList<bool>{true, false, false}));
    // Clicking the marked row again leaves no default at all.
    cellView<QVCheckBoxTableCellView>(0, ProfileList::Column::DefaultUser)->checkBox()->click();
    EXPECT_TRUE(manager.defaultProfile().isNull());
    EXPECT_EQ(defaultMarks(), (QList<bool>{false, false, false}));
    (void)l;
}

TEST_F(ProfileListTest, AddingAProfileThroughTheEditor)
{
    QVKLoginProfileViewController &l = openList();
    l.addProfileButton()->click();
    QVKEditProfileViewController *editor = l.openEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->windowTitle(), localizedString("com.corvanta.tarnel.profile.addProfile"));
    EXPECT_TRUE(editor->serverTextField()->text().isEmpty());

    // An empty field shows the warning and saves nothing.
    editor->serverTextField()->setText("c.example");
    editor->usernameTextField()->setText("400");
    // The password field is still empty, so saving is refused: the editor stays open and nothing
    // is stored.
    editor->saveButton()->click();
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->warningMessageView()->isVisibleTo(editor));
    EXPECT_FALSE(manager.savedProfiles().contains("c.example"));

    // Fills all three fields, this time with a password, so the save goes through.
    saveInEditor("c.example", "400", "pw400");
    EXPECT_EQ(manager.password("c.example", "400"), "pw400");
    EXPECT_TRUE(manager.savedProfiles().value("c.example").contains("400"));
    // Saving also stores a flag under the profile's hashed-password key in `SecureSuite`.
    EXPECT_TRUE(SecureSuite().boolValue(manager.hashedPasswordKey("c.example", "400")));
    EXPECT_EQ(l.tableView()->rowCount(), 4);
    // The login form's pop-up follows at once.
    EXPECT_TRUE(form.allProfileTitles().contains("400@c.example"));
}

TEST_F(ProfileListTest, EditingAProfileToAnotherServerReplacesIt)
{
    QVKLoginProfileViewController &l = openList();
    cellView<QVEditAndDeleteTableCellView>(2, ProfileList::Column::Action)->editButton()->click();
    QVKEditProfileViewController *editor = l.openEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->serverTextField()->text(), "b.example");
    EXPECT_EQ(editor->usernameTextField()->text(), "300");
    EXPECT_EQ(editor->windowTitle(), localizedString("com.corvanta.tarnel.profile.addProfile"));

    saveInEditor("d.example", "300", "new");
    // The old server had no other profile: its whole entry is gone.
    EXPECT_FALSE(manager.savedProfiles().contains("b.example"));
    EXPECT_EQ(manager.password("d.example", "300"), "new");
    // "d.example" sorts after "a.example", so the edited profile stays last in the form and stays
    // on row 2 in the table.
    EXPECT_EQ(form.allProfileTitles(), (QStringList{"100@a.example", "200@a.example", "300@d.example"}));
    EXPECT_EQ(cell(2, ProfileList::Column::Server), "d.example");
}

TEST_F(ProfileListTest, DeletingAsksFirstAndRemovesOnlyThatProfile)
{
    QVKLoginProfileViewController &l = openList();
    cellView<QVEditAndDeleteTableCellView>(0, ProfileList::Column::Action)->deleteButton()->click();
    QMessageBox *alert = l.openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), localizedString("com.corvanta.tarnel.phonebook.deleteProfile.warning"));
    // Cancel changes nothing.
    for (QAbstractButton *b : alert->buttons())
        if (b->text() == localizedString("com.corvanta.tarnel.phonebook.deleteContact.cancel"))
            b->click();
    // The alert's button is handled through the event loop, so events are run before the table is
    // counted.
    test::drainEvents();
    EXPECT_EQ(l.tableView()->rowCount(), 3);

    cellView<QVEditAndDeleteTableCellView>(0, ProfileList::Column::Action)->deleteButton()->click();
    alert = l.openAlert();
    ASSERT_NE(alert, nullptr);
    for (QAbstractButton *b : alert->buttons())
        if (b->text() == localizedString("com.corvanta.tarnel.phonebook.deleteContact.delete"))
            b->click();
    test::drainEvents();
    EXPECT_EQ(l.tableView()->rowCount(), 2);
    // Only "200" is left under "a.example".
    EXPECT_EQ(manager.savedProfiles().value("a.example").keys(), QStringList{"200"});

    // The last profile of a server takes its section with it.
    cellView<QVEditAndDeleteTableCellView>(1, ProfileList::Column::Action)->deleteButton()->click();
    for (QAbstractButton *b : l.openAlert()->buttons())
        if (b->text() == localizedString("com.corvanta.tarnel.phonebook.deleteContact.delete"))
            b->click();
    test::drainEvents();
    EXPECT_FALSE(manager.savedProfiles().contains("b.example"));
    // The list's own source drops the emptied server from its sections.
    EXPECT_EQ(l.list()->dataSource().sortedServers(), QStringList{"a.example"});

    // Closing the list brings the login form's pop-up up to date.
    l.chooseButton()->click();
    EXPECT_EQ(form.allProfileTitles(), QStringList{"200@a.example"});
}

} // namespace

namespace {

// The widgets Tab reaches from `start`, in order, once round the window.
QList<QWidget *> tabChain(QWidget *start)
{
    QList<QWidget *> chain;
    // Follows the focus chain from the widget after `start` until it comes back round to `start`
    // or the chain ends.
    for (QWidget *w = start->nextInFocusChain(); w && w != start; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(start->window()) && w->isEnabled())
            chain.append(w);
    return chain;
}

TEST_F(ProfileListTest, EveryControlOfTheListIsReachedByTab)
{
    QVKLoginProfileViewController &l = openList();
    // The chain starts at the table, so the table itself is not in it; only the controls after it
    // are checked.
    const QList<QWidget *> chain = tabChain(l.tableView());
    for (int row = 0; row < l.tableView()->rowCount(); ++row) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(
            chain.contains(cellView<QVCheckBoxTableCellView>(row, ProfileList::Column::DefaultUser)->checkBox()));
        EXPECT_TRUE(
            chain.contains(cellView<QVEditAndDeleteTableCellView>(row, ProfileList::Column::Action)->editButton()));
        EXPECT_TRUE(
            chain.contains(cellView<QVEditAndDeleteTableCellView>(row, ProfileList::Column::Action)->deleteButton()));
    }
    // Besides the per-row controls, the window's two buttons must be reachable too.
    EXPECT_TRUE(chain.contains(l.addProfileButton()));
    EXPECT_TRUE(chain.contains(l.chooseButton()));
}

} // namespace
