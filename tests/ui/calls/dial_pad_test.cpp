// The dial pad without a SIP core: its rules by tables over recorded sources (what would be dialled, ended or
// asked), the URL call actions confirmed and declined, and the number field's filter through the widget.
#include "shell/URLAction.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/calls/DialPadLogic.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/search/MainSearchWidgets.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

struct DialedCall {
    QString to;
    QString name;
    bool video = false;
    bool operator==(const DialedCall &) const = default;
};

// What the dial pad did to the engine, and the answer the "user" gives.
struct DialPadRecorder {
    QList<DialedCall> calls;
    int terminations = 0;
    QStringList questions;
    bool answer = true;
    bool currentCall = false;
    bool engineAccepts = true;
    bool callBeingSetUp = false;
    QString lastDialled;
    QList<URLAction> queue;

    DialPadLogic::Sources sources()
    {
        DialPadLogic::Sources s;
        s.placeCall = [this](const QString &to, const QString &name, bool video) {
            calls.append({to, name, video});
            return engineAccepts;
        };
        s.callBeingSetUp = [this] { return callBeingSetUp; };
        s.lastDialledUser = [this] { return lastDialled; };
        s.hasCurrentCall = [this] { return currentCall; };
        s.terminateAllCalls = [this] { ++terminations; };
        s.resolveName = [](const QString &number) {
            return number == QStringLiteral("1234") ? QStringLiteral("Dora Dialled") : QString();
        };
        s.urlActions = [this] { return &queue; };
        s.confirm = [this](const QString &question, std::function<void(bool)> reply) {
            questions << question;
            reply(answer);
        };
        return s;
    }
};

using Items = QList<URLAction::QueryItem>;
URLAction::QueryItem item(const char *name, const char *value)
{
    return {QString::fromLatin1(name), QString::fromUtf8(value)};
}
URLAction::QueryItem bare(const char *name) { return {QString::fromLatin1(name), std::nullopt}; }

} // namespace

TEST(DialPadLogicTest, KeysDeleteAndTheDeleteButton)
{
    DialPadLogic pad;
    EXPECT_FALSE(pad.deleteButtonVisible());
    pad.deleteLast();
    EXPECT_EQ(pad.text(), QString());
    EXPECT_FALSE(pad.deleteButtonVisible());
    pad.appendKey(QStringLiteral("1"));
    pad.appendKey(QStringLiteral("*"));
    EXPECT_EQ(pad.text(), QStringLiteral("1*"));
    EXPECT_TRUE(pad.deleteButtonVisible());
    // A whole user-perceived character goes: the keycap "1️⃣" after "2" leaves "2".
    pad.setText(QStringLiteral("2") + QStringLiteral("1\uFE0F\u20E3"));
    pad.deleteLast();
    EXPECT_EQ(pad.text(), QStringLiteral("2"));
    pad.deleteLast();
    EXPECT_EQ(pad.text(), QString());
    EXPECT_FALSE(pad.deleteButtonVisible());
}

TEST(DialPadLogicTest, CallRedialAndCallPulling)
{
    DialPadRecorder rec;
    DialPadLogic pad(rec.sources());

    // Empty field, nothing dialled before: nothing happens.
    pad.call(false);
    EXPECT_TRUE(rec.calls.isEmpty());
    EXPECT_EQ(pad.text(), QString());

    // Empty field after a call to 2001: the field shows 2001, nothing is dialled.
    rec.lastDialled = QStringLiteral("2001");
    pad.call(false);
    EXPECT_EQ(pad.text(), QStringLiteral("2001"));
    EXPECT_TRUE(pad.deleteButtonVisible());
    EXPECT_TRUE(rec.calls.isEmpty());

    // Typed 1234, video: a video call with the directory's name; the field empties.
    pad.setText(QStringLiteral("1234"));
    pad.call(true);
    ASSERT_EQ(rec.calls.size(), 1);
    EXPECT_EQ(rec.calls[0], (DialedCall{QStringLiteral("1234"), QStringLiteral("Dora Dialled"), true}));
    EXPECT_EQ(pad.text(), QString());
    EXPECT_FALSE(pad.deleteButtonVisible());
    EXPECT_EQ(pad.refusal(), QString());

    // Call pulling with 5678 typed: the fixed destination, audio, and the field cleared.
    pad.setText(QStringLiteral("5678"));
    pad.callPulling();
    ASSERT_EQ(rec.calls.size(), 2);
    EXPECT_EQ(rec.calls[1], (DialedCall{QStringLiteral("Call-Pulling"), QString(), false}));
    EXPECT_EQ(pad.text(), QString());
}

