// The add-call pane's rules without a SIP core (the call, the picked and typed numbers, delete) and its widget:
// keys, Enter, close, and the contact picker it opens over the session's phonebook.
#include "account/QVXUserProfile.h"
#include "directory/ContactOutlineModel.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/QVXPhonebookRecord.h"
#include "support/TestKit.h"
#include "ui/calls/AddCallPane.h"
#include "ui/calls/PanePhonebook.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnel;

namespace {

// One call handed to the placeCall source; the defaulted equality lets EXPECT_EQ compare whole
// vectors of them against a case's expected list.
struct AddCallPlaced {
    QString to;
    QString name;
    bool video = false;
    friend bool operator==(const AddCallPlaced &, const AddCallPlaced &) = default;
};

// Prints a mismatching entry as to/name/kind, for example "2001/Ann Berg/video", so a failed
// vector comparison shows which call differs.
std::ostream &operator<<(std::ostream &out, const AddCallPlaced &c)
{
    return out << c.to.toStdString() << "/" << c.name.toStdString() << (c.video ? "/video" : "/audio");
}

} // namespace

TEST(AddCallPaneTest, CallTakesTheNumberAndClosesThePaneOnceTheEngineHasTheCall)
{
    enum Action { Audio, Video, Close };
    // A case types text, may apply a pick on top of it, then does one action; the rest is what the
    // engine answers, whether another call is being set up, and the calls, closes, field text and
    // refusal expected afterwards.
    struct Case {
        const char *name;
        QString typed;
        std::optional<QString> picked;
        Action action;
        bool engineAccepts;
        std::vector<AddCallPlaced> placed;
        int closes;
        QString textAfter;
        bool callBeingSetUp = false;
        QString why = QString(); // what the pane says under the field
    };
    const QString notDialable =
        QStringLiteral("This cannot be called: type a number (digits, +, * and #) or a user name.");
    // When the engine refuses, callBeingSetUp picks the refusal text: true gives the "another call
    // rings or connects" sentence, false gives the connection one. In both refused cases the field
    // keeps 2001 and nothing closes.
    const Case cases[] = {
        {"an empty field calls nobody and stays open", "", std::nullopt, Audio, true, {}, 0, ""},
        {"an empty field, video: the same", "", std::nullopt, Video, true, {}, 0, ""},
        {"typed 2001, video", "2001", std::nullopt, Video, true, {{"2001", "Ann Berg", true}}, 1, ""},
        {"typed 2001, audio", "2001", std::nullopt, Audio, true, {{"2001", "Ann Berg", false}}, 1, ""},
        {"a number nobody knows has no name", "2999", std::nullopt, Audio, true, {{"2999", "", false}}, 1, ""},
        {"a call the engine did not place keeps the number and the pane, and says why",
         "2001",
         std::nullopt,
         Audio,
         false,
         {{"2001", "Ann Berg", false}},
         0,
         "2001",
         true,
         QStringLiteral("The call was not placed while another call rings or connects: answer, decline or end that "
                        "call, then call again.")},
        {"the same for a reason the engine keeps",
         "2001",
         std::nullopt,
         Video,
         false,
         {{"2001", "Ann Berg", true}},
         0,
         "2001",
         false,
         QStringLiteral("The call could not be placed. Check the connection and call again.")},
        {"a picked number replaces the typed one, dialled without its spaces",
         "20",
         QStringLiteral("+41 79 555 0101"),
         Audio,
         true,
         {{"+41795550101", "", false}},
         1,
         ""},
        {"typed text that is no number nor user is not dialled and stays",
         "+1 (55)ab5-*#",
         std::nullopt,
         Audio,
         true,
         {},
         0,
         "+1 (55)ab5-*#",
         false,
         notDialable},
        {"an empty pick keeps the field", "2001", QString(), Audio, true, {{"2001", "Ann Berg", false}}, 1, ""},
        {"close keeps the number for the next showing", "2001", std::nullopt, Close, true, {}, 1, "2001"},
    };
    // Each case builds its own pane, so no typed text or refusal carries over from the case
    // before.
    for (const Case &c : cases) {
        std::vector<AddCallPlaced> placed;
        int closes = 0;
        // The four sources in order: placeCall records the call and returns the case's
        // engineAccepts; the second reports whether a call is being set up; the third maps a
        // number to a name; the fourth counts close requests.
        AddCallPaneLogic pane({[&](const QString &to, const QString &name, bool video) {
                                   placed.push_back({to, name, video});
                                   return c.engineAccepts;
                               },
                               [&] { return c.callBeingSetUp; },
                               [](const QString &number) {
                                   // Only "2001" has a name here, so every other number, including
                                   // a picked one, is placed with an empty name.
                                   return number == QStringLiteral("2001") ? QStringLiteral("Ann Berg") : QString();
                               },
                               [&] { ++closes; }});
        pane.setText(c.typed);
        // std::nullopt skips the pick. An empty QString is still passed to pickNumber, and that
        // case expects the typed 2001 to be dialled as if nothing had been picked.
        if (c.picked)
            pane.pickNumber(*c.picked);
        switch (c.action) {
        case Audio: pane.call(false); break;
        case Video: pane.call(true); break;
        case Close: pane.close(); break;
        }
        EXPECT_EQ(placed, c.placed) << c.name;
        EXPECT_EQ(closes, c.closes) << c.name;
        EXPECT_EQ(pane.text(), c.textAfter) << c.name;
        // The delete button is expected to show exactly when text is left in the field, for every
        // case including refusals and close.
        EXPECT_EQ(pane.deleteButtonVisible(), !c.textAfter.isEmpty()) << c.name;
        EXPECT_EQ(pane.refusal(), c.why) << c.name;
    }
}

