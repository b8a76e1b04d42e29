// The chat contact picker (own record never listed, "added" rows, the sixteen-field search, chips and the
// count) and the forward target picker (sections, its own search rule, what a double click does), over
// phonebook records and a real store.
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "helpers/StoredElsewhere.h"
#include "support/TestKit.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"

#include <QCoreApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

QVXPhonebookRecordPtr pickerRecord(const QString &id, const QString &first, const QString &last)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(first);
    r->setLastName(last);
    r->setImUser(id);
    return r;
}

QStringList pickerNames(const QList<QVXPhonebookRecordPtr> &records)
{
    QStringList out;
    for (const auto &r : records)
        out << r->imUser();
    return out;
}

} // namespace

TEST(ChatContactPicker, TheOwnRecordIsNeverListedAndExcludedOnesShowAddedAndCannotBePicked)
{
    ChatContactPicker picker;
    ChatContactPickerModel model(&picker);
    auto own = pickerRecord("1001", "Me", "Self");
    auto bea = pickerRecord("2002", "Bea", "Lee");
    auto cai = pickerRecord("2003", "Cai", "Lee");
    // An equal copy of the own record is someone else: records are told apart by identity.
    auto ownTwin = pickerRecord("1001", "Me", "Self");
    picker.configure({bea, own, cai, ownTwin}, {cai}, own);
    EXPECT_EQ(pickerNames(picker.currentRecords()), QStringList({"2002", "2003", "1001"}));

    // Found by a search too, still without the own record.
    picker.setSearchText(QStringLiteral("e"));
    EXPECT_FALSE(picker.currentRecords().contains(own));
    picker.setSearchText(QString());

    EXPECT_FALSE(model.index(0).data(ChatContactPickerModel::AddedRole).toBool());
    EXPECT_TRUE(model.index(1).data(ChatContactPickerModel::AddedRole).toBool());
    EXPECT_FALSE(model.flags(model.index(1)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model.flags(model.index(0)) & Qt::ItemIsSelectable);

    QSignalSpy chosen(&picker, &ChatContactPicker::didSelect);
    QSignalSpy closed(&picker, &ChatContactPicker::dismissRequested);
    picker.chooseRow(1); // the excluded one: nothing
    EXPECT_EQ(chosen.size(), 0);
    EXPECT_EQ(closed.size(), 0);
    picker.chooseRow(0);
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].value<QList<QVXPhonebookRecordPtr>>(), QList<QVXPhonebookRecordPtr>({bea}));
    EXPECT_EQ(closed.size(), 1);

    // Without phonebook permission nothing is offered, and a search finds nothing.
    ChatContactPicker denied;
    denied.setSources({[] { return false; }, {}});
    denied.configure({bea, cai}, {}, own);
    denied.setSearchText(QStringLiteral("Bea"));
    EXPECT_TRUE(denied.currentRecords().isEmpty());
}