// A call the engine does not place (another call rings or connects; no network) leaves what the user typed in the
// field, and the screen says why until the text changes; a call placed says nothing.
TEST(DialPadLogicTest, ACallTheEngineDidNotPlaceKeepsTheNumberAndSaysWhy)
{
    const QString ringing = QStringLiteral(
        "The call was not placed while another call rings or connects: answer, decline or end that call, then call "
        "again.");
    const QString other = QStringLiteral("The call could not be placed. Check the connection and call again.");
    const struct {
        const char *name;
        bool accepts;
        bool beingSetUp;
        bool pulling;
        const char *left;
        QString why;
    } cases[] = {
        {"placed", true, false, false, "", QString()},
        {"placed beside a ringing call", true, true, false, "", QString()},
        {"refused while another call rings", false, true, false, "1105", ringing},
        {"refused for a reason the engine keeps", false, false, false, "1105", other},
        {"call pulling refused while another call rings", false, true, true, "1105", ringing},
        {"call pulling placed", true, false, true, "", QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DialPadRecorder rec;
        rec.engineAccepts = c.accepts;
        rec.callBeingSetUp = c.beingSetUp;
        DialPadLogic pad(rec.sources());
        pad.setText(QStringLiteral("1105"));
        c.pulling ? pad.callPulling() : pad.call(false);
        ASSERT_EQ(rec.calls.size(), 1);
        EXPECT_EQ(rec.calls[0].to, c.pulling ? QStringLiteral("Call-Pulling") : QStringLiteral("1105"));
        EXPECT_EQ(pad.text(), QString::fromLatin1(c.left));
        EXPECT_EQ(pad.refusal(), c.why);
        // Edited, the reason is no longer about the field.
        pad.appendKey(QStringLiteral("1"));
        pad.textEdited();
        EXPECT_EQ(pad.refusal(), QString());
    }
}

// What the user typed or pasted is dialled as a link's target is: a number without its spaces, brackets and
// dashes, a SIP user without its scheme and host; text that is neither is not dialled and stays to be mended.
TEST(DialPadLogicTest, TypedTextIsDialledCleanedAsALinksTargetIs)
{
    const struct {
        const char *typed;
        const char *dialled; // "" when nothing is dialled
        const char *left;    // the field afterwards
    } cases[] = {
        {"+1 (555) 123-4567", "+15551234567", ""},
        {" 1101 ", "1101", ""},
        {"12*34#", "12*34#", ""},
        {"sip:alice@elsewhere.example", "alice", ""},
        {"Conference-800", "Conference-800", ""},
        {"+1 (55)ab5-*#", "", "+1 (55)ab5-*#"},
        {"1101\nsip:x", "", "1101\nsip:x"},
        {"a b", "", "a b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        DialPadRecorder rec;
        DialPadLogic pad(rec.sources());
        pad.setText(QString::fromUtf8(c.typed));
        pad.call(false);
        if (*c.dialled) {
            ASSERT_EQ(rec.calls.size(), 1);
            EXPECT_EQ(rec.calls[0].to, QString::fromUtf8(c.dialled));
        } else {
            EXPECT_TRUE(rec.calls.isEmpty());
        }
        EXPECT_EQ(pad.text(), QString::fromUtf8(c.left));
    }
}

TEST(DialPadLogicTest, UrlCallActionsTable)
{
    struct Case {
        const char *what;
        Items items;
        bool currentCall;
        bool answer;
        // Expected:
        QList<DialedCall> calls;
        int terminations;
        int questions;
        QString field;
    };
    const QString last = QStringLiteral("2001");
    const QList<Case> cases = {
        {"audio call, confirmed",
         {item("call-target", "3000")},
         false,
         true,
         {{QStringLiteral("3000"), QString(), false}},
         0,
         1,
         QString()},
        {"audio call, declined", {item("call-target", "3000")}, false, false, {}, 0, 1, QString()},
        {"video end, confirmed",
         {item("call-target", "3000"), item("call-type", "video"), item("call-behavior", "end")},
         true,
         true,
         {{QStringLiteral("3000"), QString(), true}},
         1,
         1,
         QString()},
        {"video end, declined: nothing ends",
         {item("call-target", "3000"), item("call-type", "video"), item("call-behavior", "end")},
         true,
         false,
         {},
         0,
         1,
         QString()},
        {"end without a target still asks", {item("call-behavior", "end")}, true, true, {}, 1, 1, last},
        {"end without a target, declined", {item("call-behavior", "end")}, true, false, {}, 0, 1, QString()},
        {"ignore with a call: nothing, nobody asked",
         {item("call-target", "3000"), item("call-behavior", "ignore")},
         true,
         true,
         {},
         0,
         0,
         QString()},
        {"ignore without a call is add",
         {item("call-target", "3000"), item("call-behavior", "ignore")},
         false,
         true,
         {{QStringLiteral("3000"), QString(), false}},
         0,
         1,
         QString()},
        {"Video and END are not the words",
         {item("call-target", "3000"), item("call-type", "Video"), item("call-behavior", "END")},
         true,
         true,
         {{QStringLiteral("3000"), QString(), false}},
         0,
         1,
         QString()},
        {"later items win",
         {item("call-target", "3000"), item("call-target", "3001"), item("call-type", "video"), bare("call-type")},
         false,
         true,
         {{QStringLiteral("3001"), QString(), false}},
         0,
         1,
         QString()},
        {"no items: redial fills, no question", {}, false, true, {}, 0, 0, last},
        {"a number with separators dials its digits",
         {item("call-target", "+1 (555) 010-99")},
         false,
         true,
         {{QStringLiteral("+155501099"), QString(), false}},
         0,
         1,
         QString()},
        {"a SIP address elsewhere dials the user on our domain",
         {item("call-target", "sip:alice@evil.example")},
         false,
         true,
         {{QStringLiteral("alice"), QString(), false}},
         0,
         1,
         QString()},
        {"a SIP user at an IPv6 address dials the user, never a piece of the address",
         {item("call-target", "alice@[::1]")},
         false,
         true,
         {{QStringLiteral("alice"), QString(), false}},
         0,
         1,
         QString()},
        {"the same with a scheme in capitals",
         {item("call-target", "SIPS:bob@[2001:db8::5]")},
         false,
         true,
         {{QStringLiteral("bob"), QString(), false}},
         0,
         1,
         QString()},
        {"no number, no user: dropped unasked",
         {item("call-target", "sip:a;transport=tcp@h")},
         false,
         true,
         {},
         0,
         0,
         QString()},
        {"script: dropped unasked", {item("call-target", "<script>")}, false, true, {}, 0, 0, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DialPadRecorder rec;
        rec.currentCall = c.currentCall;
        rec.answer = c.answer;
        rec.lastDialled = last;
        rec.queue = {URLAction::call(c.items), URLAction::logout()};
        DialPadLogic pad(rec.sources());
        pad.handleURLActions();
        EXPECT_EQ(rec.calls, c.calls);
        EXPECT_EQ(rec.terminations, c.terminations);
        EXPECT_EQ(rec.questions.size(), c.questions);
        EXPECT_EQ(pad.text(), c.field);
        // The call action left the queue; what followed it waits.
        EXPECT_EQ(rec.queue, QList<URLAction>{URLAction::logout()});
    }
}

TEST(DialPadLogicTest, QuestionShowsTheTargetAndTheEnd)
{
    DialPadRecorder rec;
    rec.queue = {URLAction::call({item("call-target", "sip:3000@elsewhere.example"), item("call-behavior", "end")})};
    DialPadLogic pad(rec.sources());
    pad.handleURLActions();
    ASSERT_EQ(rec.questions.size(), 1);
    EXPECT_EQ(rec.questions[0], QStringLiteral("A link asks to end every call and call 3000. Do you want to go on?"));
    EXPECT_FALSE(rec.questions[0].contains(QStringLiteral("elsewhere")));
}

TEST(DialPadLogicTest, OtherActionsAtTheHeadStay)
{
    test::LogCapture log;
    DialPadRecorder rec;
    const QList<URLAction> queue = {URLAction::login(QStringLiteral("200@pbx.example.com")),
                                    URLAction::call({item("call-target", "3000")})};
    rec.queue = queue;
    DialPadLogic pad(rec.sources());
    pad.handleURLActions();
    EXPECT_EQ(rec.queue, queue);
    EXPECT_TRUE(rec.calls.isEmpty());
    EXPECT_TRUE(log.contains(QStringLiteral("QVKKeyPadViewController handleURLActions(). urlActions: ")));
    // With a call at the head while a call is up and "ignore": the line says so.
    rec.queue = {URLAction::call({item("call-target", "3000"), item("call-behavior", "ignore")})};
    rec.currentCall = true;
    pad.handleURLActions();
    EXPECT_TRUE(
        log.contains(QStringLiteral("handleURLActions() call behavior = ignore and there's active call. ignore.")));
    EXPECT_TRUE(rec.queue.isEmpty());
}

TEST(DialPadLogicTest, NumberFilterTable)
{
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("+1 (555) 010-2030"), QStringLiteral("15550102030")},
        {QStringLiteral("12a"), QStringLiteral("12")},
        {QStringLiteral("\uFF11\uFF12\uFF13"), QString()},        // full-width digits
        {QStringLiteral("\u0661\u0662"), QString()},              // Arabic-Indic digits
        {QStringLiteral("1\uFE0F\u20E3#"), QStringLiteral("1#")}, // a keycap keeps its digit
        {QStringLiteral("*0#*"), QStringLiteral("*0#*")},
        {QStringLiteral("abc"), QString()},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DialPadLogic::filterNumber(c.in), c.out) << c.in.toStdString();
}

TEST(DialPadWidgetTest, NumberFieldFiltersTypingAndPasting)
{
    QVKCallNumberField field;
    QSignalSpy changes(&field, &QLineEdit::textChanged);
    QTest::keyClicks(&field, QStringLiteral("12"));
    QTest::keyClicks(&field, QStringLiteral("x"));
    EXPECT_EQ(field.text(), QStringLiteral("12"));
    QGuiApplication::clipboard()->setText(QStringLiteral(" +44 20-7946 0958"));
    field.paste();
    EXPECT_EQ(field.text(), QStringLiteral("12442079460958"));
    // Selecting all and pasting what holds no digit leaves the empty text, and receivers still hear of it.
    field.selectAll();
    QGuiApplication::clipboard()->setText(QStringLiteral("\uFF19\uFF19"));
    changes.clear();
    field.paste();
    EXPECT_EQ(field.text(), QString());
    EXPECT_FALSE(changes.isEmpty());
    EXPECT_EQ(changes.last().at(0).toString(), QString());
    // Receivers only ever hear filtered text, and text set by the program is filtered too.
    changes.clear();
    field.setText(QStringLiteral("+1 a2"));
    EXPECT_EQ(field.text(), QStringLiteral("12"));
    for (const QList<QVariant> &change : changes)
        EXPECT_EQ(DialPadLogic::filterNumber(change.at(0).toString()), change.at(0).toString());
}

TEST(DialPadWidgetTest, PadKeysDeleteAndTypedKeys)
{
    QVKKeyPadViewController pad;
    pad.show();
    EXPECT_TRUE(pad.deleteButton()->isHidden());
    pad.keyButton(u'7')->click();
    pad.keyButton(u'#')->click();
    EXPECT_EQ(pad.numberInputField()->text(), QStringLiteral("7#"));
    EXPECT_FALSE(pad.deleteButton()->isHidden());
    pad.deleteButton()->click();
    EXPECT_EQ(pad.numberInputField()->text(), QStringLiteral("7"));
    // Keys typed to the page (not the field) dial too; Backspace deletes.
    QTest::keyClicks(&pad, QStringLiteral("8*z"));
    EXPECT_EQ(pad.numberInputField()->text(), QStringLiteral("78*"));
    QTest::keyClick(&pad, Qt::Key_Backspace);
    EXPECT_EQ(pad.numberInputField()->text(), QStringLiteral("78"));
    // Deleting everything in the field hides delete.
    pad.numberInputField()->selectAll();
    QTest::keyClick(pad.numberInputField(), Qt::Key_Delete);
    EXPECT_TRUE(pad.deleteButton()->isHidden());
    for (QPushButton *button : {pad.deleteButton(), pad.callButton(), pad.videoCallButton(), pad.callPullingButton()})
        EXPECT_FALSE(button->accessibleName().isEmpty());
}

TEST(DialPadWidgetTest, MainSearchShowsItAndHandsItServicesAndCallActions)
{
    QVKMainScreenViewController search;
    auto *pad = new QVKKeyPadViewController;
    search.setKeypad(pad);
    QList<URLAction> queue = {URLAction::call({item("call-target", "1101")})};
    SessionServices services;
    services.urlActions = [&queue] { return &queue; };
    search.receiveServices(services);
    search.show();
    // The empty search shows the dial pad, which takes the queued call: it asks first, naming the number.
    EXPECT_EQ(search.currentPane(), pad);
    ASSERT_TRUE(pad->openQuestion());
    EXPECT_TRUE(pad->openQuestion()->text().contains(QStringLiteral("1101")));
    EXPECT_TRUE(queue.isEmpty());
    pad->openQuestion()->reject();
    EXPECT_EQ(pad->numberInputField()->text(), QString());

    // Handed on by the main screen while shown.
    queue = {URLAction::call({item("call-target", "1102")})};
    search.handleURLActions();
    ASSERT_TRUE(pad->openQuestion());
    EXPECT_TRUE(pad->openQuestion()->text().contains(QStringLiteral("1102")));
    EXPECT_TRUE(queue.isEmpty());
}

// Text the call buttons cannot dial stays in the field, and the page says why under it: after Enter in the field
// and after Call, each time, until the text changes.
TEST(DialPadWidgetTest, TextThatCannotBeDialledSaysSoUntilItChanges)
{
    QVKKeyPadViewController pad;
    pad.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pad, tarnel::test::kStateWaitMs));
    QLabel *notice = pad.notDialableLabel();
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible());
    const QString why = QStringLiteral("This cannot be called: type a number (digits, +, * and #) or a user name.");
    const struct {
        const char *how;
        std::function<void()> press;
    } presses[] = {
        {"Enter in the field", [&] { QTest::keyClick(pad.numberInputField(), Qt::Key_Return); }},
        {"Call", [&] { pad.callButton()->click(); }},
        {"Video Call", [&] { pad.videoCallButton()->click(); }},
    };
    for (const auto &p : presses) {
        SCOPED_TRACE(p.how);
        pad.numberInputField()->setFocus();
        pad.numberInputField()->setText(QStringLiteral("+1 (55)ab5-*#"));
        EXPECT_FALSE(notice->isVisible());
        p.press();
        EXPECT_EQ(pad.numberInputField()->text(), QStringLiteral("+1 (55)ab5-*#"));
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->text(), why);
        EXPECT_EQ(notice->textFormat(), Qt::PlainText);
        EXPECT_EQ(notice->accessibleName(), why);
        // Mended, the line goes.
        pad.deleteButton()->click();
        EXPECT_FALSE(notice->isVisible());
    }
    // Typing on after the refusal hides it too.
    pad.numberInputField()->setText(QStringLiteral("a b"));
    pad.callButton()->click();
    ASSERT_TRUE(notice->isVisible());
    pad.keyButton(u'1')->click();
    EXPECT_FALSE(notice->isVisible());
    // A number no engine placed (there is none here) stays, and the same line says why, in its own words.
    pad.numberInputField()->setText(QStringLiteral("1101"));
    pad.callButton()->click();
    EXPECT_EQ(pad.numberInputField()->text(), QStringLiteral("1101"));
    ASSERT_TRUE(notice->isVisible());
    const QString notPlaced = QStringLiteral("The call could not be placed. Check the connection and call again.");
    EXPECT_EQ(notice->text(), notPlaced);
    EXPECT_EQ(notice->accessibleName(), notPlaced);
    pad.keyButton(u'2')->click();
    EXPECT_FALSE(notice->isVisible());
}
