/*
 * Unit tests for the chat composer, each driving a real widget, model or session and checking what
 * a user would see or send. They cover pasting and dropping files, pictures and text, link
 * detection, the pending-attachment strip, very long texts held in short blocks, text direction,
 * voice clip recording and length measurement, and undo and redo. `ComposerVoiceClipTest` builds a
 * database with one conversation, and its `open()` wires a `VoiceClipSession` to lambdas that read
 * the fixture's fields (clock, failure flags, reply) each time the session calls them.
 * `ComposerRoomTest` reuses that fixture for the chat room screen, and `ComposerUndoTest` adds a
 * shown room with a second conversation to switch to. `expectShownAsTyped` is the shared check
 * that a settled input lays out exactly the typed text.
 */
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVXPersistenceController.h"
#include "chatstore/StoreQueries.h"
#include "support/TestKit.h"
#include "support/TextDirection.h"
#include "foundation/NotificationCenter.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/composer/AacFile.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/chat/composer/PastedPictures.h"
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/chat/composer/VoiceClips.h"
#include "ui/chat/room/ChatRoom.h"
#include "ui/chat/room/ChatRoomWidgets.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QThreadPool>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <cmath>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// A solid-colour RGB32 picture; the tests only read back its size, e.g. 600x300 saved as a file
// becomes a 256x128 preview in the strip test.
QImage composerTestPicture(int width, int height, QColor color = Qt::red)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// What one paste into the input did.
struct PasteOutcome {
    // Every URL handed over by `didPasteFileURLs`, in the order the signals brought them.
    QList<QUrl> files;
    // Counts emissions, whereas `images` counts pictures across them: one emission carrying two
    // pictures gives 1 and 2.
    int imageCalls = 0;
    int fileCalls = 0;
    int images = 0;
    // The input's plain text after the paste, i.e. what the paste inserted as text into an empty
    // view.
    QString text;
};

// Pastes `data` into a fresh, unshown input view and reports what it signalled and what it
// inserted. The clipboard takes ownership of `data`, so the `new QMimeData` the cases build is not
// freed here.
PasteOutcome pasteInto(QMimeData *data)
{
    QVKMessageInputTextView view;
    QList<QUrl> files;
    PasteOutcome out;
    // The lambdas capture `out` by reference and have no receiver context; the view emits on this
    // thread, so they run before `paste()` returns and `out` is complete when it is read.
    QObject::connect(&view, &QVKMessageInputTextView::didPasteFileURLs, [&](const QList<QUrl> &urls) {
        out.files << urls;
        ++out.fileCalls;
    });
    QObject::connect(&view, &QVKMessageInputTextView::didPasteImages, [&](const QList<QImage> &images) {
        out.images += int(images.size());
        ++out.imageCalls;
    });
    QGuiApplication::clipboard()->setMimeData(data);
    // Goes through the view's own paste handling, the same path as Ctrl+V, which decides what
    // becomes signals and what becomes text.
    view.paste();
    out.text = view.toPlainText();
    return out;
}

// Local file URLs reach the room in one `didPasteFileURLs` call, keeping their order; pictures
// reach it through `didPasteImages`; only what is neither becomes text. A web address is no local
// file, so it stays text.
TEST(ComposerPaste, FilesAndPicturesGoToTheRoomAndOnlyTheRestBecomesText)
{
    // `files` holds the expected local paths in order, and `text` is the expected input content as
    // UTF-8.
    struct Case {
        const char *name;
        std::function<QMimeData *()> make;
        QStringList files;
        int fileCalls, imageCalls, images;
        const char *text;
    };
    // The last case carries both URLs and a picture: each signal fires once and no text is
    // inserted, so the file manager's URL list is not echoed as text.
    const Case cases[] = {
        {"a screenshot: one picture, no text",
         [] {
             auto *d = new QMimeData;
             d->setImageData(composerTestPicture(40, 30));
             return d;
         },
         {},
         0,
         1,
         1,
         ""},
        {"files copied in the file manager: their URLs in order, not even their names as text",
         [] {
             auto *d = new QMimeData;
             d->setUrls({QUrl::fromLocalFile("/tmp/b.pdf"), QUrl::fromLocalFile("/tmp/a.txt")});
             d->setText("/tmp/b.pdf\n/tmp/a.txt");
             return d;
         },
         {"/tmp/b.pdf", "/tmp/a.txt"},
         1,
         0,
         0,
         ""},
        {"plain text pastes as usual",
         [] {
             auto *d = new QMimeData;
             d->setText("hello there");
             return d;
         },
         {},
         0,
         0,
         0,
         "hello there"},
        {"a copied web address pastes as text",
         [] {
             auto *d = new QMimeData;
             d->setUrls({QUrl("https://example.com/page")});
             d->setText("https://example.com/page");
             return d;
         },
         {},
         0,
         0,
         0,
         "https://example.com/page"},
        {"two files and a picture: both calls once, nothing inserted",
         [] {
             auto *d = new QMimeData;
             d->setUrls({QUrl::fromLocalFile("/tmp/one.docx"), QUrl::fromLocalFile("/tmp/two.m4a")});
             d->setImageData(composerTestPicture(10, 10));
             return d;
         },
         {"/tmp/one.docx", "/tmp/two.m4a"},
         1,
         1,
         1,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // `make()` builds new mime data for each case, so no case sees data another case changed.
        const PasteOutcome out = pasteInto(c.make());
        QStringList files;
        // Compared as local paths, so a case's expectation can be written as plain strings.
        for (const QUrl &url : out.files)
            files << url.toLocalFile();
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(out.fileCalls, c.fileCalls);
        EXPECT_EQ(out.imageCalls, c.imageCalls);
        EXPECT_EQ(out.images, c.images);
        EXPECT_EQ(out.text, QString::fromUtf8(c.text));
    }
}

// ---- long text in the input ----------------------------------------------------------------------------------

QString composerRepeated(const QString &part, int times)
{
    // Concatenates `part` `times` times; zero or a negative count gives an empty string. For
    // example, "word " repeated 40000 times is the 200,000-character paragraph used below.
    QString out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// The three 200,000-character texts: one unbroken run, one paragraph of sentences, and paragraphs long and
// short with blank lines and CR LF line ends.
struct ComposerLongText {
    // Shown in `SCOPED_TRACE` so a failure names the text that caused it.
    const char *name;
    QString text;
};
// Builds each text to exactly 200,000 characters, so every test that uses them works on the same
// amount of text whatever its shape.
QList<ComposerLongText> composerLongTexts()
{
    QString sentences;
    // Sentences are appended until the text reaches 200,000 characters, then the last one is cut
    // mid-sentence by the truncate.
    for (int n = 1; sentences.size() < 200000; ++n)
        sentences += QStringLiteral("Line %1 of the quarterly report: calls answered, queues and rooms. ").arg(n);
    sentences.truncate(200000);
    // 1800 copies of "word " (9000 characters) plus "end." give a 9004-character paragraph, far
    // longer than a block.
    const QString paragraph = composerRepeated(QStringLiteral("word "), 1800) + QStringLiteral("end.");
    // Each repeat is 9004 + 16 (the CR LF, "A short one." and the blank line) + 9004 + 1 = 18025
    // characters; eleven repeats give 198275.
    QString broken = composerRepeated(paragraph + QStringLiteral("\r\nA short one.\n\n") + paragraph + "\n", 11);
    // Pads with 1725 'z' characters after the last line break, so the padding is a final paragraph
    // of its own and the total is 200,000.
    broken += QString(200000 - broken.size(), QLatin1Char('z'));
    return {{"unbroken", QString(200000, QLatin1Char('x'))}, {"sentences", sentences}, {"paragraphs", broken}};
}

// Checks what the input shows against the text typed: its lines, read in order, give the text with a line
// break exactly where one was typed; a line that goes on with its paragraph begins where the paragraph wraps
// (joined with the line before, the text engine breaks at the same place), so no line ends early as if the
// paragraph ended there; and no block is long enough to make a keystroke lay out much.
void expectShownAsTyped(QVKMessageInputTextView &view, const QString &typed)
{
    // Walks every visual line of every block in document order and matches it against `typed` from
    // the start, checking wraps on the way.
    QTextDocument *document = view.document();
    // How much of `typed` the lines read so far account for, including line breaks consumed at
    // block ends.
    qsizetype at = 0;
    // The previous line's text while its paragraph goes on; empty after a typed line break, so the
    // next line has nothing to be joined with.
    QString before;
    qreal beforeWidth = 0;
    // Lines that ended before the text engine would have wrapped them, i.e. a block cut that shows
    // as a line break.
    int early = 0;
    // `QTextBlock::length()` counts the block's trailing separator, which is why the limit at the
    // end is `kBlockChars + 1`.
    int longest = 0;
    bool same = true;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        longest = std::max(longest, block.length());
        // Asking for the bounding rect makes the document layout lay the block out, so
        // `block.layout()` has lines to read.
        document->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // (A line separator, Shift+Return, is a line break of the text as typed.)
            const QString text =
                block.text().mid(line.textStart(), line.textLength()).replace(QChar::LineSeparator, QLatin1Char('\n'));
            // The first line whose text is not the next stretch of `typed` ends the walk; `at`
            // then says where the two part.
            if (typed.mid(at, text.size()) != text) {
                same = false;
                break;
            }
            // Lays out the previous line followed by this one in a fresh layout at the previous
            // line's width. If the first line it makes holds exactly the previous text, the break
            // is where wrapping puts it. If it holds more, say 15 characters where the previous
            // line had 10, the previous line ended early.
            if (!before.isEmpty()) {
                QTextLayout joined(before + text, document->defaultFont());
                joined.setTextOption(document->defaultTextOption());
                joined.beginLayout();
                QTextLine first = joined.createLine();
                first.setLineWidth(beforeWidth);
                joined.endLayout();
                if (first.textLength() != before.size())
                    ++early;
            }
            at += text.size();
            // A line ending in a typed line break (a line separator turned into '\n' above) starts
            // a new typed line, so the next line is not joined with it.
            before = text.endsWith(QLatin1Char('\n')) ? QString() : text;
            beforeWidth = line.width();
            // The line break that ends a block that does not go on (the last line's).
            if (i == layout->lineCount() - 1 && at < typed.size() && typed.at(at) == QLatin1Char('\n')) {
                ++at;
                before.clear();
            }
        }
        if (!same)
            break;
    }
    EXPECT_TRUE(same) << "differs at " << at;
    EXPECT_EQ(at, typed.size());
    EXPECT_EQ(early, 0);
    // A block may hold at most `kBlockChars` characters plus its separator; a longer one would
    // make each keystroke lay out more text.
    EXPECT_LE(longest, QVKMessageInputTextView::kBlockChars + 1);
}

