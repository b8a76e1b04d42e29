// The message input's undo steps without a window: what the user does (keys, pastes, an input method's text)
// told as the text as typed after each change, and what undo and redo then give back.
#include "support/TestKit.h"
#include "ui/chat/composer/ComposerEditSteps.h"

#include <QKeyEvent>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace tarnel;

namespace tarnel {
// A change as the view puts it in: where, how much, what.
void PrintTo(const ComposerEditSteps::Change &c, std::ostream *out)
{
    *out << "{at " << c.at << ", " << c.length << " characters, \"" << c.text.toStdString() << "\"}";
}
} // namespace tarnel

namespace {

// A text and a cursor, changed as the view changes its document, each change told to the steps.
struct EditTypist {
    // The undo record under test: every edit reaches it as noteText inside a beginAction/endAction
    // pair, while a change answered by undo or redo comes back through takeText so it records no
    // step.
    ComposerEditSteps steps;
    QString text;
    // Where the next key acts; change and replay set it to the end of the text they put in, as a
    // view's cursor would land.
    qsizetype cursor = 0;

    // Each character a key of its own.
    void type(const QString &characters)
    {
        // Each character is an action of its own, so whether a run of them joins into one step is
        // decided by ComposerEditSteps alone.
        for (const QChar c : characters)
            act(ComposerEditSteps::Kind::Typing, cursor, 0, QString(c));
    }
    void backspace(int times = 1)
    {
        // Each press removes the one character before the cursor, so the cursor steps back by one
        // each time.
        for (int i = 0; i < times; ++i)
            act(ComposerEditSteps::Kind::Backspace, cursor - 1, 1, QString());
    }
    void deleteForward(int times = 1)
    {
        // Each press removes the character at the cursor; the cursor stays where it was.
        for (int i = 0; i < times; ++i)
            act(ComposerEditSteps::Kind::Delete, cursor, 1, QString());
    }
    // An Other action that replaces `over` characters from the cursor with `pasted`; with `over` 0
    // it only inserts.
    void paste(const QString &pasted, qsizetype over = 0) { act(ComposerEditSteps::Kind::Other, cursor, over, pasted); }
    // Only the cursor moves and the steps are told nothing; they see the jump only in where the
    // next change falls.
    void moveTo(qsizetype at) { cursor = at; }
    // One action of the user's whose changes are `changes` (at, length, text), in turn.
    void actOnce(const QList<ComposerEditSteps::Change> &changes)
    {
        // A single begin/end pair around several changes, so they make one step even when far
        // apart.
        steps.beginAction(ComposerEditSteps::Kind::Other);
        for (const ComposerEditSteps::Change &c : changes)
            change(c.at, c.length, c.text);
        steps.endAction();
    }
    // Both answer false once the steps have nothing left, which is what ends the loops in the
    // parameterised test.
    bool undo() { return replay(steps.undo()); }
    bool redo() { return replay(steps.redo()); }