TEST(ChatContactPicker, TheSearchLooksInSixteenFieldsIgnoringCaseAndAccents)
{
    auto accented = pickerRecord("2001", QStringLiteral("Élodie"), QStringLiteral("Brontë"));
    auto plain = pickerRecord("2002", QStringLiteral("Zoe"), QStringLiteral("Adams"));
    auto other = pickerRecord("2003", QStringLiteral("Yann"), QStringLiteral("Young"));
    // One value per field, each found only through that field.
    const std::vector<std::pair<void (QVXPhonebookRecord::*)(const QString &), QString>> fields = {
        {&QVXPhonebookRecord::setFirstNamePronunciation, QStringLiteral("fnpron")},
        {&QVXPhonebookRecord::setLastNamePronunciation, QStringLiteral("lnpron")},
        {&QVXPhonebookRecord::setOtherName, QStringLiteral("nickalias")},
        {&QVXPhonebookRecord::setCompany, QStringLiteral("Société Générale")},
        {&QVXPhonebookRecord::setDepartment, QStringLiteral("Logistics")},
        {&QVXPhonebookRecord::setJobTitle, QStringLiteral("Engineer")},
        {&QVXPhonebookRecord::setNameTitle, QStringLiteral("Dr.")},
        {&QVXPhonebookRecord::setPhoneNum, QStringLiteral("5551234")},
        {&QVXPhonebookRecord::setMobileNumber, QStringLiteral("0611223344")},
        {&QVXPhonebookRecord::setSmsNumber, QStringLiteral("0799887766")},
        {&QVXPhonebookRecord::setFax, QStringLiteral("4445556")},
        {&QVXPhonebookRecord::setEmail, QStringLiteral("Zoe.Adams@Example.com")},
        {&QVXPhonebookRecord::setLoc, QStringLiteral("Düsseldorf")},
        {&QVXPhonebookRecord::setOtherNumber, QStringLiteral("8887776")},
    };
    for (const auto &[setter, value] : fields)
        (plain.get()->*setter)(value);
    ChatContactPicker picker;
    picker.configure({accented, plain, other}, {}, nullptr);

    struct Case {
        QString keyword;
        QStringList found;
    };
    const Case cases[] = {
        {QStringLiteral("elodie"), {"2001"}},      // first name, accent ignored
        {QStringLiteral("ÉLO"), {"2001"}},         // and case
        {QStringLiteral("ronte"), {"2001"}},       // last name, inside the word
        {QStringLiteral("fnpron"), {"2002"}},      // first name pronunciation
        {QStringLiteral("LNPRON"), {"2002"}},      // last name pronunciation
        {QStringLiteral("alias"), {"2002"}},       // other name
        {QStringLiteral("societe"), {"2002"}},     // company
        {QStringLiteral("gistic"), {"2002"}},      // department
        {QStringLiteral("engineer"), {"2002"}},    // job title
        {QStringLiteral("dr."), {"2002"}},         // name title
        {QStringLiteral("51234"), {"2002"}},       // phone
        {QStringLiteral("1122"), {"2002"}},        // mobile
        {QStringLiteral("99887"), {"2002"}},       // SMS number
        {QStringLiteral("4445556"), {"2002"}},     // fax
        {QStringLiteral("example.com"), {"2002"}}, // e-mail
        {QStringLiteral("dusseldorf"), {"2002"}},  // location
        {QStringLiteral("8887776"), {"2002"}},     // other number
        {QStringLiteral("y"), {"2003"}},           // "Yann Young" only: no field of the others has a y
        {QStringLiteral("nobody"), {}},
        // The chat user id is not one of the sixteen fields.
        {QStringLiteral("2003"), {}},
    };
    for (const Case &c : cases) {
        picker.setSearchText(c.keyword);
        EXPECT_TRUE(picker.isSearching());
        EXPECT_EQ(pickerNames(picker.currentRecords()), c.found) << c.keyword.toStdString();
    }
    picker.setSearchText(QString());
    EXPECT_FALSE(picker.isSearching());
    EXPECT_EQ(pickerNames(picker.currentRecords()), QStringList({"2001", "2002", "2003"}));
}

// Over a large phonebook the picker lists everything at once and prepares its search over the next turns of
// the event loop; a search typed at any point of that finds what it finds once everything is prepared.
TEST(ChatContactPicker, OpensAtOnceAndPreparesItsSearchOnLaterTurns)
{
    const int count = 6007;
    // Several turns' worth.
    static_assert(6007 > 3 * ChatContactPicker::kFillSliceRecords);
    QList<QVXPhonebookRecordPtr> records;
    for (int i = 0; i < count; ++i) {
        auto r = pickerRecord(QString::number(100000 + i), QStringLiteral("Given%1").arg(i, 5, 10, QLatin1Char('0')),
                              i % 1000 == 999 ? QStringLiteral("Öberg") : QStringLiteral("Family"));
        records.append(r);
    }
    struct Case {
        QString keyword;
        QStringList found;
    };
    // The last records are prepared last: a search before their slice must still find them.
    const Case cases[] = {
        {QStringLiteral("given06006"), {"106006"}},
        {QStringLiteral("oberg"), {"100999", "101999", "102999", "103999", "104999", "105999"}},
        {QStringLiteral("given0000"),
         {"100000", "100001", "100002", "100003", "100004", "100005", "100006", "100007", "100008", "100009"}},
        {QStringLiteral("nobody"), {}},
    };
    // When the search is typed: right after opening, after one turn, after the preparation.
    for (const int turns : {0, 1, -1}) {
        SCOPED_TRACE(turns);
        ChatContactPicker picker;
        ChatContactPickerModel model(&picker);
        picker.configure(records, {}, nullptr);
        EXPECT_FALSE(picker.isFilled());
        EXPECT_EQ(model.rowCount(), count);
        EXPECT_EQ(model.index(count - 1).data(ChatContactPickerModel::ImUserRole).toString(),
                  QString::number(100000 + count - 1));
        if (turns == 1)
            QCoreApplication::processEvents();
        if (turns < 0) {
            ASSERT_EVENTUALLY(picker.isFilled(), true);
        }
        for (const Case &c : cases) {
            picker.setSearchText(c.keyword);
            EXPECT_TRUE(picker.isFilled());
            EXPECT_EQ(pickerNames(picker.currentRecords()), c.found) << c.keyword.toStdString();
        }
        picker.setSearchText(QString());
        EXPECT_EQ(model.rowCount(), count);
    }
}