TEST(AddCallPaneTest, DeleteDropsOneCharacter)
{
    // Delete removes one user-visible character: "e" with its combining acute goes in one step,
    // and the emoji's surrogate pair goes whole, leaving "1". An empty field stays empty.
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"1", ""},
        {"2001", "200"},
        {QStringLiteral("20e\u0301"), "20"}, // a letter with its mark goes as one
        {QStringLiteral("1\U0001F600"), "1"},
    };
    for (const auto &[before, after] : cases) {
        // No sources are set; typing and deleting need none of them.
        AddCallPaneLogic pane;
        pane.setText(before);
        pane.deleteLast();
        EXPECT_EQ(pane.text(), after) << before.toStdString();
        EXPECT_EQ(pane.deleteButtonVisible(), !after.isEmpty()) << before.toStdString();
    }
}

TEST(AddCallPaneTest, WidgetKeysDeleteEnterAndClose)
{
    QVKAddCallViewController pane;
    std::vector<AddCallPlaced> placed;
    AddCallPaneLogic::Sources sources;
    sources.placeCall = [&](const QString &to, const QString &name, bool video) {
        placed.push_back({to, name, video});
        return true;
    };
    // The close source emits closeRequested, so the spy counts closes from Enter and from the
    // close button in one place.
    QSignalSpy closes(&pane, &QVKAddCallViewController::closeRequested);
    sources.close = [&] { emit pane.closeRequested(); };
    pane.logic().setSources(sources);
    pane.show();
    EXPECT_TRUE(pane.deleteButton()->isHidden());
    // Each of the twelve keypad characters must have its own button, and each must carry an
    // accessible name.
    for (QChar key : QStringLiteral("123456789*0#")) {
        ASSERT_TRUE(pane.keyButton(key)) << QString(key).toStdString();
        EXPECT_FALSE(pane.keyButton(key)->accessibleName().isEmpty());
    }
    EXPECT_FALSE(pane.phonebookButton()->accessibleName().isEmpty());
    EXPECT_FALSE(pane.callButton()->accessibleName().isEmpty());
    EXPECT_FALSE(pane.videoCallButton()->accessibleName().isEmpty());

    pane.keyButton(u'2')->click();
    pane.keyButton(u'0')->click();
    EXPECT_EQ(pane.numberField()->text(), "20");
    EXPECT_FALSE(pane.deleteButton()->isHidden());
    pane.deleteButton()->click();
    pane.deleteButton()->click();
    EXPECT_EQ(pane.numberField()->text(), "");
    EXPECT_TRUE(pane.deleteButton()->isHidden());
    pane.deleteButton()->click(); // hidden, but a click on an empty field keeps it empty
    EXPECT_EQ(pane.numberField()->text(), "");

    // Typing shows delete; Enter calls (audio) and the pane asks to close.
    QTest::keyClicks(pane.numberField(), "2003");
    EXPECT_FALSE(pane.deleteButton()->isHidden());
    // Enter places an audio call. These sources set no name lookup, so the recorded call has an
    // empty name; the call is accepted, the pane asks to close once, and the field is emptied.
    QTest::keyClick(pane.numberField(), Qt::Key_Return);
    EXPECT_EQ(placed, (std::vector<AddCallPlaced>{{"2003", "", false}}));
    EXPECT_EQ(closes.size(), 1);
    EXPECT_EQ(pane.numberField()->text(), "");

    // The video button with nothing typed does nothing; close asks to close.
    pane.videoCallButton()->click();
    EXPECT_EQ(placed.size(), 1u);
    EXPECT_EQ(closes.size(), 1);
    pane.closeButton()->click();
    EXPECT_EQ(closes.size(), 2);
}