    void act(ComposerEditSteps::Kind kind, qsizetype at, qsizetype length, const QString &put)
    {
        steps.beginAction(kind);
        change(at, length, put);
        steps.endAction();
    }
    // Tells the steps the new text and the span the put-in text now covers: typing "b" after "a"
    // replaces nothing at 1 and notes the span 1 to 2.
    void change(qsizetype at, qsizetype length, const QString &put)
    {
        text.replace(at, length, put);
        cursor = at + put.size();
        steps.noteText(text, at, at + put.size());
    }
    bool replay(const std::optional<ComposerEditSteps::Change> &change)
    {
        if (!change)
            return false;
        // As the view puts it in: the text it then reads is taken, no step made.
        text.replace(change->at, change->length, change->text);
        // The cursor follows the view's rule: the end of what was put in, or `at` when the change
        // only removed.
        cursor = change->at + change->text.size();
        // Taking the text rather than noting it keeps the undo or redo itself from becoming a step
        // to undo.
        steps.takeText(text);
        return true;
    }
};

struct EditStepsCase {
    const char *name;
    std::function<void(EditTypist &)> does;
    QString text;         // the text after it
    // Each case starts from an empty text, so this list always ends with "".
    QStringList undoneTo; // the text after each undo in turn, until there is none left
};

// Both share their first UTF-16 unit, so a difference found only by comparing texts would start
// inside the pair unless the steps widen it.
const QString kEditGrin = QString::fromUtf8("\xF0\x9F\x98\x80"); // U+1F600, a surrogate pair
const QString kEditBeam = QString::fromUtf8("\xF0\x9F\x98\x81"); // U+1F601, the same high surrogate

const EditStepsCase kEditStepsCases[] = {
    {"a run of typing is one step", [](EditTypist &t) { t.type("hello world"); }, "hello world", {""}},
    {"typing elsewhere starts a step",
     [](EditTypist &t) {
         t.type("ab");
         t.moveTo(0);
         t.type("X");
     },
     "Xab",
     {"ab", ""}},
    {"a run of Backspace is one step, apart from the typing before it",
     [](EditTypist &t) {
         t.type("hello");
         t.backspace(3);
     },
     "he",
     {"hello", ""}},
    {"a run of Delete is one step",
     [](EditTypist &t) {
         t.type("hello");
         t.moveTo(1);
         t.deleteForward(2);
     },
     "hlo",
     {"hello", ""}},
    {"Backspace somewhere else starts a step",
     [](EditTypist &t) {
         t.type("abcdef");
         t.backspace(2);
         t.moveTo(2);
         t.backspace();
     },
     "acd",
     {"abcd", "abcdef", ""}},
    {"each paste is a step, and the typing after it another",
     [](EditTypist &t) {
         t.type("a");
         t.paste("XYZ");
         t.paste("Q");
         t.type("b");
     },
     "aXYZQb",
     {"aXYZQ", "aXYZ", "a", ""}},
    {"a paste over a selection is one step",
     [](EditTypist &t) {
         t.type("one two");
         t.moveTo(4);
         t.paste("2", 3);
     },
     "one 2",
     {"one two", ""}},
    {"an action's changes are one step wherever they are",
     [](EditTypist &t) {
         t.type("middle");
         t.actOnce({{6, 0, ">"}, {0, 0, "<"}});
     },
     "<middle>",
     {"middle", ""}},
    {"a text told again as it was (the cuts moved) is no step",
     [](EditTypist &t) {
         t.type("same");
         // Noting the text with no span and nothing changed must add no step, so one undo goes
         // straight back to "".
         t.steps.noteText(t.text);
     },
     "same",
     {""}},
    {"a letter typed after the same letter is the one typed, so the run goes on from it",
     [](EditTypist &t) {
         t.paste("aa");
         t.moveTo(1);
         // Typing "a" then "b" at 1 in "aa" gives "aaba", and one undo takes both letters away
         // together.
         t.type("ab");
     },
     "aaba",
     {"aa", ""}},
    {"a picture of one surrogate pair replaced by another is undone whole",
     [](EditTypist &t) {
         t.paste(kEditGrin);
         t.moveTo(0);
         // Replacing 2 units covers the whole of kEditGrin; the undo must give back both units,
         // not one.
         t.paste(kEditBeam, 2);
     },
     kEditBeam,
     {kEditGrin, ""}},
};

// Where the view cannot say where a change began (two changes before it read the text), the change found never
// begins or ends inside a surrogate pair.
TEST(ComposerEditSteps, AChangeFoundWithoutAPlaceNeverSplitsASurrogatePair)
{
    ComposerEditSteps steps;
    // No span is given, so the steps must compare the two texts. The common start "a" plus the
    // shared high surrogate would put the change at 2 with length 1; the expected answer is
    // widened to the whole pair at 1, 2 units long.
    steps.noteText(QStringLiteral("a") + kEditGrin + QStringLiteral("b"));
    steps.noteText(QStringLiteral("a") + kEditBeam + QStringLiteral("b"));
    EXPECT_EQ(steps.undo(), (ComposerEditSteps::Change{1, 2, kEditGrin}));
}

// Makes a failing case print its name rather than its bytes.
void PrintTo(const EditStepsCase &c, std::ostream *out) { *out << c.name; }

class ComposerEditStepsTest : public testing::TestWithParam<EditStepsCase>
{};

TEST_P(ComposerEditStepsTest, UndoGoesBackStepByStepAndRedoComesBackToTheText)
{
    const EditStepsCase &c = GetParam();
    EditTypist t;
    c.does(t);
    ASSERT_EQ(t.text, c.text);
    EXPECT_EQ(t.steps.text(), c.text);
    QStringList undone;
    while (t.undo())
        undone << t.text;
    EXPECT_EQ(undone, c.undoneTo);
    EXPECT_FALSE(t.steps.canUndo());
    QStringList redone;
    // Prepending lists the redone texts newest first. For "typing elsewhere": undone is ["ab",
    // ""], redo gives "ab" then "Xab", so redone is ["Xab", "ab"]. Its first entry is the final
    // text and the rest equals undone less its last "".
    while (t.redo())
        redone.prepend(t.text);
    EXPECT_EQ(redone.value(0), c.text);
    EXPECT_EQ(redone.mid(1), undone.mid(0, undone.size() - 1));
    EXPECT_FALSE(t.steps.canRedo());
}

// Parameter names are built from the index because gtest accepts only letters, digits and
// underscores there, and the case names have spaces.
INSTANTIATE_TEST_SUITE_P(Steps, ComposerEditStepsTest, testing::ValuesIn(kEditStepsCases),
                         [](const testing::TestParamInfo<EditStepsCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

TEST(ComposerEditSteps, AStepAfterAnUndoEndsTheRedoAndTypingThereIsAStepOfItsOwn)
{
    EditTypist t;
    t.type("ab");
    t.paste("cd");
    ASSERT_TRUE(t.undo());
    EXPECT_EQ(t.text, "ab");
    EXPECT_TRUE(t.steps.canRedo());
    // Typing right where the undone paste was: not joined to the typing before the paste, and nothing to redo.
    t.type("x");
    // A new step after an undo drops what could be redone.
    EXPECT_FALSE(t.steps.canRedo());
    ASSERT_TRUE(t.undo());
    EXPECT_EQ(t.text, "ab");
    ASSERT_TRUE(t.undo());
    EXPECT_EQ(t.text, "");
    EXPECT_FALSE(t.undo());
}

TEST(ComposerEditSteps, AnUndoAnswersTheChangeToPutInAndTypingAfterARedoIsAStepOfItsOwn)
{
    EditTypist t;
    t.type("abc");
    // An undo only answers the change to put in: replace the 3 characters at 0 with nothing; the
    // caller applies it and hands the text back.
    EXPECT_EQ(t.steps.undo(), (ComposerEditSteps::Change{0, 3, ""}));
    t.steps.takeText("");
    // The redo answers inserting "abc" at 0, replacing nothing.
    EXPECT_EQ(t.steps.redo(), (ComposerEditSteps::Change{0, 0, "abc"}));
    t.text = "abc";
    t.cursor = 3;
    t.steps.takeText(t.text);
    // Typing right after a redo must not join the redone step, so one undo below leaves "abc".
    t.type("d");
    ASSERT_TRUE(t.undo());
    EXPECT_EQ(t.text, "abc") << "the d is its own step: typing after a redo never joins it";
}

TEST(ComposerEditSteps, ReplacingTheTextForgetsEveryStep)
{
    EditTypist t;
    t.type("typed");
    // Forgetting sets a new text with no undo or redo left, as when a draft replaces what was
    // typed.
    t.steps.forget(QStringLiteral("a draft"));
    EXPECT_FALSE(t.steps.canUndo());
    EXPECT_FALSE(t.steps.canRedo());
    EXPECT_EQ(t.steps.stepCount(), 0);
    EXPECT_EQ(t.steps.text(), "a draft");
}

TEST(ComposerEditSteps, AKeysKindSaysWhatItsChangeJoins)
{
    struct EditKeyCase {
        const char *name;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        bool selection;
        ComposerEditSteps::Kind kind;
    };
    // Plain keys map to Typing, Backspace or Delete. Over a selection, Backspace and Delete become
    // Other while a letter stays Typing. Ctrl+Backspace, Ctrl combinations and Return are always
    // Other.
    const EditKeyCase cases[] = {
        {"a letter", Qt::Key_A, Qt::NoModifier, "a", false, ComposerEditSteps::Kind::Typing},
        {"a capital", Qt::Key_A, Qt::ShiftModifier, "A", false, ComposerEditSteps::Kind::Typing},
        {"a letter over a selection", Qt::Key_A, Qt::NoModifier, "a", true, ComposerEditSteps::Kind::Typing},
        {"a space", Qt::Key_Space, Qt::NoModifier, " ", false, ComposerEditSteps::Kind::Typing},
        {"Backspace", Qt::Key_Backspace, Qt::NoModifier, "\b", false, ComposerEditSteps::Kind::Backspace},
        {"Shift+Backspace", Qt::Key_Backspace, Qt::ShiftModifier, "\b", false, ComposerEditSteps::Kind::Backspace},
        {"Backspace over a selection", Qt::Key_Backspace, Qt::NoModifier, "\b", true, ComposerEditSteps::Kind::Other},
        {"Ctrl+Backspace (a word)", Qt::Key_Backspace, Qt::ControlModifier, QString(), false,
         ComposerEditSteps::Kind::Other},
        {"Delete", Qt::Key_Delete, Qt::NoModifier, QString(), false, ComposerEditSteps::Kind::Delete},
        {"Delete over a selection", Qt::Key_Delete, Qt::NoModifier, QString(), true, ComposerEditSteps::Kind::Other},
        {"Ctrl+A", Qt::Key_A, Qt::ControlModifier, "\x01", false, ComposerEditSteps::Kind::Other},
        {"Ctrl+V", Qt::Key_V, Qt::ControlModifier, "\x16", false, ComposerEditSteps::Kind::Other},
        {"Return", Qt::Key_Return, Qt::NoModifier, "\r", false, ComposerEditSteps::Kind::Other},
    };
    for (const EditKeyCase &c : cases) {
        // The event is built with no widget. The selection is passed apart from it, since
        // kindOfKey sees no document.
        const QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.text);
        EXPECT_EQ(ComposerEditSteps::kindOfKey(event, c.selection), c.kind) << c.name;
    }
}

} // namespace