TEST(ChatContactPicker, TickedContactsBecomeChipsInOrderWithTheCountAndTheStripHeight)
{
    QVKIMContactSelectionViewController sheet;
    ChatContactPicker &picker = sheet.picker();
    auto a = pickerRecord("2001", "Ann", "A");
    auto b = pickerRecord("2002", "Bob", "B");
    auto c = pickerRecord("2003", "Cy", "C");
    auto d = pickerRecord("2004", "Di", "D");
    sheet.configure({a, b, c, d}, {}, nullptr);

    // Single mode: the top bar, no selected area; a click ticks nothing.
    EXPECT_FALSE(sheet.topBarBox()->isHidden());
    EXPECT_TRUE(sheet.selectedContactBox()->isHidden());
    picker.clickRow(0);
    EXPECT_TRUE(picker.selectedContacts().isEmpty());

    sheet.setCanSelectMultipleContact(true);
    EXPECT_TRUE(sheet.topBarBox()->isHidden());
    EXPECT_FALSE(sheet.selectedContactBox()->isHidden());
    EXPECT_EQ(sheet.selectedNumLabel()->text(), "Selected(0)");
    EXPECT_EQ(sheet.collectionView()->height(), 0);

    picker.clickRow(2);
    picker.clickRow(0);
    picker.setRowChecked(3, true); // the row's own check box
    EXPECT_EQ(sheet.selectedNumLabel()->text(), "Selected(3)");
    EXPECT_EQ(sheet.collectionView()->height(), 90);
    QAbstractItemModel *chips = sheet.collectionView()->model();
    ASSERT_EQ(chips->rowCount(), 3);
    EXPECT_EQ(chips->index(0, 0).data().toString(), "Cy C");
    EXPECT_EQ(chips->index(1, 0).data().toString(), "Ann A");
    EXPECT_EQ(chips->index(2, 0).data().toString(), "Di D");
    QAbstractItemModel *rows = sheet.tableView()->model();
    EXPECT_EQ(rows->index(2, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);

    // Removing a chip unticks its row.
    picker.removeChip(0);
    EXPECT_EQ(rows->index(2, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    EXPECT_EQ(sheet.selectedNumLabel()->text(), "Selected(2)");

    // The choice outlives a search and a new configure.
    picker.setSearchText(QStringLiteral("di"));
    EXPECT_EQ(rows->index(0, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    sheet.configure({a, b, c, d}, {}, nullptr);
    picker.setSearchText(QString());

    picker.clickRow(0);
    picker.setRowChecked(3, false);
    EXPECT_EQ(sheet.selectedNumLabel()->text(), "Selected(0)");
    EXPECT_EQ(sheet.collectionView()->height(), 0);
    EXPECT_EQ(chips->rowCount(), 0);

    // Done with nothing chosen hands over an empty list, then closes.
    QSignalSpy chosen(&sheet, &QVKIMContactSelectionViewController::didSelect);
    QSignalSpy closed(&sheet, &QVKIMContactSelectionViewController::closeRequested);
    int completions = 0;
    sheet.dismissCompletion = [&] { ++completions; };
    sheet.doneButton()->click();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_TRUE(chosen[0][0].value<QList<QVXPhonebookRecordPtr>>().isEmpty());
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(completions, 1);
    // Dismissing hands over nothing.
    sheet.dismissButton()->click();
    EXPECT_EQ(chosen.size(), 1);
    EXPECT_EQ(completions, 2);
}

TEST(ChatContactPicker, RowsFitTheSheetFromTheFirstPaintAtAnyWidth)
{
    // Shown the way the chat tab shows it: made without a size, then laid into a side sheet of the given width.
    for (const int width : {320, 560}) {
        QWidget host;
        host.resize(900, 600);
        host.show();
        auto *sheet = new QVKIMContactSelectionViewController;
        sheet->setCanSelectMultipleContact(true);
        sheet->configure({pickerRecord("2002", "Bea", "Leeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"),
                          pickerRecord("2003", "Cai", "Lee")},
                         {}, nullptr);
        QVKChatRoomPresentAnimator animator;
        animator.fixedWidth = width;
        // The chat tab fills it as it shows it: the rows arrive while the sheet is laid out.
        animator.present(sheet, &host);
        sheet->configure({pickerRecord("2004", "Dee", "Lee"), pickerRecord("2005", "Eve", "Lee")}, {}, nullptr);
        drainEvents();
        QListView *list = sheet->tableView();
        ASSERT_EQ(sheet->width(), width);
        const int viewport = list->viewport()->width();
        EXPECT_GT(viewport, width - 60) << width;
        for (int row = 0; row < 2; ++row) {
            const QRect rect = list->visualRect(list->model()->index(row, 0));
            EXPECT_EQ(rect.left(), 0) << width;
            EXPECT_EQ(rect.width(), viewport) << width << " row " << row;
        }
        EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << width;
        // The window narrowed below the sheet's width, and widened again: the rows follow the sheet, and
        // nothing is left to scroll sideways (the list's first measure was kept for every row).
        for (const int hostWidth : {width - 120, 900}) {
            host.resize(hostWidth, 600);
            drainEvents();
            EXPECT_EQ(list->visualRect(list->model()->index(0, 0)).width(), list->viewport()->width())
                << width << " in " << hostWidth;
            EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << width << " in " << hostWidth;
        }
    }
}

namespace {

class ForwardPickerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("forward.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        main = database->persistenceController()->mainContext();
    }
    void TearDown() override
    {
        database.reset();
        drainEvents();
    }
    QVConversationPtr conversationWith(const QString &userId, const QString &nickname, qint64 seconds)
    {
        auto contact = QVContact::contactWithUserId(userId, QString(), main, true);
        contact->setNickname(nickname);
        auto c = QVConversation::conversationWith(database->localContact().get(), contact.get(), main, true);
        c->setOverview(true);
        if (seconds > 0)
            QVMessage::newMessageWithUid(userId + "-m", QStringLiteral("hello"), nullptr, contact.get(), true,
                                         QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC), true, 1, QString(), c.get(),
                                         main, false);
        return c;
    }
    static QStringList shown(const ForwardTargetModel &model)
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row)
            out << model.index(row).data().toString();
        return out;
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    Context *main = nullptr;
};

} // namespace

TEST_F(ForwardPickerTest, SectionsShowOnlyWithEntriesAndTheSearchIsCaseBlindButAccentSensitive)
{
    auto renee = conversationWith(QStringLiteral("2002"), QStringLiteral("Renée"), 200);
    auto bo = conversationWith(QStringLiteral("2003"), QStringLiteral("Bo"), 100);
    database->persistenceController()->save();
    auto rene = pickerRecord("3003", "Rene", "Roe");
    auto ada = pickerRecord("3004", "Ada", "Ames");
    // A phonebook user already in a one-to-one conversation is not among the others.
    ForwardTargetPicker picker;
    ForwardTargetModel model(&picker);
    std::vector<QVConversationPtr> conversations = database->allConversationsWithoutLeftGroup();
    picker.setTargets(conversations, {rene, ada});
    EXPECT_EQ(shown(model),
              QStringList({"Recent Conversation", "Renée", "Bo", "Other records", "Rene Roe", "Ada Ames"}));
    EXPECT_EQ(model.index(2).data(ForwardTargetModel::PreviewRole).toString(), "hello");

    struct Case {
        QString keyword;
        QStringList rows;
    };
    const Case cases[] = {
        {QStringLiteral("RENE"), {"Other records", "Rene Roe"}},            // "Renée" is not "Rene"
        {QStringLiteral("renée"), {"Recent Conversation", "Renée"}},        // accents count
        {QStringLiteral("200"), {"Recent Conversation", "Renée", "Bo"}},    // the partner's user id
        {QStringLiteral("300"), {"Other records", "Rene Roe", "Ada Ames"}}, // the record's chat user id
        {QStringLiteral("zzz"), {}},
    };
    for (const Case &c : cases) {
        picker.setSearchText(c.keyword);
        EXPECT_EQ(shown(model), c.rows) << c.keyword.toStdString();
    }
    picker.setSearchText(QString());
    EXPECT_EQ(model.rowCount(), 6);

    // No conversations: the list starts with the other records.
    picker.setTargets({}, {ada});
    EXPECT_EQ(shown(model), QStringList({"Other records", "Ada Ames"}));
    picker.setTargets({bo}, {});
    EXPECT_EQ(shown(model), QStringList({"Recent Conversation", "Bo"}));
}

TEST_F(ForwardPickerTest, ADoubleClickForwardsOnlyToAConversationAndAlwaysCloses)
{
    auto quiet = conversationWith(QStringLiteral("2004"), QString(), 0);
    database->persistenceController()->save();
    ForwardTargetPicker picker;
    ForwardTargetModel model(&picker);
    picker.setTargets({quiet}, {pickerRecord("3003", "Rene", "Roe")});
    // A conversation without messages: no time, one blank as preview; no nickname: the user id.
    EXPECT_EQ(model.index(1).data().toString(), "2004");
    EXPECT_EQ(model.index(1).data(ForwardTargetModel::TimeRole).toString(), "");
    EXPECT_EQ(model.index(1).data(ForwardTargetModel::PreviewRole).toString(), " ");

    QSignalSpy conversation(&picker, &ForwardTargetPicker::conversationChosen);
    QSignalSpy record(&picker, &ForwardTargetPicker::recordChosen);
    QSignalSpy closed(&picker, &ForwardTargetPicker::dismissRequested);
    picker.chooseRow(0); // a section title
    EXPECT_EQ(closed.size(), 1);
    picker.chooseRow(3); // a record: the split view does not forward to it
    EXPECT_EQ(record.size(), 1);
    EXPECT_EQ(closed.size(), 2);
    EXPECT_EQ(conversation.size(), 0);
    picker.chooseRow(1);
    ASSERT_EQ(conversation.size(), 1);
    EXPECT_EQ(conversation[0][0].value<QVConversationPtr>()->objectID(), quiet->objectID());
    EXPECT_EQ(closed.size(), 3);
}

TEST_F(ForwardPickerTest, RowsFitTheSheetFromTheFirstPaint)
{
    auto renee = conversationWith(QStringLiteral("2002"), QStringLiteral("Renée"), 200);
    database->persistenceController()->save();
    for (const int width : {340, 600}) {
        QWidget host;
        host.resize(900, 600);
        host.show();
        auto *sheet = new QVKForwardMessageChatListViewController;
        sheet->picker().setTargets({renee}, {pickerRecord("3003", "Rene", "Roe")});
        QVKChatRoomPresentAnimator animator;
        animator.fixedWidth = width;
        animator.present(sheet, &host);
        drainEvents();
        QListView *list = sheet->outlineView();
        ASSERT_EQ(list->model()->rowCount(), 4);
        for (int row = 0; row < 4; ++row)
            EXPECT_EQ(list->visualRect(list->model()->index(row, 0)).width(), list->viewport()->width())
                << width << " row " << row;
        EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0) << width;
    }
}

TEST_F(ForwardPickerTest, ALongLastMessageIsPreviewedByItsStartWithoutReadingItWhole)
{
    auto chat = conversationWith(QStringLiteral("2005"), QStringLiteral("Lena"), 0);
    database->persistenceController()->save();
    const ObjectId messageId =
        storeMessageFromAnotherContext(*database, chat->objectID(), QStringLiteral("long"), QString(200000, QLatin1Char('x')),
                                       QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()), true);

    ForwardTargetPicker picker;
    ForwardTargetModel model(&picker);
    picker.setTargets({chat}, {});
    ASSERT_EQ(model.rowCount(), 2);
    const QString preview = model.index(1).data(ForwardTargetModel::PreviewRole).toString();
    EXPECT_EQ(preview.size(), 1001);
    EXPECT_TRUE(preview == QString(1000, QLatin1Char('x')) + QString::fromUtf8("…"));
    EXPECT_EQ(model.index(1).data(ForwardTargetModel::TimeRole).toString(),
              QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()).toLocalTime().toString("dd/MM/yy HH:mm"));
    // The row read the message's start only.
    const auto held = main->existing<QVMessage>(messageId);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->isPartlyLoaded(MessageCol::text));
}