// Text the call buttons cannot dial stays in the field, and the pane says why under them: after Enter in the
// field, Call and Video Call, each time, until the text changes.
TEST(AddCallPaneTest, TextThatCannotBeDialledSaysSoUntilItChanges)
{
    QVKAddCallViewController pane;
    std::vector<AddCallPlaced> placed;
    AddCallPaneLogic::Sources sources;
    sources.placeCall = [&](const QString &to, const QString &name, bool video) {
        placed.push_back({to, name, video});
        return true;
    };
    sources.close = [&] { emit pane.closeRequested(); };
    pane.logic().setSources(sources);
    pane.show();
    // Waits until the window is exposed before checking whether the notice label is visible.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pane, tarnel::test::kStateWaitMs));
    QLabel *notice = pane.notDialableLabel();
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible());
    const QString why = QStringLiteral("This cannot be called: type a number (digits, +, * and #) or a user name.");
    const struct {
        const char *how;
        std::function<void()> press;
    } presses[] = {
        {"Enter in the field", [&] { QTest::keyClick(pane.numberField(), Qt::Key_Return); }},
        {"Call", [&] { pane.callButton()->click(); }},
        {"Video Call", [&] { pane.videoCallButton()->click(); }},
    };
    // Each way of pressing starts from a cleared field retyped with the same undialable text, so
    // one loop body checks Enter, Call and Video Call alike.
    for (const auto &p : presses) {
        SCOPED_TRACE(p.how);
        pane.numberField()->setFocus();
        pane.numberField()->clear();
        QTest::keyClicks(pane.numberField(), QStringLiteral("+1 (55)ab5-*#"));
        EXPECT_FALSE(notice->isVisible());
        p.press();
        EXPECT_EQ(pane.numberField()->text(), QStringLiteral("+1 (55)ab5-*#"));
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->text(), why);
        // The notice is plain text, and its accessible name is the same sentence, so a screen
        // reader reads what is drawn.
        EXPECT_EQ(notice->textFormat(), Qt::PlainText);
        EXPECT_EQ(notice->accessibleName(), why);
        // Mended, the line goes.
        pane.deleteButton()->click();
        EXPECT_FALSE(notice->isVisible());
    }
    // A key pressed after the refusal hides it too.
    pane.numberField()->clear();
    QTest::keyClicks(pane.numberField(), QStringLiteral("a b"));
    pane.callButton()->click();
    ASSERT_TRUE(notice->isVisible());
    // Appending a keypad character hides the notice the same way. No call was placed anywhere in
    // the refusal steps.
    pane.keyButton(u'1')->click();
    EXPECT_FALSE(notice->isVisible());
    EXPECT_TRUE(placed.empty());
    // A number is dialled and says nothing.
    pane.numberField()->clear();
    QTest::keyClicks(pane.numberField(), QStringLiteral("1101"));
    pane.callButton()->click();
    // A dialable number is placed with an empty name and raises no notice.
    EXPECT_EQ(placed, (std::vector<AddCallPlaced>{{"1101", "", false}}));
    EXPECT_FALSE(notice->isVisible());
}

TEST(AddCallPaneTest, PhonebookPicksIntoTheNumberField)
{
    // The phonebook holds one User record, Cy Ito at 2003. It is the only row the search below is
    // expected to find.
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("pbx.example.com");
    profile->setExtension("1001");
    QVXPhonebookManager phonebook(profile);
    auto cy = QVXPhonebookRecord::create();
    cy->setRecordId("3");
    cy->setFirstName("Cy");
    cy->setLastName("Ito");
    cy->setPhoneNum("2003");
    cy->setRecordType("User");
    phonebook.addRecord(cy, false);
    SessionServices services;
    services.userProfile = profile;
    services.phonebookManager = &phonebook;

    QVKAddCallViewController pane;
    // The pane gets only the profile and phonebook services; the second part of the context is
    // null.
    pane.setContext({services, nullptr});
    pane.resize(320, 600);
    pane.show();
    QTest::keyClicks(pane.numberField(), "20");
    // The picker object does not exist until the phonebook button is first clicked.
    EXPECT_FALSE(pane.phonebook()->picker()) << "made on first use";

    pane.phonebookButton()->click();
    QVKSelectContactViewController *picker = pane.phonebook()->picker();
    ASSERT_TRUE(picker);
    EXPECT_TRUE(picker->isVisible());
    EXPECT_FALSE(pane.numberField()->hasFocus()) << "the field gives up the keyboard";
    // The three sources: server phonebook, corporate directory, address book.
    EXPECT_EQ(picker->segmentedControl()->count(), 3);
    // Searching "cy" gives one person row with one number row under it.
    QTest::keyClicks(picker->searchField(), "cy");
    ContactOutlineModel *model = picker->picker().currentModel();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex person = model->index(0, 0);
    ASSERT_EQ(model->rowCount(person), 1);
    QTreeView *outline = picker->contactTableViewController()->outlineView();
    // Enter on the person row itself picks nothing and leaves the typed "20".
    outline->setCurrentIndex(person);
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_EQ(pane.numberField()->text(), "20") << "a name row picks nothing";
    // Enter on the number row replaces the typed text with 2003, hides the picker and shows
    // delete.
    outline->setCurrentIndex(model->index(0, 0, person));
    QTest::keyClick(outline, Qt::Key_Return);
    EXPECT_FALSE(picker->isVisible());
    EXPECT_EQ(pane.numberField()->text(), "2003");
    EXPECT_FALSE(pane.deleteButton()->isHidden());

    // The same picker again.
    pane.phonebookButton()->click();
    // A second click reuses the same picker object. Leaving it with back picks nothing, so the
    // field keeps 2003.
    EXPECT_EQ(pane.phonebook()->picker(), picker);
    picker->backButton()->click();
    EXPECT_EQ(pane.numberField()->text(), "2003");
}