TEST(ComposerLongText, APastedQuarterMegabyteIsHeldInShortBlocksAndShownAndSentAsTyped)
{
    for (const ComposerLongText &c : composerLongTexts()) {
        SCOPED_TRACE(c.name);
        // The expected text has CR LF turned into LF, as the input stores it; the "paragraphs"
        // text has eleven of them, so its typed form is 199,989 characters.
        const QString typed = QString(c.text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QVKMessageInputTextView view;
        // A fixed width and a shown, exposed window are needed so lines wrap at known places and
        // the layout exists.
        view.resize(500, 100);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
        QGuiApplication::clipboard()->setText(c.text);
        view.paste();
        // `EXPECT_TRUE` on the comparison rather than `EXPECT_EQ`, so a failure does not print two
        // quarter-megabyte strings.
        EXPECT_TRUE(view.messageText() == typed);
        // The input recuts its blocks in slices after the paste returns; the layout is checked
        // only once it has finished.
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        {
            SCOPED_TRACE("pasted");
            expectShownAsTyped(view, typed);
        }

        // A key in the middle of the first paragraph; the blocks follow the line it changes.
        QTextCursor cursor(view.document());
        // Document position 1000 is taken as index 1000 of the text, which holds while no block
        // boundary lies before it.
        cursor.setPosition(1000);
        view.setTextCursor(cursor);
        QTest::keyClick(&view, Qt::Key_Q);
        QString expected = typed;
        expected.insert(1000, QLatin1Char('q'));
        EXPECT_TRUE(view.messageText() == expected);
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        {
            SCOPED_TRACE("a key");
            expectShownAsTyped(view, expected);
        }

        // Backspace just after a cut deletes the character before it, Delete just before one the character
        // after it: the cut itself is no character.
        const QTextBlock first = view.document()->begin();
        ASSERT_TRUE(first.next().isValid());
        // Characters of the first block without its separator.
        const int firstLength = first.length() - 1;
        // Whether the first block boundary is a cut (the text goes straight on) or a line break
        // that was typed.
        const bool cut = expected.at(firstLength) != QLatin1Char('\n');
        cursor.setPosition(first.next().position());
        view.setTextCursor(cursor);
        QTest::keyClick(&view, Qt::Key_Backspace);
        // Backspace at the start of the second block: after a cut it removes the last character of
        // the first block, at `firstLength - 1`; after a typed break it removes the '\n' at
        // `firstLength`. For a first block "abc", that is 'c' at 2 or the break at 3.
        expected.remove(cut ? firstLength - 1 : firstLength, 1);
        EXPECT_TRUE(view.messageText() == expected);
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        const QTextBlock again = view.document()->begin();
        // The end of the first block, just before its separator.
        cursor.setPosition(again.length() - 1);
        view.setTextCursor(cursor);
        QTest::keyClick(&view, Qt::Key_Delete);
        // Delete there removes text index `length - 1`: the next block's first character after a
        // cut, or the typed '\n' otherwise.
        expected.remove(again.length() - 1, 1);
        EXPECT_TRUE(view.messageText() == expected);
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        expectShownAsTyped(view, expected);

        // An arrow key steps over a cut as over any line end: one character of the text at a time.
        const QTextBlock start = view.document()->begin();
        const bool cutHere = expected.at(start.length() - 1) != QLatin1Char('\n');
        // Two positions before the end of the first block, so the first Right lands on the block
        // end and the second crosses the boundary.
        cursor.setPosition(start.length() - 2);
        view.setTextCursor(cursor);
        QTest::keyClick(&view, Qt::Key_Right);
        EXPECT_EQ(view.textCursor().position(), start.length() - 1);
        QTest::keyClick(&view, Qt::Key_Right);
        // Crossing a cut passes the next block's first character as well, since the cut itself is
        // no character; crossing a typed break lands at the next block's start. For example, with
        // "ab" cut from "cd", two Rights from before 'b' land after 'c'.
        EXPECT_EQ(view.textCursor().position(), start.next().position() + (cutHere ? 1 : 0));
        QTest::keyClick(&view, Qt::Key_Left);
        QTest::keyClick(&view, Qt::Key_Left);
        // Two Lefts undo the two Rights exactly, cut or not.
        EXPECT_EQ(view.textCursor().position(), start.length() - 2);

        // A line break typed in a long paragraph is one; undone, the text is as before.
        const QString beforeBreak = expected;
        // (The first block holds well over 500 characters, so that place is the same in the text.)
        ASSERT_GT(view.document()->begin().length(), 500);
        // Position 500 in the document is index 500 in the text, because the first block holds
        // more than 500 characters.
        cursor.setPosition(500);
        view.setTextCursor(cursor);
        QTest::keyClick(&view, Qt::Key_Return);
        expected.insert(500, QLatin1Char('\n'));
        EXPECT_TRUE(view.messageText() == expected);
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        expectShownAsTyped(view, expected);
        // A single Ctrl+Z takes back only the Return, so the break was one undo step.
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_TRUE(view.messageText() == beforeBreak);

        // A copy across a cut is the text as typed.
        const QTextBlock top = view.document()->begin();
        // A selection from 10 characters before the first block's end to 10 characters into the
        // second block.
        cursor.setPosition(top.length() - 1 - 10);
        cursor.setPosition(top.next().position() + 10, QTextCursor::KeepAnchor);
        view.setTextCursor(cursor);
        view.copy();
        const int from = top.length() - 1 - 10;
        const bool joins = beforeBreak.at(top.length() - 1) != QLatin1Char('\n');
        // Across a cut the copy is 10 + 10 = 20 characters of text; across a typed break the '\n'
        // adds one, giving 21.
        EXPECT_TRUE(QGuiApplication::clipboard()->text() == beforeBreak.mid(from, joins ? 20 : 21));
    }
}

TEST(ComposerLongText, TheCutsMovingAreNoChangeOfTheTypedText)
{
    // Whoever follows the typed text (the chat room, which reads the whole text out at each change) hears of each
    // change once, never of the reflow's slices: a busy machine makes many more of them for the same paste.
    QVKMessageInputTextView view;
    view.resize(500, 100);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    // `typedTextChanged` reports changes of the typed text, while `textChanged` also fires for
    // each recut of the blocks.
    QSignalSpy typed(&view, &QVKMessageInputTextView::typedTextChanged);
    QSignalSpy shown(&view, &QPlainTextEdit::textChanged);
    struct Step {
        const char *what;
        std::function<void()> act;
        int typedAfter;
    };
    // 200,000 characters in one paragraph, long enough that reflowing it takes many slices.
    const QString pasted = composerRepeated(QStringLiteral("word "), 40000);
    const Step steps[] = {
        {"a paste", [&] { QGuiApplication::clipboard()->setText(pasted); view.paste(); }, 1},
        {"one whole in one piece", [&] { view.insertPlainText(pasted); }, 2},
        {"a keystroke", [&] { QTest::keyClick(&view, Qt::Key_A); }, 3},
        {"a word at its start (every cut moves)", [&] {
             QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
             QTest::keyClicks(&view, QStringLiteral("hi "));
         }, 6},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // Each step must have settled before the count is checked, so slices still arriving would
        // show up as extra changes.
        step.act();
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        EXPECT_EQ(typed.size(), step.typedAfter);
    }
    // The cuts did move meanwhile (the plain text edit told of each move).
    EXPECT_GT(shown.size(), typed.size());
    // "hi " went in at the start after Ctrl+Home, while the earlier 'a' was typed at the end after
    // the two pastes.
    EXPECT_TRUE(view.messageText() == "hi " + pasted + pasted + "a");
}

TEST(ComposerLongText, AParagraphInsertedWholeIsCutBeforeTheNextKeyGoesIn)
{
    // Typing "start " first puts the long paragraph inside a paragraph that already has text.
    QVKMessageInputTextView view;
    view.resize(500, 100);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    QTest::keyClicks(&view, QStringLiteral("start "));
    const QString whole = QStringLiteral("word ").repeated(40000);
    view.insertPlainText(whole);
    // The key comes straight after the insertion, without waiting for the reflow, so the long
    // paragraph must already be cut by then.
    QTest::keyClick(&view, Qt::Key_A);
    int longest = 0;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
        longest = std::max(longest, block.length());
    // Checked before the reflow has finished, hence the limit is measured against the block
    // lengths as they are right after the key.
    EXPECT_LE(longest, QVKMessageInputTextView::kBlockChars + 2);
    EXPECT_TRUE(view.messageText() == "start " + whole + "a");
    ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
    expectShownAsTyped(view, "start " + whole + "a");
}

TEST(ComposerLongText, ALongDraftPutBackIsHeldInShortBlocksWithNothingToUndo)
{
    for (const ComposerLongText &c : composerLongTexts()) {
        SCOPED_TRACE(c.name);
        const QString typed = QString(c.text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
        QVKMessageInputTextView view;
        view.resize(500, 100);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
        // `setMessageText` puts back a saved draft; unlike a paste, it must leave no undo history.
        view.setMessageText(typed);
        EXPECT_TRUE(view.messageText() == typed);
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        expectShownAsTyped(view, typed);
        EXPECT_FALSE(view.document()->isUndoAvailable());
        EXPECT_FALSE(view.canUndo());
        // Ctrl+Z with no history leaves the draft as it was.
        QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_TRUE(view.messageText() == typed);
        // Narrower: the blocks follow the new width.
        view.resize(300, 100);
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        expectShownAsTyped(view, typed);
        EXPECT_FALSE(view.document()->isUndoAvailable());
        EXPECT_FALSE(view.canUndo());
    }
}

TEST(ComposerLongText, TheTextReadsInTheDirectionOfItsFirstLetterInEveryBlock)
{
    // A paragraph far longer than a block whose words change direction: each block it is held in reads in the
    // direction the message will be shown in (that of its first letter), from the edge that direction starts at,
    // whatever the words it happens to start with; typing another first letter turns the whole.
    const QString arabic = QStringLiteral("\u0645\u0631\u062D\u0628\u0627");
    QString mixed;
    // Every third word is the right-to-left word; the others are 1 to 4 copies of a Latin letter,
    // e.g. i = 1 gives "bb", i = 2 gives "ccc", i = 4 gives "e". 3000 words make a paragraph far
    // longer than a block.
    for (int i = 0; i < 3000; ++i)
        mixed += (i % 3 == 0 ? arabic : QString(1 + i % 4, QLatin1Char('a' + i % 26))) + QLatin1Char(' ');
    QVKMessageInputTextView view;
    view.resize(500, 100);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    // Checks every block of the document against one reading direction, here that of the whole
    // message.
    const auto expectReads = [&](bool rightToLeft) { expectReadsInOneDirection(view.document(), rightToLeft); };
    {
        SCOPED_TRACE("right to left");
        // Starting with the right-to-left word makes the whole text right to left.
        QGuiApplication::clipboard()->setText(arabic + QLatin1Char(' ') + mixed);
        view.paste();
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        expectReads(true);
    }
    {
        SCOPED_TRACE("a Latin word typed first");
        view.moveCursor(QTextCursor::Start);
        // Typing Latin letters at the very start changes the first letter, so every block, even
        // far down, must turn to left to right.
        QTest::keyClicks(&view, QStringLiteral("abc "));
        ASSERT_EVENTUALLY(view.isReflowing(), false, test::kSuiteBoundWaitMs);
        EXPECT_TRUE(view.messageText() == QStringLiteral("abc ") + arabic + QLatin1Char(' ') + mixed);
        expectReads(false);
    }
    // The first letter as the bubble reads it: past digits, emoji and line breaks, not inside an isolate.
    struct Case {
        const char *name;
        QString text;
        Qt::LayoutDirection direction;
    };
    // Digits are skipped, so the right-to-left word after them decides. In the emoji case "abc"
    // decides, and in the isolate case the letters inside it are skipped. Empty text reads left to
    // right.
    for (const Case &c : {Case{"digits first", QStringLiteral("123\n") + arabic, Qt::RightToLeft},
                          Case{"an emoji first", QStringLiteral("\U0001F600 abc ") + arabic, Qt::LeftToRight},
                          Case{"inside an isolate", QStringLiteral("\u2066abc\u2069 ") + arabic, Qt::RightToLeft},
                          Case{"empty", QString(), Qt::LeftToRight}}) {
        SCOPED_TRACE(c.name);
        view.setMessageText(c.text);
        EXPECT_EQ(view.document()->defaultTextOption().textDirection(), c.direction);
        // `QString::isRightToLeft` applies the same first-strong-letter rule, so the view's choice
        // matches Qt's own for each case.
        EXPECT_EQ(c.text.isRightToLeft(), c.direction == Qt::RightToLeft);
    }
}

TEST(ComposerDrop, OnlyDropsNamingLocalFilesAreTakenAndTheirPathsPassUntouched)
{
    QTemporaryDir dir;
    // A folder with a space in its name, to show the path is handed on unescaped.
    const QString folder = dir.path() + "/Holiday pictures";
    ASSERT_TRUE(QDir().mkpath(folder));
    struct Case {
        const char *name;
        QList<QUrl> urls;
        std::optional<QStringList> paths;
    };
    const Case cases[] = {
        {"a web link is refused", {QUrl("https://example.com/")}, std::nullopt},
        {"a folder is handed on like a file", {QUrl::fromLocalFile(folder)}, QStringList{folder}},
        {"files in order",
         {QUrl::fromLocalFile("/tmp/z.bin"), QUrl::fromLocalFile("/tmp/a.bin")},
         QStringList{"/tmp/z.bin", "/tmp/a.bin"}},
        {"nothing", {}, std::nullopt},
    };
    QWidget room;
    room.resize(300, 200);
    QWidget underneath(&room);
    // A child covering the whole room, standing in for the views under the drop area.
    underneath.setGeometry(0, 0, 300, 200);
    QVKDropView drop(&room);
    QStringList dropped;
    int drops = 0;
    QObject::connect(&drop, &QVKDropView::didDropFiles, [&](const QStringList &paths) {
        dropped = paths;
        ++drops;
    });
    // Clicks reach the view underneath.
    EXPECT_EQ(room.childAt(QPoint(150, 100)), &underneath);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // `droppedFilePaths` gives the local paths, or nothing when the drop is refused: a web
        // link or no URLs at all.
        EXPECT_EQ(droppedFilePaths([&] {
                      // Static so the pointer outlives the lambda; each case overwrites its URLs.
                      static QMimeData d;
                      d.setUrls(c.urls);
                      return &d;
                  }()),
                  c.paths);
        QMimeData data;
        data.setUrls(c.urls);
        // Anything dragged in is welcome and tints the drop area; the drop decides.
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&room, &enter);
        EXPECT_TRUE(enter.isAccepted());
        // Whatever the drag offers, the drop action is set to copy.
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        EXPECT_TRUE(drop.isHighlighted());
        QDropEvent event(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // Cleared first, so acceptance after sending the event can only come from the drop
        // handling.
        event.setAccepted(false);
        // The drop count before, so the check can tell exactly one `didDropFiles` per accepted
        // drop and none per refused one.
        const int before = drops;
        QCoreApplication::sendEvent(&room, &event);
        EXPECT_FALSE(drop.isHighlighted());
        EXPECT_EQ(event.isAccepted(), c.paths.has_value());
        EXPECT_EQ(drops - before, c.paths ? 1 : 0);
        if (c.paths) {
            EXPECT_EQ(dropped, *c.paths);
        }
    }
    // An empty drag that enters and leaves without dropping must clear the tint too.
    QMimeData data;
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&room, &enter);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&room, &leave);
    EXPECT_FALSE(drop.isHighlighted());
}

