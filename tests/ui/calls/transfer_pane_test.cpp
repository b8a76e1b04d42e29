// The transfer pane's rules without a SIP core: the two choices shown exactly while there is a number, what
// each transfer does with the field, the field's filter through the widget, and the contact picker's pick.
#include "account/QVXUserProfile.h"
#include "directory/ContactOutlineModel.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/calls/TransferPane.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace tarnel;

TEST(TransferPaneTest, TransfersTakeTheNumberAndCloseThePane)
{
    QStringList done;
    // The three callbacks are blind transfer, consulting transfer and close; each one records into
    // done, so the order of calls can be checked.
    TransferPaneLogic pane({[&](const QString &to) { done << QStringLiteral("blind ") + to; },
                            [&](const QString &to) { done << QStringLiteral("consult ") + to; },
                            [&] { done << QStringLiteral("close"); }});
    // The choices show only while the field holds text, so they start hidden.
    EXPECT_FALSE(pane.transferButtonsVisible());
    pane.appendKey(QStringLiteral("2"));
    EXPECT_TRUE(pane.transferButtonsVisible());
    pane.deleteLast();
    EXPECT_FALSE(pane.transferButtonsVisible());
    pane.pickNumber(QString()); // an entry without a number changes nothing
    EXPECT_EQ(pane.text(), QString());
    // A picked number replaces the field's text, so the blind transfer that follows uses 2003.
    pane.pickNumber(QStringLiteral("2003"));
    pane.blindTransfer();
    pane.setText(QStringLiteral("2004"));
    pane.consultingTransfer();
    // Each transfer hands the field's text to its callback and then asks for the close, giving
    // four entries for the two transfers.
    EXPECT_EQ(done,
              (QStringList{QStringLiteral("blind 2003"), QStringLiteral("close"), QStringLiteral("consult 2004"),
                           QStringLiteral("close")}));
    // After a transfer the field is empty, which hides the choices again.
    EXPECT_EQ(pane.text(), QString());
    EXPECT_FALSE(pane.transferButtonsVisible());

    // Without anyone to transfer, a transfer only empties the field.
    TransferPaneLogic alone;
    alone.setText(QStringLiteral("2003"));
    alone.blindTransfer();
    EXPECT_EQ(alone.text(), QString());
}

TEST(TransferPaneTest, WidgetShowsTheChoicesOnlyWithANumber)
{
    QVKTransferCallViewController pane;
    pane.show();
    EXPECT_TRUE(pane.blindTransferButton()->isHidden());
    EXPECT_TRUE(pane.consultingTransferButton()->isHidden());
    // A key button appends its digit to the field, which is enough to show both choices.
    pane.keyButton(u'5')->click();
    EXPECT_FALSE(pane.blindTransferButton()->isHidden());
    EXPECT_FALSE(pane.consultingTransferButton()->isHidden());
    pane.deleteButton()->click();
    EXPECT_TRUE(pane.blindTransferButton()->isHidden());
    // A pasted text the field reduces to nothing keeps both hidden.
    QGuiApplication::clipboard()->setText(QStringLiteral("call me"));
    // The field's filter drops every character of "call me", so the paste leaves it empty.
    pane.numberField()->paste();
    EXPECT_EQ(pane.numberField()->text(), QString());
    EXPECT_TRUE(pane.blindTransferButton()->isHidden());
    EXPECT_TRUE(pane.consultingTransferButton()->isHidden());
    // The close button's click emits closeRequested exactly once.
    QSignalSpy closes(&pane, &QVKTransferCallViewController::closeRequested);
    pane.closeButton()->click();
    EXPECT_EQ(closes.size(), 1);
}

TEST(TransferPaneTest, PickerChoosesTheTargetFromTheSessionsSources)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("pbx.example.com");
    profile->setExtension("1001");
    QVXPhonebookManager phonebook(profile);
    auto ann = QVXPhonebookRecord::create();
    ann->setRecordId("1");
    ann->setFirstName("Ann");
    ann->setLastName("Berg");
    ann->setPhoneNum("2001");
    ann->setMobileNumber("0791234567");
    ann->setRecordType("User");
    phonebook.addRecord(ann, false);
    SessionServices services;
    services.userProfile = profile;
    services.phonebookManager = &phonebook;

    QVKTransferCallViewController pane;
    // The context carries the session services, and its second part is left null here.
    pane.setContext({services, nullptr});
    pane.resize(320, 600);
    pane.show();
    // The phonebook button is an icon button, so it is checked for a non-empty accessible name.
    EXPECT_FALSE(pane.phonebookButton()->accessibleName().isEmpty());
    pane.phonebookButton()->click();
    QVKSelectContactViewController *picker = pane.phonebook()->picker();
    ASSERT_TRUE(picker);
    // Server phonebook, corporate directory and address book.
    EXPECT_EQ(picker->segmentedControl()->count(), 3);
    QTest::keyClicks(picker->searchField(), "ann");
    ContactOutlineModel *model = picker->picker().currentModel();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex person = model->index(0, 0);
    // Ann has two numbers, her phone and her mobile, listed as two child rows under her.
    ASSERT_EQ(model->rowCount(person), 2);
    QTreeView *outline = picker->contactTableViewController()->outlineView();
    // Row 1 under Ann is her mobile number, which the field is expected to hold after the pick.
    outline->setCurrentIndex(model->index(1, 0, person));
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(pane.numberField()->text(), "0791234567");
    EXPECT_FALSE(pane.blindTransferButton()->isHidden());
    EXPECT_FALSE(pane.consultingTransferButton()->isHidden());
}