TEST(ComposerLinks, OnlyTheAddressIsALinkAndMarkupStaysText)
{
    struct Case {
        const char *text;
        // `start` is a UTF-16 offset into the text.
        QList<std::pair<int, QString>> links; // start, text
    };
    const Case cases[] = {
        {"see https://example.com/a?b=1 today", {{4, "https://example.com/a?b=1"}}},
        {"no link here, just www and http", {}},
        {"end of sentence www.example.org.", {{16, "www.example.org"}}},
        {"(http://x.example/wiki/A_(b)) and HTTPS://Y.example",
         {{1, "http://x.example/wiki/A_(b)"}, {34, "HTTPS://Y.example"}}},
        // Emoji count as two UTF-16 units each.
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 http://e.example", {{5, "http://e.example"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QList<std::pair<int, QString>> found;
        for (const DetectedLink &link : detectLinks(QString::fromUtf8(c.text)))
            found << std::make_pair(link.start, link.text);
        EXPECT_EQ(found, c.links);
    }
    // An empty result means there is nothing to link, so the caller keeps the text plain.
    EXPECT_EQ(linkedRichText("no link", Qt::blue), QString());
    // An address ends before markup characters.
    EXPECT_EQ(linkedRichText("<b>a</b> & https://e.example/?q=1&r=<2>", QColor(0, 0, 255)),
              "&lt;b&gt;a&lt;/b&gt; &amp; <a href=\"https://e.example/?q=1&amp;r=\" "
              "style=\"color:#0000ff; text-decoration:underline\">https://e.example/?q=1&amp;r=</a>&lt;2&gt;");

    QVKMessageTextField field;
    // Without an address the field stays plain text, so "<i>" is shown as typed rather than as
    // markup.
    field.setStringValue("plain <i>text</i>");
    EXPECT_EQ(field.textFormat(), Qt::PlainText);
    EXPECT_EQ(field.text(), "plain <i>text</i>");
    field.setStringValue("go to www.example.org now");
    EXPECT_EQ(field.textFormat(), Qt::RichText);
    // `stringValue()` still returns the text as set, not the rich text built for display.
    EXPECT_TRUE(field.text().contains("<a href=\"www.example.org\""));
    EXPECT_EQ(field.stringValue(), "go to www.example.org now");
}

TEST(ComposerTiles, PreviewOnlyForLowerCasePictureNamesElseTheKindsIcon)
{
    struct Case {
        const char *path;
        bool preview;
        const char *icon;
    };
    // Preview is only for lower-case jpg, jpeg and png, so "PHOTO.JPG" gets none. The kind's icon
    // does not depend on case ("report.PDF" is a pdf). A folder gets the binary icon.
    const Case cases[] = {
        {"/f/photo.jpg", true, "file_cell_icon_binary"},         {"/f/photo.jpeg", true, "file_cell_icon_binary"},
        {"/f/shot.png", true, "file_cell_icon_binary"},          {"/f/PHOTO.JPG", false, "file_cell_icon_binary"},
        {"/f/report.PDF", false, "file_cell_icon_pdf"},          {"/f/letter.docx", false, "file_cell_icon_text"},
        {"/f/clip.m4a", false, "file_cell_icon_audio"},          {"/f/film.mov", false, "file_cell_icon_video"},
        {"/f/Holiday pictures", false, "file_cell_icon_binary"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const QUrl url = QUrl::fromLocalFile(QString::fromUtf8(c.path));
        EXPECT_EQ(isPreviewExtension(url), c.preview);
        EXPECT_EQ(fileCellIconName(url), QString::fromUtf8(c.icon));
    }
}

TEST(ComposerTiles, TheStripListsFilesThenTheAddTileWithExactChangesAndPreviewsDecodedLater)
{
    QTemporaryDir dir;
    const QString picture = dir.path() + "/a.png";
    ASSERT_TRUE(composerTestPicture(600, 300).save(picture));
    const QString broken = dir.path() + "/broken.png";
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a picture");
    f.close();
    const QUrl a = QUrl::fromLocalFile(picture), b = QUrl::fromLocalFile(broken),
               c = QUrl::fromLocalFile(dir.path() + "/c.pdf");

    PendingAttachmentModel model;
    // The tester checks every signal and index the model gives against the model rules and aborts
    // at the first breach.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(model.rowCount(), 1);
    // An empty strip still has one row, the tile that adds files.
    EXPECT_TRUE(model.index(0).data(PendingAttachmentModel::IsAddTileRole).toBool());

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy decoded(&model, &PendingAttachmentModel::previewDecoded);
    // The rowsInserted arguments are parent, first and last. The first call inserts rows 0–1; the
    // second only appends row 2, since a and b are unchanged.
    model.setURLs({a, b});
    model.setURLs({a, b, c});
    ASSERT_EQ(inserted.size(), 2);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 1);
    EXPECT_EQ(inserted[1][1].toInt(), 2);
    EXPECT_EQ(inserted[1][2].toInt(), 2);
    // Three files plus the add tile, which stays last.
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_TRUE(model.index(3).data(PendingAttachmentModel::IsAddTileRole).toBool());
    EXPECT_EQ(model.index(2).data(PendingAttachmentModel::IconNameRole).toString(), "file_cell_icon_pdf");

    // Not decoded on the caller's thread: nothing yet, then the picture arrives as a change of its row.
    EXPECT_FALSE(model.index(0).data(PendingAttachmentModel::PreviewRole).isValid());
    EXPECT_FALSE(model.index(1).data(PendingAttachmentModel::PreviewRole).isValid());
    // Both pictures report back, the unreadable one too, which simply gets no preview.
    ASSERT_EVENTUALLY(decoded.size(), 2);
    const QImage preview = model.index(0).data(PendingAttachmentModel::PreviewRole).value<QImage>();
    // 600x300 scaled to fit 256 wide keeps its 2:1 shape: 256x128.
    EXPECT_EQ(preview.size(), QSize(256, 128));
    // An unreadable picture keeps its icon.
    EXPECT_FALSE(model.index(1).data(PendingAttachmentModel::PreviewRole).isValid());
    EXPECT_EQ(model.index(1).data(PendingAttachmentModel::IconNameRole).toString(), "file_cell_icon_binary");

    // Dropping b from the list removes only its row, 1, leaving a and c untouched.
    model.setURLs({a, c});
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 1);
    EXPECT_EQ(removed[0][2].toInt(), 1);
    EXPECT_EQ(model.urls(), (QList<QUrl>{a, c}));
    model.setURLs({});
    // One removal already happened; clearing may come as a removal or as a reset, so together they
    // make two.
    EXPECT_EQ(removed.size() + reset.size(), 2);
    EXPECT_EQ(model.rowCount(), 1);
}

// Records the bytes "take <n>" into its file; finishes when stopped (or fails when told).
class ComposerFakeRecorder : public VoiceRecorder
{
public:
    // `takes` is shared by every recorder a session makes, so a file's "take n" tells which take
    // wrote it, across recorders.
    explicit ComposerFakeRecorder(int *takes, bool failToPrepare = false)
        : m_takes(takes), m_failToPrepare(failToPrepare)
    {}
    bool prepare(const QString &path) override
    {
        m_path = path;
        return !m_failToPrepare;
    }
    // Each take overwrites the file, so it holds only the latest take, e.g. "take 3" after three
    // starts.
    void record() override
    {
        QFile file(m_path);
        if (file.open(QIODevice::WriteOnly))
            file.write("take " + QByteArray::number(++*m_takes));
    }
    // Reports success at once, so a session's `send()` sees the take finished before it returns.
    void stop() override { emit finished(true); }
    QString filePath() const override { return m_path; }

private:
    // Points at the fixture's counter; not owned.
    int *m_takes;
    bool m_failToPrepare;
    QString m_path;
};

class ComposerVoiceClipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A database for one local account; its local contact must exist for the conversation to
        // be built.
        database = std::make_shared<QVChatDatabaseManager>(QStringLiteral("voice.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        auto remote = main().insert<QVContact>();
        remote->setUserId(QStringLiteral("2002"));
        // The conversation between the local contact and a remote one, saved so queries find it.
        chat = main().insert<QVConversation>();
        chat->setLocalContact(database->localContact().get());
        chat->setRemoteContact(remote.get());
        ASSERT_TRUE(main().save());
        // Recordings go in a folder of a temporary directory, so `recordingFiles()` sees only this
        // test's files.
        folder = recordings.path() + "/voice";
        ASSERT_TRUE(QDir().mkpath(folder));
        // A fixed clock; the session reads it through `now`, so tests move time by changing
        // `clock`.
        clock = QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    }
    void TearDown() override
    {
        // The session goes first, as its sources call back into `chat` and `database`;
        // `drainEvents` then runs deletions posted during release.
        session.reset();
        chat.reset();
        database.reset();
        drainEvents();
    }
    Context &main() { return *database->persistenceController()->mainContext(); }
    // Each call replaces the session. The lambdas read the fixture's fields when the session calls
    // them, so a test sets `failMove`, `reply` or `clock` before the call that needs it.
    VoiceClipSession &open()
    {
        session = std::make_unique<VoiceClipSession>();
        VoiceClipSession::Sources s;
        // Counts recorders made, showing whether a session reuses one across cancelled takes.
        s.makeRecorder = [this]() -> std::unique_ptr<VoiceRecorder> {
            ++recordersMade;
            // `failToPrepare` is read when the recorder is made, so it must be set before
            // `start()`.
            return std::make_unique<ComposerFakeRecorder>(&takes, failToPrepare);
        };
        s.mainContext = [this] { return &main(); };
        s.localContact = [this] { return database->localContact(); };
        s.conversation = [this] { return chat; };
        s.replyMessage = [this] { return reply; };
        s.replySent = [this] { ++repliesClosed; };
        // With `failMove` set, the move fails without touching the file.
        s.moveFile = [this](const QString &from, const QString &to) {
            if (failMove)
                return false;
            return QFile::rename(from, to);
        };
        // Records the attachment's local path in place of an upload.
        s.upload = [this](QVAttachment &attachment) { uploaded << attachment.localFileURL(); };
        s.now = [this] { return clock; };
        s.folder = folder;
        session->setSources(s);
        return *session;
    }
    // Every message of the conversation, newest first and up to 100, so a reply being answered is
    // counted too.
    QList<QVMessagePtr> clips()
    {
        QList<QVMessagePtr> out;
        for (const auto &m : main().fetchAs<QVMessage>(queries::newestMessagesInConversation(chat->objectID(), 100)))
            out << m;
        return out;
    }
    // Files left in the recording folder; an empty list means no recording was left behind.
    QStringList recordingFiles() const { return QDir(folder).entryList(QDir::Files); }

    std::shared_ptr<QVChatDatabaseManager> database;
    QVConversationPtr chat;
    // When set, the session's clip answers this message.
    QVMessagePtr reply;
    std::unique_ptr<VoiceClipSession> session;
    QTemporaryDir recordings;
    QString folder;
    QDateTime clock;
    int takes = 0;
    int recordersMade = 0;
    int repliesClosed = 0;
    bool failToPrepare = false;
    bool failMove = false;
    QStringList uploaded;
};

namespace {

// `seconds` of a 440 Hz tone as 16-bit mono samples at 8 kHz.
QByteArray composerTone(double seconds)
{
    QByteArray samples;
    // 8000 samples per second, e.g. 2.5 s gives 20000 samples, 40000 bytes.
    const int count = int(seconds * 8000);
    samples.resize(count * 2);
    auto *out = reinterpret_cast<qint16 *>(samples.data());
    for (int i = 0; i < count; ++i)
        out[i] = qint16(8000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    return samples;
}

// A RIFF/WAVE file of those samples.
bool writeComposerWav(const QString &path, const QByteArray &samples)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
    // The RIFF size counts everything after its own field: 36 header bytes plus the samples.
    file.write("RIFF" + le32(36 + quint32(samples.size())) + "WAVE");
    // A 16-byte PCM format chunk: format 1, one channel, 8000 Hz, 16000 bytes per second (8000 ×
    // 2), frames of 2 bytes, 16 bits.
    file.write("fmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(16));
    file.write("data" + le32(quint32(samples.size())) + samples);
    return true;
}

// Records `seconds` of tone as the program does: AAC in an MPEG-4 audio file.
class ComposerToneRecorder : public VoiceRecorder
{
public:
    // Writes a real AAC clip of `seconds` of tone, so lengths can be measured from a file the
    // program itself encodes.
    explicit ComposerToneRecorder(double seconds) : m_seconds(seconds) {}
    bool prepare(const QString &path) override
    {
        m_path = path;
        return true;
    }
    void record() override {}
    // Encoding happens inside `stop()`, so the file exists by the time `finished` reports the
    // encoder's result.
    void stop() override { emit finished(writeAacFile(composerTone(m_seconds), 8000, m_path)); }
    QString filePath() const override { return m_path; }

private:
    double m_seconds;
    QString m_path;
};

} // namespace

// A take keeps at most its own length of what the microphone handed over, the newest of it in whole frames:
// a burst the sound server had buffered before the take began is not part of the clip.
TEST(ComposerClipLength, ATakeKeepsNoMoreThanItsLengthOfTheNewestSamples)
{
    // Frames of two equal bytes whose values cycle through 50, so the check at the end can tell
    // which frames were kept.
    auto samples = [](int frames, char first) {
        QByteArray out;
        for (int i = 0; i < frames; ++i)
            out += QByteArray(2, char(first + i % 50));
        return out;
    };
    const struct {
        const char *what;
        int receivedFrames;
        int extraBytes;
        qint64 takeMs;
        int keptFrames;
    } cases[] = {
        {"a 4.5 s take handed 10 s", 80000, 0, 4500, 36000},
        {"a 2.5 s take handed 4.03 s", 32240, 0, 2500, 20000},
        {"as many as the take", 12000, 0, 1500, 12000},
        {"fewer than the take", 11000, 0, 1500, 11000},
        {"a half frame at the end", 12000, 1, 1000, 8000},
        {"no take", 100, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray received = samples(c.receivedFrames, 'a') + QByteArray(c.extraBytes, 'z');
        const QByteArray kept = samplesOfTake(received, c.takeMs, 8000, 1);
        EXPECT_EQ(kept.size(), c.keptFrames * 2);
        // The kept bytes must be the last whole frames received, before any stray byte.
        EXPECT_EQ(kept, received.first(c.receivedFrames * 2).last(c.keptFrames * 2)) << "the newest frames";
    }
}

TEST(ComposerClipLength, TheLengthIsReadFromOurOwnClipsAndFromWaveFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // 2.5 s of tone encoded by the program; the reading is allowed up to 2650 ms.
    ASSERT_TRUE(writeAacFile(composerTone(2.5), 8000, dir.filePath("own.m4a")));
    // 65.25 s at 8000 Hz is 522000 samples, read back exactly as 65250 ms and labelled 01:05.
    ASSERT_TRUE(writeComposerWav(dir.filePath("peer.wav"), composerTone(65.25)));
    QFile junk(dir.filePath("junk.m4a"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // A file named like a clip but holding no sound.
    junk.write("take 1");
    junk.close();
    struct Case {
        const char *file;
        qint64 fromMs, toMs; // inclusive; -1: none
        const char *label;   // what a downloaded clip's bubble shows
    };
    const Case cases[] = {
        {"own.m4a", 2500, 2650, "00:00/00:02"}, // the encoder's priming may add a frame, never a second
        {"peer.wav", 65250, 65250, "00:00/01:05"},
        {"junk.m4a", -1, -1, "00:00/00:00"},
        {"missing.m4a", -1, -1, "00:00/00:00"},
    };
    for (const Case &c : cases) {
        const std::optional<qint64> ms = audioFileMilliseconds(dir.filePath(c.file));
        if (c.fromMs < 0) {
            EXPECT_FALSE(ms) << c.file;
        } else {
            ASSERT_TRUE(ms) << c.file;
            EXPECT_GE(*ms, c.fromMs) << c.file;
            EXPECT_LE(*ms, c.toMs) << c.file;
        }
        // With no length, the bubble label reads zero for both parts.
        EXPECT_EQ(bubbles::clipDurationLabel(bubbles::clipSecondsOfFile(dir.filePath(c.file))), c.label) << c.file;
    }
}

TEST_F(ComposerVoiceClipTest, EveryClipKeepsItsLengthWhetherRecordedHereOrReceived)
{
    // Recorded here: measured once its file is in place, and saved.
    VoiceClipSession &s = open();
    // Replaces the sources `open()` set with a tone recorder of 3.2 s and an upload that does
    // nothing.
    session->setSources([this] {
        VoiceClipSession::Sources sources;
        sources.makeRecorder = [] { return std::make_unique<ComposerToneRecorder>(3.2); };
        sources.mainContext = [this] { return &main(); };
        sources.localContact = [this] { return database->localContact(); };
        sources.conversation = [this] { return chat; };
        sources.upload = [](QVAttachment &) {};
        sources.now = [this] { return clock; };
        sources.folder = folder;
        return sources;
    }());
    s.start();
    // `send()` stops the take, and the tone recorder encodes before it returns, so the message
    // exists right after.
    s.send();
    ASSERT_EQ(clips().size(), 1);
    const QVAttachmentPtr own = clips()[0]->attachment();
    // The length is measured after the file is in place, so it may arrive later.
    ASSERT_EVENTUALLY(own->duration().hasValue(), true);
    // 3200 ms of tone reads as at least 3200 ms, with encoder padding kept under 3400.
    EXPECT_GE(own->duration().integerValue(), 3200);
    EXPECT_LT(own->duration().integerValue(), 3400);
    EXPECT_FALSE(main().hasChanges());
    // 3200 ms shows as 3 whole seconds.
    EXPECT_EQ(bubbles::BubbleContent::of(*clips()[0]).clipSeconds, std::optional<qint64>(3));

    // Received: measured when the download ends. A file that is no sound, and a file that is no clip, get none.
    struct Case {
        const char *name;
        int type;
        // A plain function pointer: these lambdas capture nothing, and each builds its bytes in a
        // temporary directory of its own.
        QByteArray (*bytes)();
        std::optional<qint64> ms;
    };
    const Case cases[] = {
        {"in.wav", AttachmentType::AudioClip,
         [] {
             QTemporaryDir d;
             writeComposerWav(d.filePath("x.wav"), composerTone(1.5));
             return fileBytes(d.filePath("x.wav"));
         },
         1500},
        {"in.m4a", AttachmentType::AudioClip,
         [] {
             QTemporaryDir d;
             writeAacFile(composerTone(4.0), 8000, d.filePath("x.m4a"));
             return fileBytes(d.filePath("x.m4a"));
         },
         4000},
        {"broken.m4a", AttachmentType::AudioClip, [] { return QByteArray("not sound"); }, std::nullopt},
        {"song.wav", AttachmentType::File,
         [] {
             QTemporaryDir d;
             writeComposerWav(d.filePath("x.wav"), composerTone(1.0));
             return fileBytes(d.filePath("x.wav"));
         },
         std::nullopt},
    };
    int measured = 0;
    // Counts the keeper's `measured` signals, one per clip measured.
    QObject::connect(&s.clipLengths(), &ClipLengthKeeper::measured, [&] { ++measured; });
    int n = 0;
    for (const Case &c : cases) {
        const auto attachment =
            QVAttachment::attachmentWithFileName(QString::fromLatin1(c.name), QStringLiteral("audio/x"), c.type, &main());
        // An incoming message from the remote contact, carrying the attachment as a downloaded
        // clip would.
        const auto message = QVMessage::newMessageWithUid(QStringLiteral("in-%1").arg(++n), VoiceClipSession::kClipText,
                                                          attachment.get(), chat->remoteContact().get(), true,
                                                          clock, true, 1, QString(), chat.get(), &main(), false);
        attachment->setInMessage(message.get());
        ASSERT_TRUE(main().save());
        // The bytes are written where the attachment's file is kept, as a finished download leaves
        // them.
        QFile file(attachment->localFileURL());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.bytes());
        file.close();
        const int before = measured;
        // The download-finished notification is what starts the measuring.
        NotificationCenter::defaultCenter().post(kAttachmentDownloadDidSuccessNotification,
                                                 QVariant::fromValue(attachment),
                                                 AttachmentDownloadInfo{message->uid()}.toUserInfo());
        // Waits until the keeper holds no measuring in progress, whether it found a length or not.
        EXPECT_EVENTUALLY(s.clipLengths().pendingCount(), 0);
        drainEvents();
        if (!c.ms) {
            EXPECT_FALSE(attachment->duration().hasValue()) << c.name;
            EXPECT_EQ(measured, before) << c.name;
            continue;
        }
        ASSERT_TRUE(attachment->duration().hasValue()) << c.name;
        EXPECT_GE(attachment->duration().integerValue(), *c.ms) << c.name;
        // Within 200 ms above the tone's length.
        EXPECT_LT(attachment->duration().integerValue(), *c.ms + 200) << c.name;
        EXPECT_EQ(measured, before + 1) << c.name;
        // The measured length is saved, not left as an unsaved change.
        EXPECT_FALSE(main().hasChanges()) << c.name;
    }
}

TEST_F(ComposerVoiceClipTest, TheLabelCountsMinutesAndSecondsAndWrapsAfterAnHour)
{
    // The label wraps after an hour: 3599 s reads 59:59 but 3600 s reads 00:00.
    const std::pair<qint64, const char *> cases[] = {{0, "00:00"}, {75, "01:15"}, {3599, "59:59"}, {3600, "00:00"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(VoiceClipSession::durationText(seconds), QString::fromLatin1(text)) << seconds;
    VoiceClipSession &s = open();
    s.start();
    EXPECT_TRUE(s.isRecording());
    // The session counts from the clock `now` returns, so advancing it 75 s makes the label 01:15.
    clock = clock.addSecs(75);
    EXPECT_EQ(s.durationText(), "01:15");
    s.cancel();
    EXPECT_EQ(s.durationText(), "00:00");
}

TEST_F(ComposerVoiceClipTest, CancellingTwiceThenSendingSendsOnlyTheLastRecordingAndLeavesNoRecording)
{
    VoiceClipSession &s = open();
    s.start();
    // The recording's file must lie in the fixture's folder and end in .m4a.
    const QString path = s.recordingPath();
    EXPECT_EQ(QFileInfo(path).suffix(), "m4a");
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    s.cancel();
    // Cancelling deletes the recording file.
    EXPECT_EQ(recordingFiles(), QStringList());
    s.start();
    // A cancelled recording's recorder records again, into the same file.
    EXPECT_EQ(s.recordingPath(), path);
    s.cancel();
    s.start();
    s.send();
    // Three starts, two of them cancelled, made one recorder, whose takes counted 1, 2 and 3.
    EXPECT_EQ(recordersMade, 1);
    // After sending, the recording has been moved out of the folder.
    EXPECT_EQ(recordingFiles(), QStringList());
    const QList<QVMessagePtr> sent = clips();
    ASSERT_EQ(sent.size(), 1);
    const QVMessagePtr clip = sent[0];
    EXPECT_EQ(clip->text(), "[audio clip]");
    EXPECT_FALSE(clip->isIncoming().boolValue());
    EXPECT_TRUE(clip->isRead().boolValue());
    // A sent clip is outgoing and read, with state 0, its attachment of type 1 and the fixed
    // "[audio clip]" text.
    EXPECT_EQ(clip->state().intValue(), 0);
    const QVAttachmentPtr attachment = clip->attachment();
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->mimeType(), "audio/mp4");
    EXPECT_EQ(attachment->attachmentType().intValue(), 1);
    // The name is the clock's seconds since the epoch with three decimals; five seconds later it
    // is the same number plus 5.
    EXPECT_EQ(attachment->fileName(), "1797156000.000.m4a");
    EXPECT_EQ(fileBytes(attachment->localFileURL()), "take 3");
    // Only the moved file is uploaded, once.
    EXPECT_EQ(uploaded, QStringList{attachment->localFileURL()});
    EXPECT_FALSE(main().hasChanges());

    // The next clip has a recorder, a file and a name of its own.
    clock = clock.addSecs(5);
    s.start();
    EXPECT_NE(s.recordingPath(), path);
    s.send();
    EXPECT_EQ(recordersMade, 2);
    ASSERT_EQ(clips().size(), 2);
    EXPECT_EQ(clips()[0]->attachment()->fileName(), "1797156005.000.m4a");
    EXPECT_EQ(fileBytes(clips()[0]->attachment()->localFileURL()), "take 4");
}

TEST_F(ComposerVoiceClipTest, AClipWhoseFileCannotBeMovedIsFailedNotSendingForEver)
{
    failMove = true;
    VoiceClipSession &s = open();
    s.start();
    s.send();
    const QList<QVMessagePtr> sent = clips();
    ASSERT_EQ(sent.size(), 1);
    // The message is still saved, with state 2, and nothing is uploaded. The recording file does
    // not stay behind.
    EXPECT_EQ(sent[0]->state().intValue(), 2);
    EXPECT_FALSE(main().hasChanges());
    EXPECT_EQ(uploaded, QStringList());
    EXPECT_EQ(recordingFiles(), QStringList());
}

TEST_F(ComposerVoiceClipTest, AClipRecordedWhileReplyingAnswersThatMessageAndClosesTheReply)
{
    // A saved incoming message, one minute older than the clip, set as the message being answered.
    reply = main().insert<QVMessage>();
    reply->setUid("answered-1");
    reply->setText("question");
    reply->setTime(clock.addSecs(-60));
    reply->setIsIncoming(true);
    reply->setInConversation(chat.get());
    ASSERT_TRUE(main().save());
    VoiceClipSession &s = open();
    s.start();
    s.send();
    const QList<QVMessagePtr> all = clips();
    // `clips()` lists the answered message too, newest first, so the clip is at index 0.
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0]->text(), "[audio clip]");
    EXPECT_EQ(all[0]->replyTo(), "answered-1");
    // The reply is closed once, after the clip went out.
    EXPECT_EQ(repliesClosed, 1);
}

TEST_F(ComposerVoiceClipTest, WithoutARecorderTheBarStillShowsButNothingIsSent)
{
    failToPrepare = true;
    VoiceClipSession &s = open();
    // Counts each change of the recording state.
    QSignalSpy recording(&s, &VoiceClipSession::recordingChanged);
    s.start();
    EXPECT_TRUE(s.isRecording());
    s.send();
    // Two changes: recording when started, and not recording after `send()`, though no clip was
    // made.
    EXPECT_EQ(recording.size(), 2);
    EXPECT_EQ(clips().size(), 0);
}

class ComposerRoomTest : public ComposerVoiceClipTest
{};

TEST_F(ComposerRoomTest, APastedScreenshotBecomesAPrivatePendingPictureThatGoesWhenNoLongerPending)
{
    // The room screen with the fixture's conversation, told it is shown.
    QVKChatRoomViewController screen;
    ChatRoom::Sources sources;
    sources.databaseManager = database;
    sources.isShown = [] { return true; };
    screen.setSources(sources);
    screen.loadConversation(chat);
    screen.resize(600, 500);
    PendingAttachmentStrip *strip = screen.attachmentCollectionView();
    // With no pending attachments the strip stays hidden.
    EXPECT_TRUE(strip->isHidden());

    auto *data = new QMimeData;
    data->setImageData(composerTestPicture(64, 48, Qt::blue));
    QGuiApplication::clipboard()->setMimeData(data);
    screen.messageInputView()->paste();
    // The picture is written on a worker, so its URL arrives later.
    ASSERT_EVENTUALLY(screen.room().attachmentURLs().size(), 1);
    EXPECT_EQ(screen.messageInputView()->toPlainText(), QString());
    const QString path = screen.room().attachmentURLs()[0].toLocalFile();
    const QFileInfo file(path);
    EXPECT_EQ(file.suffix(), "png");
    EXPECT_EQ(QImage(path).size(), QSize(64, 48));
    // The folder is the user's alone: rwx for the owner, nothing for group and others.
    const QFile::Permissions folderMode = QFileInfo(file.absolutePath()).permissions();
    EXPECT_EQ(folderMode & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // 0x0077 masks every group and other permission bit of `QFile::Permissions`, so none may be
    // set.
    EXPECT_EQ(int(folderMode & 0x0077), 0);
    EXPECT_FALSE(strip->isHidden());
    // The pasted picture plus the add tile.
    EXPECT_EQ(strip->model()->rowCount(), 2);
    // The send button sends now rather than recording.
    EXPECT_EQ(screen.sendButton()->accessibleName(), "Send message");

    // Removing the only tile hides the strip and deletes the pasted file.
    emit strip->removeRequested(0);
    EXPECT_TRUE(screen.room().attachmentURLs().isEmpty());
    EXPECT_TRUE(strip->isHidden());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(screen.sendButton()->accessibleName(), "Record a voice clip");
}

TEST(ComposerPaste, PicturesWrittenAsTheComposerGoesAreNotLeftBehind)
{
    QTemporaryDir dir;
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(Qt::green);
    {
        // On the heap so it can be deleted while a worker's result still waits in the event queue.
        auto *pasted = new PastedPictures(dir.path());
        pasted->add({picture, picture});
        // The worker is done and its hand-over waits in the event queue when the composer goes.
        QThreadPool::globalInstance()->waitForDone();
        delete pasted;
    }
    // Delivers the queued hand-over after the object is gone; the written files must still be
    // removed.
    test::drainEvents();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

    // Still there: the files are handed over and go once released.
    PastedPictures kept(dir.path());
    QSignalSpy written(&kept, &PastedPictures::written);
    kept.add({picture});
    // Waits until the file is written and handed over.
    ASSERT_EVENTUALLY(written.size(), 1);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
    // Releasing with an empty list leaves no file behind, as the check after it expects.
    kept.release({});
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// ---- undo and redo in the room's composer -------------------------------------------------------------------

// Whether two texts (of up to a quarter-megabyte) are the same; if not, says where they part, not all of them.
testing::AssertionResult sameText(const QString &actual, const QString &expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    // The length of the common start: the first index where the texts differ, or the shorter
    // length.
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual.at(at) == expected.at(at))
        ++at;
    // Shows 30 characters from 10 before the difference, e.g. characters 5 to 34 for a difference
    // at 15.
    return testing::AssertionFailure() << "the text (" << actual.size() << " characters) differs from the one expected ("
                                       << expected.size() << ") at " << at << ": \""
                                       << actual.mid(std::max<qsizetype>(at - 10, 0), 30).toStdString() << "\" for \""
                                       << expected.mid(std::max<qsizetype>(at - 10, 0), 30).toStdString() << "\"";
}

// The chat room shown with a conversation open, its composer taking keys as the user's keyboard gives them.
class ComposerUndoTest : public ComposerRoomTest
{
protected:
    void SetUp() override
    {
        // The base builds the database and the conversation that the screen then loads.
        ComposerRoomTest::SetUp();
        screen = std::make_unique<QVKChatRoomViewController>();
        ChatRoom::Sources sources;
        sources.databaseManager = database;
        sources.isShown = [] { return true; };
        screen->setSources(sources);
        screen->loadConversation(chat);
        screen->resize(600, 500);
        screen->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(screen.get(), test::kStateWaitMs));
        input = screen->messageInputView();
        // Focus so that key clicks reach the composer as typed keys.
        input->setFocus();
        // A second conversation, for leaving the first and coming back to it.
        auto remote = main().insert<QVContact>();
        remote->setUserId(QStringLiteral("3003"));
        other = main().insert<QVConversation>();
        other->setLocalContact(database->localContact().get());
        other->setRemoteContact(remote.get());
        ASSERT_TRUE(main().save());
    }
    void TearDown() override
    {
        // The screen goes first; both drafts are then cleared, so no text is left saved in the
        // conversations the base releases.
        screen.reset();
        for (const QVConversationPtr &conversation : {chat, other})
            if (conversation)
                conversation->setDraftText(QString());
        other.reset();
        ComposerRoomTest::TearDown();
    }
    // To another conversation and back: the draft left is put back.
    void leaveAndComeBack()
    {
        screen->loadConversation(other);
        // Loading `chat` again puts its draft back as a draft is restored, not as typed text.
        screen->loadConversation(chat);
    }

    void type(const QString &text) { QTest::keyClicks(input, text); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int times = 1)
    {
        for (int i = 0; i < times; ++i)
            QTest::keyClick(input, key, modifiers);
    }
    void paste(const QString &text)
    {
        QGuiApplication::clipboard()->setText(text);
        // Ctrl+V, so the paste goes through the key handling and the undo step a user's paste
        // makes.
        key(Qt::Key_V, Qt::ControlModifier);
    }
    void undo() { key(Qt::Key_Z, Qt::ControlModifier); }
    void redo() { key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier); }
    // The context menu's action of this name (edit-cut, edit-delete, …), chosen as the user chooses it.
    void triggerMenuAction(const char *name)
    {
        // The menu shown from the keyboard, as the user opens it.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), input->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(input, &event);
        auto *menu = input->findChild<QMenu *>();
        ASSERT_TRUE(menu) << "no context menu";
        // Found by object name among the menu's actions, e.g. "edit-cut".
        QAction *action = menu->findChild<QAction *>(QString::fromLatin1(name));
        menu->hide();
        // Deleted later, so the found action still exists when it is triggered below.
        menu->deleteLater();
        ASSERT_TRUE(action && action->isEnabled()) << name << " is not offered";
        action->trigger();
    }
    QString text() const { return input->messageText(); }

    std::unique_ptr<QVKChatRoomViewController> screen;
    QVKMessageInputTextView *input = nullptr;
    QVConversationPtr other;
};

TEST_F(ComposerUndoTest, CtrlZUndoesWhatTheUserDidAndCtrlShiftZRedoesItNeverTheComposersOwnEdits)
{
    // Each case: what the user does, one step at a time, and the text the composer holds after each, written out.
    // After each Ctrl+Z and Ctrl+Shift+Z the text is the one before (after) what the user did, and, once the long
    // paragraphs' cuts have settled, it is shown as typed (no line break where none was typed, no line ending early).
    const QString big = composerRepeated(QStringLiteral("word "), 40000); // 200,000 characters in one paragraph
    // 199,995 plus "wo" is 199,997 characters: `big` with its last three characters, "rd ",
    // removed by three Backspaces.
    const QString bigLessThree = composerRepeated(QStringLiteral("word "), 39999) + QStringLiteral("wo");
    const QString other = QStringLiteral("word ").repeated(600); // 3,000: longer than a block, cut at once
    struct Step {
        const char *what;
        std::function<void()> act;
        QString expected;
        // Only after an undo or a redo is the layout checked, once the reflow has settled.
        bool history = false; // an undo or a redo
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    auto typing = [&](const char *what, const QString &text, const QString &expected) {
        // The text is copied into the step, so a case's actions do not depend on the builders'
        // arguments.
        return Step{what, [this, text] { type(text); }, expected};
    };
    auto pasting = [&](const char *what, const QString &text, const QString &expected) {
        return Step{what, [this, text] { paste(text); }, expected};
    };
    auto undoing = [&](const QString &expected) { return Step{"Ctrl+Z", [this] { undo(); }, expected, true}; };
    auto redoing = [&](const QString &expected) { return Step{"Ctrl+Shift+Z", [this] { redo(); }, expected, true}; };
    // Undoing past the start and redoing past the end change nothing: two undos after typing both
    // give "", and two redos both give the typed text.
    const Case cases[] = {
        {"typing is one step",
         {typing("type", "hello world", "hello world"), undoing(""), undoing(""), redoing("hello world"),
          redoing("hello world")}},
        {"a paragraph inserted whole between typing",
         {typing("type", "start ", "start "),
          Step{"insertPlainText 200,000", [&] { input->insertPlainText(big); }, "start " + big},
          typing("a key", "a", "start " + big + "a"), undoing("start " + big), undoing("start "), undoing(""),
          undoing(""), redoing("start "), redoing("start " + big), redoing("start " + big + "a"),
          undoing("start " + big)}},
        {"a pasted 200,000 and typing after it",
         {pasting("Ctrl+V 200,000", big, big), typing("type", "bcd", big + "bcd"), undoing(big), undoing(""),
          redoing(big), redoing(big + "bcd")}},
        {"a small paste between typing",
         {typing("type", "see ", "see "), pasting("Ctrl+V", "you at ten", "see you at ten"),
          typing("type", "!", "see you at ten!"), undoing("see you at ten"), undoing("see "), undoing(""),
          redoing("see "), redoing("see you at ten"), redoing("see you at ten!")}},
        {"a pasted text of several paragraphs",
         {typing("type", "Notes:", "Notes:"), pasting("Ctrl+V", "\none\ntwo\n\nthree", "Notes:\none\ntwo\n\nthree"),
          typing("type", " end", "Notes:\none\ntwo\n\nthree end"), undoing("Notes:\none\ntwo\n\nthree"),
          undoing("Notes:"), redoing("Notes:\none\ntwo\n\nthree"), redoing("Notes:\none\ntwo\n\nthree end")}},
        {"Backspace",
         {typing("type", "see you", "see you"), Step{"Backspace three times", [this] { key(Qt::Key_Backspace, {}, 3); }, "see "},
          typing("type", "me", "see me"), undoing("see "), undoing("see you"), undoing(""), redoing("see you"),
          redoing("see "), redoing("see me")}},
        {"Delete",
         {typing("type", "abcdef", "abcdef"),
          Step{"Home, Delete twice", [this] { key(Qt::Key_Home); key(Qt::Key_Delete, {}, 2); }, "cdef"},
          undoing("abcdef"), undoing(""), redoing("abcdef"), redoing("cdef")}},
        {"Backspace across the cuts of a long paragraph",
         {pasting("Ctrl+V 200,000", big, big), Step{"Backspace three times", [this] { key(Qt::Key_Backspace, {}, 3); }, bigLessThree},
          undoing(big), undoing(""), redoing(big), redoing(bigLessThree)}},
        {"typing at the start of a long paragraph",
         {pasting("Ctrl+V 200,000", big, big),
          Step{"Ctrl+Home, type", [this] { key(Qt::Key_Home, Qt::ControlModifier); type("hi "); }, "hi " + big},
          undoing(big), redoing("hi " + big)}},
        {"a line break typed into a long paragraph",
         {Step{"insertPlainText 3,000", [&] { input->insertPlainText(other); }, other},
          Step{"Ctrl+Home, Shift+Return", [this] { key(Qt::Key_Home, Qt::ControlModifier); key(Qt::Key_Return, Qt::ShiftModifier); },
               "\n" + other},
          undoing(other), undoing(""), redoing(other), redoing("\n" + other)}},
        {"a long paragraph selected from its start and deleted",
         {pasting("Ctrl+V", "ab\n" + big, "ab\n" + big),
          Step{"Ctrl+Home, Down, Ctrl+Shift+End, Delete", [this] {
                   key(Qt::Key_Home, Qt::ControlModifier);
                   key(Qt::Key_Down);
                   key(Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
                   key(Qt::Key_Delete);
               }, "ab\n"},
          undoing("ab\n" + big), redoing("ab\n")}},
        {"a long paragraph selected from its start and typed over",
         {pasting("Ctrl+V", "ab\n" + big, "ab\n" + big),
          Step{"Ctrl+Home, Down, Ctrl+Shift+End, type", [this] {
                   key(Qt::Key_Home, Qt::ControlModifier);
                   key(Qt::Key_Down);
                   key(Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
                   type("xy");
               }, "ab\nxy"},
          undoing("ab\n" + big), redoing("ab\nxy")}},
        {"a long paragraph selected from its start and pasted over",
         {pasting("Ctrl+V", "ab\n" + big, "ab\n" + big),
          Step{"Ctrl+Home, Down, Ctrl+Shift+End, Ctrl+V", [this] {
                   key(Qt::Key_Home, Qt::ControlModifier);
                   key(Qt::Key_Down);
                   key(Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
                   paste("z");
               }, "ab\nz"},
          undoing("ab\n" + big), redoing("ab\nz")}},
        {"a long paragraph selected from its start and cut with the context menu",
         {pasting("Ctrl+V", "ab\n" + big, "ab\n" + big),
          Step{"Ctrl+Home, Down, Ctrl+Shift+End, the menu's Cut", [this] {
                   key(Qt::Key_Home, Qt::ControlModifier);
                   key(Qt::Key_Down);
                   key(Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
                   triggerMenuAction("edit-cut");
               }, "ab\n"},
          undoing("ab\n" + big), redoing("ab\n")}},
        {"a long paragraph selected from its start and deleted with the context menu",
         {pasting("Ctrl+V", "ab\n" + big, "ab\n" + big),
          Step{"Ctrl+Home, Down, Ctrl+Shift+End, the menu's Delete", [this] {
                   key(Qt::Key_Home, Qt::ControlModifier);
                   key(Qt::Key_Down);
                   key(Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
                   triggerMenuAction("edit-delete");
               }, "ab\n"},
          undoing("ab\n" + big), redoing("ab\n")}},
        {"typing after an undo ends the redo",
         {typing("type", "abc", "abc"), undoing(""), typing("type", "x", "x"), redoing("x"), undoing(""),
          redoing("x")}},
        {"sending clears the composer and leaves nothing to undo",
         {typing("type", "hello", "hello"), Step{"Return", [this] { key(Qt::Key_Return); }, ""}, undoing(""),
          typing("type", "x", "x"), undoing(""), undoing("")}},
        {"a draft put back has nothing to undo",
         {typing("type", "draft", "draft"),
          Step{"leave and come back", [this] { leaveAndComeBack(); }, "draft"},
          undoing("draft"), typing("type", "s", "drafts"), undoing("draft"), redoing("drafts")}},
        {"a long draft put back has nothing to undo",
         {pasting("Ctrl+V 200,000", big, big),
          Step{"leave and come back", [this] { leaveAndComeBack(); }, big},
          undoing(big), typing("type", "!", big + "!"), undoing(big), undoing(big)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Sending the composer's content each case starts from empty with no history left from the
        // case before.
        screen->room().send(); // an empty composer with nothing to undo
        ASSERT_TRUE(sameText(text(), QString()));
        for (const Step &step : c.steps) {
            SCOPED_TRACE(step.what);
            step.act();
            // Checked after every step, so a failure names the first step whose text is wrong.
            ASSERT_TRUE(sameText(text(), step.expected));
            // What the room holds (the draft) follows.
            ASSERT_TRUE(sameText(screen->room().text(), step.expected));
            if (step.history) {
                ASSERT_EVENTUALLY(input->isReflowing(), false, test::kSuiteBoundWaitMs);
                expectShownAsTyped(*input, step.expected);
            }
            // The composer's own work between events comes in between the user's actions.
            test::drainEvents();
        }
    }
}

TEST_F(ComposerUndoTest, TheContextMenusUndoAndRedoAreTheKeysOnes)
{
    const QString big = composerRepeated(QStringLiteral("word "), 40000);
    type("start ");
    input->insertPlainText(big);
    type("a");
    // Opens the context menu and returns the named action, or null when no menu came up.
    auto menuAction = [&](const char *name) -> QAction * {
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), input->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(input, &event);
        auto *menu = input->findChild<QMenu *>();
        if (!menu)
            return nullptr;
        // Deleted later, so the returned action stays valid until the events are drained below.
        menu->deleteLater();
        menu->hide();
        return menu->findChild<QAction *>(QString::fromLatin1(name));
    };
    struct Case {
        const char *action;
        bool enabled;
        QString after;
    };
    // At first redo is offered nothing; two undos take back the 'a' and then the insertion. A redo
    // and an undo retrace that, then two undos reach the empty text, and undo is offered no
    // longer.
    for (const Case &c : {Case{"edit-redo", false, "start " + big + "a"}, Case{"edit-undo", true, "start " + big},
                          Case{"edit-undo", true, "start "}, Case{"edit-redo", true, "start " + big},
                          Case{"edit-undo", true, "start "}, Case{"edit-undo", true, ""},
                          Case{"edit-undo", false, ""}}) {
        SCOPED_TRACE(c.action);
        QAction *action = menuAction(c.action);
        ASSERT_TRUE(action);
        EXPECT_EQ(action->isEnabled(), c.enabled);
        if (c.enabled)
            action->trigger();
        EXPECT_TRUE(sameText(text(), c.after));
        test::drainEvents();
    }
}

TEST_F(ComposerUndoTest, AKeyTypedWhileTheCutsStillMoveLeavesNoLineEndingEarlyFurtherOn)
{
    // A paragraph pasted at the start of a long one moves every cut after it; the reflow gets through part of
    // them before the next key comes, typed near the start. The cuts further on are still put where the lines
    // wrap (a redo brings changes as quickly).
    const QString big = composerRepeated(QStringLiteral("word "), 40000);
    const QString paragraph = QStringLiteral("word ").repeated(600);
    // A 200,000-character paragraph, fully cut before the next paste.
    paste(big);
    ASSERT_EVENTUALLY(input->isReflowing(), false, test::kSuiteBoundWaitMs);
    key(Qt::Key_Home, Qt::ControlModifier);
    // 3000 characters pasted at the start move every cut after them.
    paste(paragraph);
    // The next key must come while the reflow is still under way.
    ASSERT_TRUE(input->isReflowing());
    key(Qt::Key_Home, Qt::ControlModifier);
    // Two characters into "word ", so the 'x' goes in as "woxrd ".
    key(Qt::Key_Right, {}, 2);
    type(QStringLiteral("x"));
    // The first "word " of the pasted paragraph became "woxrd "; the rest of it and the long
    // paragraph follow unchanged.
    const QString expected = QStringLiteral("woxrd ") + paragraph.mid(5) + big;
    ASSERT_TRUE(sameText(text(), expected));
    ASSERT_EVENTUALLY(input->isReflowing(), false, test::kSuiteBoundWaitMs);
    expectShownAsTyped(*input, expected);
}

// The seeds checked: TARNEL_COMPOSER_UNDO_SEED=<n> replays one; otherwise these and as many fresh ones as
// TARNEL_COMPOSER_UNDO_SEEDS says. Faults they caught: a reflow past the end of its range ended by a change
// before it, lines ending early further on (seed 1); "n" typed over a selected "ten" before "ten" taken as "te"
// deleted, so the rest of the word typed became a step of its own (seed 1105191275); a paste undone from where a
// paragraph starts turned the line break before it into a cut (seed 3026642538).
std::vector<unsigned> composerUndoSeeds()
{
    bool given = false;
    // `given` stays false when the variable is absent or not a number, and the list below is used
    // instead.
    if (const uint one = qEnvironmentVariable("TARNEL_COMPOSER_UNDO_SEED").toUInt(&given); given)
        return {one};
    std::vector<unsigned> seeds{1, 2, 3, 4, 1105191275, 3026642538};
    std::random_device fresh;
    // `qEnvironmentVariableIntValue` gives 0 when the variable is unset, so by default only the
    // fixed seeds run.
    for (int i = 0; i < qEnvironmentVariableIntValue("TARNEL_COMPOSER_UNDO_SEEDS"); ++i)
        seeds.push_back(fresh());
    return seeds;
}

TEST_F(ComposerUndoTest, AnySequenceOfEditsUndoesStepByStepToTextsShownAndRedoesBack)
{
    // Random sequences of what a user does in the composer. After each action: Ctrl+Z pressed k times changes the
    // text at every press (no step of the composer's own, invisible), each time to a text the composer showed
    // after an earlier action (never one it never showed), and Ctrl+Shift+Z pressed k times brings the text back.
    // At the end, every step undone leads back to the empty composer, and every step redone to the last text.
    const QString big = composerRepeated(QStringLiteral("word "), 40000);
    const QString paragraph = QStringLiteral("word ").repeated(600);
    const QStringList words{"hi ", "at ", "ten", "x", "call me ", "ok"};
    for (const unsigned seed : composerUndoSeeds()) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " (TARNEL_COMPOSER_UNDO_SEED=" << seed << " replays it)");
        // Seeded, so a seed gives one fixed sequence of actions.
        std::mt19937 random(seed);
        // A uniform pick from 0 to n − 1.
        auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); };
        screen->room().send();
        ASSERT_TRUE(sameText(text(), QString()));
        // Only texts that followed an action are listed, so an undo must land on one of them.
        QList<QString> shown{QString()}; // the text after each action, the empty one first
        // Names the actions in order, so a failure at the end tells how the text got there.
        std::string done; // the actions, for a failure at the end
        for (int n = 0; n < 14; ++n) {
            // Sometimes the cursor goes elsewhere first.
            switch (pick(6)) {
            case 0: key(Qt::Key_Home, Qt::ControlModifier); break;
            case 1: key(Qt::Key_End, Qt::ControlModifier); break;
            case 2: key(Qt::Key_Left, {}, 3); break;
            default: break;
            }
            std::string what;
            switch (pick(9)) {
            case 0: what = "type"; type(words[pick(int(words.size()))]); break;
            case 1: what = "paste a word"; paste(QStringLiteral("pasted")); break;
            case 2: what = "paste paragraphs"; paste(QStringLiteral("\none\ntwo\n\nthree")); break;
            case 3:
                // One in three of these picks is the 200,000-character paste; the others insert
                // the 3,000 characters whole.
                what = pick(3) == 0 ? "paste 200,000" : "insert 3,000 whole";
                if (what == "paste 200,000")
                    paste(big);
                else
                    input->insertPlainText(paragraph);
                break;
            case 4: what = "Backspace"; key(Qt::Key_Backspace, {}, 1 + pick(3)); break;
            case 5: what = "Delete"; key(Qt::Key_Delete, {}, 1 + pick(3)); break;
            case 6: what = "Shift+Return"; key(Qt::Key_Return, Qt::ShiftModifier); break;
            case 7: what = "select a word and type over it";
                key(Qt::Key_Left, Qt::ControlModifier | Qt::ShiftModifier);
                type(QStringLiteral("new"));
                break;
            // Pick 8: undoing one or two steps and then typing must discard what was undone from
            // the redo history.
            default: {
                // Undo some, then type: what was undone can no longer be redone.
                const int undone = 1 + pick(2);
                what = "undo " + std::to_string(undone) + " then type";
                for (int i = 0; i < undone; ++i)
                    undo();
                type(QStringLiteral("z"));
                break;
            }
            }
            SCOPED_TRACE(testing::Message() << "action " << n << ": " << what);
            done += what + "; ";
            // Lets the composer's deferred work run before the text is read.
            test::drainEvents();
            const QString now = text();
            // An action that changed nothing is not recorded and gets no undo check.
            if (now == shown.last())
                continue; // nothing changed (a Delete at the end, say): no step
            shown << now;
            // Between 1 and 3 undos after each action.
            const int k = 1 + pick(3);
            int at = int(shown.size()) - 1; // where in `shown` the text is
            int changed = 0;
            for (int i = 0; i < k; ++i) {
                const QString before = text();
                undo();
                const QString after = text();
                if (after == before) {
                    // Nothing left to undo: the whole history is undone.
                    EXPECT_TRUE(sameText(after, shown.first())) << "Ctrl+Z " << i + 1 << " changed nothing";
                    break;
                }
                ++changed;
                // Searched backwards from the entry before the current one, since one undo may
                // skip several recorded texts, e.g. after an undo-then-type action.
                int found = at - 1;
                while (found >= 0 && shown.at(found) != after)
                    --found;
                ASSERT_GE(found, 0) << "Ctrl+Z " << i + 1 << " gave a text never shown: "
                                    << sameText(after, shown.at(at - 1)).message() << "; after " << done;
                at = found;
                test::drainEvents();
            }
            // As many redos as undos pressed; redos beyond those that changed something do
            // nothing.
            for (int i = 0; i < k; ++i) {
                redo();
                test::drainEvents();
            }
            ASSERT_TRUE(sameText(text(), now)) << changed << " undone, " << k << " redone";
        }
        // All the way back, and forward again.
        SCOPED_TRACE("after " + done);
        int steps = 0;
        // Undoes until a press changes nothing, counting the presses that changed the text.
        for (QString before = text();; ++steps) {
            undo();
            if (text() == before)
                break;
            before = text();
            // Each action adds at most one step, so more steps than recorded texts means the
            // composer made steps of its own.
            ASSERT_LE(steps, shown.size()) << "more steps than actions";
        }
        EXPECT_TRUE(sameText(text(), QString()));
        ASSERT_EVENTUALLY(input->isReflowing(), false, test::kSuiteBoundWaitMs);
        // Redoing the same number of steps must bring back the last text, shown as typed once the
        // reflow has settled.
        for (int i = 0; i < steps; ++i)
            redo();
        EXPECT_TRUE(sameText(text(), shown.last()));
        ASSERT_EVENTUALLY(input->isReflowing(), false, test::kSuiteBoundWaitMs);
        expectShownAsTyped(*input, shown.last());
    }
}

} // namespace
