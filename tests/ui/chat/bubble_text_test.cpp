// Very long message texts in the bubbles: the part a bubble shows (cut at a character, never inside one), the
// layouts kept by row and laid out again only when the text, the width or the font changes, and "Show more"
// opening the whole text in a window that holds it exactly (copying gives the text as it was sent).
#include "support/TestKit.h"
#include "support/TextDirection.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleText.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::bubbles;
using namespace tarnel::test;

namespace {

QString repeated(const QString &part, int times)
{
    QString out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

TEST(BubbleShownText, ALongTextIsCutAtACharacterBoundaryAndAShortOneLeftWhole)
{
    const QString a1999(1999, QLatin1Char('a'));
    const QString ellipsis(QChar(0x2026));
    struct Case {
        const char *name;
        QString text;
        QString shown;
        bool cut;
    };
    const Case cases[] = {
        {"short", QStringLiteral("See you at ten."), QStringLiteral("See you at ten."), false},
        {"empty", QString(), QString(), false},
        {"exactly the bound", QString(2000, QLatin1Char('x')), QString(2000, QLatin1Char('x')), false},
        {"forty lines", repeated(QStringLiteral("l\n"), 39) + QStringLiteral("l"),
         repeated(QStringLiteral("l\n"), 39) + QStringLiteral("l"), false},
        {"200,000 characters without a break", QString(200000, QLatin1Char('x')),
         QString(2000, QLatin1Char('x')) + ellipsis, true},
        {"100,000 lines", repeated(QStringLiteral("line\n"), 100000),
         repeated(QStringLiteral("line\n"), 39) + QStringLiteral("line") + ellipsis, true},
        {"lines ended by CR LF", repeated(QStringLiteral("l\r\n"), 100),
         repeated(QStringLiteral("l\r\n"), 39) + QStringLiteral("l") + ellipsis, true},
        {"blanks before the cut", QString(1990, QLatin1Char('x')) + QString(30, QLatin1Char(' ')),
         QString(1990, QLatin1Char('x')) + ellipsis, true},
        // U+1F600 takes positions 1999 and 2000: the pair stays whole, so it goes.
        {"surrogate pair across the bound", a1999 + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("bbb"),
         a1999 + ellipsis, true},
        // "e" at 1999 and its acute accent at 2000.
        {"combining mark across the bound",
         a1999 + QStringLiteral("e") + QChar(0x0301) + QStringLiteral("bbb"), a1999 + ellipsis, true},
        // The flag's two regional indicators take 1998 to 2001.
        {"flag across the bound",
         QString(1998, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1") + QStringLiteral("b"),
         QString(1998, QLatin1Char('a')) + ellipsis, true},
        // A family (four people joined by zero-width joiners) from 1995 to 2005.
        {"emoji sequence across the bound",
         QString(1995, QLatin1Char('a'))
             + QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                                 "\xF0\x9F\x91\xA6")
             + QStringLiteral("b"),
         QString(1995, QLatin1Char('a')) + ellipsis, true},
        // One letter under 5,000 marks is one "character": it is cut through rather than laid out whole.
        {"a character of thousands of marks", QStringLiteral("a") + QString(5000, QChar(0x0301)),
         QStringLiteral("a") + QString(1999, QChar(0x0301)) + ellipsis, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ShownText shown = shownText(c.text);
        EXPECT_EQ(shown.cut, c.cut);
        EXPECT_EQ(shown.text.size(), c.shown.size());
        EXPECT_TRUE(shown.text == c.shown);
    }
}

TEST(BubbleTextLayouts, ARowIsLaidOutAgainOnlyWhenItsTextWidthOrFontChanges)
{
    BubbleTextLayouts layouts;
    QFont font;
    QFont bold = font;
    bold.setBold(true);
    const QString text = QStringLiteral("The report is in the shared folder; have a look before the meeting.");
    struct Step {
        const char *what;
        QString key;
        QString text;
        QFont font;
        int width;
        int made; // layouts made so far after the step
    };
    const Step steps[] = {
        {"first measure", "m1", text, font, 300, 1},
        {"painted", "m1", text, font, 300, 1},
        {"an equal text", "m1", QString(text.constData(), text.size()), font, 300, 1},
        {"another row", "m2", text, font, 300, 2},
        {"narrower", "m1", text, font, 200, 3},
        {"painted narrower", "m1", text, font, 200, 3},
        {"bold", "m1", text, bold, 200, 4},
        {"edited", "m1", text + QStringLiteral(" Thanks."), bold, 200, 5},
        {"the other row untouched", "m2", text, font, 300, 5},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const BubbleTextLayouts::Laid &laid = layouts.laid(s.key, s.text, s.font, s.width);
        EXPECT_EQ(layouts.layoutsMade(), s.made);
        EXPECT_EQ(laid.layout.text(), s.text);
        EXPECT_EQ(laid.layout.font(), s.font);
        EXPECT_LE(laid.natural, s.width);
        EXPECT_GT(laid.height, 0);
    }
    // The wider layout has fewer lines than the narrow one.
    const int narrowLines = layouts.laid("m1", text, font, 120).layout.lineCount();
    const int wideLines = layouts.laid("m1", text, font, 600).layout.lineCount();
    EXPECT_GT(narrowLines, wideLines);
    EXPECT_EQ(wideLines, 1);
}

class LongTextListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view.resize(600, 500);
        view.setModel(&model);
        parts = installBubbles(&view, 0);
    }
    void setRow(int row, const QString &uid, const QString &text)
    {
        BubbleContent c;
        c.uid = uid;
        c.kind = BubbleKind::text;
        c.incoming = true;
        c.text = text;
        c.time = QDateTime(QDate(2026, 3, 10), QTime(12, 0));
        if (model.rowCount() <= row)
            model.setRowCount(row + 1);
        model.setData(model.index(row, 0), QVariant::fromValue(c), kBubbleContentRole);
    }
    // Measures and paints the row at the list's width, as the list does.
    void measureAndPaint(int row)
    {
        QStyleOptionViewItem option;
        option.font = view.font();
        option.palette = view.palette();
        option.rect = QRect(0, 0, 600, 0);
        const QModelIndex index = model.index(row, 0);
        option.rect.setHeight(parts.delegate->sizeHint(option, index).height());
        QImage canvas(600, std::max(option.rect.height(), 1), QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&canvas);
        parts.delegate->paint(&painter, option, index);
    }
    // Waits until the viewer holds the whole text.
    static void waitFilled(WholeTextViewer *viewer)
    {
        ASSERT_TRUE(viewer);
        ASSERT_EVENTUALLY(viewer->isFilled(), true);
    }

    // Shown at the size the resize tests start from, its text laid out.
    static void showFilled(WholeTextViewer &viewer)
    {
        viewer.resize(560, 480);
        viewer.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer, tarnel::test::kStateWaitMs));
        waitFilled(&viewer);
    }

    // Made the width given (its text view's viewport really changing width), its text laid out again.
    static void resizeFilled(WholeTextViewer &viewer, int width)
    {
        QWidget *viewport = viewer.textView()->viewport();
        const int before = viewport->width();
        viewer.resize(width, 480);
        ASSERT_EVENTUALLY(viewport->width() != before, true);
        waitFilled(&viewer);
    }

    QStandardItemModel model{0, 1};
    QListView view;
    BubbleViewParts parts;
};

TEST_F(LongTextListTest, AVeryLongTextShowsItsStartAndIsLaidOutOnceForMeasuresAndPaints)
{
    const QString unbroken(200000, QLatin1Char('x'));
    setRow(0, QStringLiteral("long"), unbroken);
    setRow(1, QStringLiteral("lines"), repeated(QStringLiteral("line\n"), 100000));
    setRow(2, QStringLiteral("short"), QStringLiteral("OK"));
    const int before = parts.delegate->textLayouts().layoutsMade();
    for (int pass = 0; pass < 3; ++pass)
        for (int row = 0; row < 3; ++row)
            measureAndPaint(row);
    // Each row laid out once, however often it was measured and drawn.
    EXPECT_EQ(parts.delegate->textLayouts().layoutsMade() - before, 3);

    const QFontMetrics fm(view.font());
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        const BubbleLayout l = parts.delegate->layoutOf(model.index(row, 0), QRect(0, 0, 600, 0));
        EXPECT_FALSE(l.more.isNull());
        EXPECT_TRUE(l.bubble.contains(l.more));
        EXPECT_GE(l.more.top(), l.text.bottom());
        // A bounded part: 40 lines of text at most, or 2,000 characters at the bubble's width.
        EXPECT_LT(l.height, 200 * fm.height());
    }
    const BubbleLayout shortRow = parts.delegate->layoutOf(model.index(2, 0), QRect(0, 0, 600, 0));
    EXPECT_TRUE(shortRow.more.isNull());
    EXPECT_LT(shortRow.height, 5 * fm.height());

    // A changed text is laid out again; a wider list lays the rows out again once.
    setRow(2, QStringLiteral("short"), QStringLiteral("OK, see you"));
    const int afterEdit = parts.delegate->textLayouts().layoutsMade();
    measureAndPaint(2);
    measureAndPaint(2);
    EXPECT_EQ(parts.delegate->textLayouts().layoutsMade() - afterEdit, 1);
}

// The lines the whole-text window shows, as a reader sees them: each with whether it starts a paragraph (the
// first line of a block that does not continue the one before).
struct ShownLine {
    QString text;
    bool startsParagraph = false;
    qreal width = 0; // the width the view gave the line
};
QList<ShownLine> shownLines(QPlainTextEdit *view)
{
    QTextDocument *document = view->document();
    QList<ShownLine> lines;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Laid out as the view lays it out when it comes into sight.
        document->documentLayout()->blockBoundingRect(block);
        const QTextLayout *layout = block.layout();
        const bool continues = block.userState() >= 0 && (block.userState() & 1);
        for (int i = 0; i < std::max(layout->lineCount(), 1); ++i) {
            const QTextLine line = layout->lineCount() ? layout->lineAt(i) : QTextLine();
            lines.append({line.isValid() ? block.text().mid(line.textStart(), line.textLength()) : QString(),
                          i == 0 && !continues, line.isValid() ? line.width() : 0});
        }
    }
    return lines;
}

// Where the text engine ends the first line of `text` at `width` with the view's font and options.
int firstLineLength(QPlainTextEdit *view, const QString &text, qreal width)
{
    QTextDocument *document = view->document();
    QTextLayout layout(text, document->defaultFont());
    layout.setTextOption(document->defaultTextOption());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(width);
    layout.endLayout();
    return line.textLength();
}

namespace {

// Where in the whole text the line at the view's top starts, and where it ends.
std::pair<qsizetype, qsizetype> topLine(QPlainTextEdit *view)
{
    // The middle of the first line shown, below the document's margin.
    const int y = int(view->document()->documentMargin()) + view->fontMetrics().height() / 2;
    const QTextCursor at = view->cursorForPosition(QPoint(int(view->document()->documentMargin()), y));
    const QTextBlock block = at.block();
    const QTextLine line = block.layout()->lineForTextPosition(at.position() - block.position());
    const qsizetype start = std::max(block.userState(), 0) / 2 + line.textStart();
    return {start, start + line.textLength()};
}

// Whether a line (where it starts and ends in the whole text) holds the place `at`. A blank line holds no
// character: it holds the place where it starts (and ends).
testing::AssertionResult holds(std::pair<qsizetype, qsizetype> line, qsizetype at)
{
    const auto [start, end] = line;
    if (start <= at && (at < end || (start == end && at == start)))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the top line [" << start << ", " << end << ") does not hold " << at;
}

} // namespace

TEST_F(LongTextListTest, TheWholeTextShowsItsParagraphsAsTypedWithNoBreakOfItsOwn)
{
    // 200,000 characters each: one unbroken run, one paragraph of sentences, and paragraphs long and short with
    // blank lines and CR LF line ends.
    QString sentences;
    for (int n = 1; sentences.size() < 200000; ++n)
        sentences += QStringLiteral("Line %1 of the quarterly report: calls answered, queues and rooms. ").arg(n);
    sentences.truncate(200000);
    const QString paragraph = repeated(QStringLiteral("word "), 1800) + QStringLiteral("end.");
    const QString lines = paragraph + QStringLiteral("\r\nA short one.\n\n") + paragraph + QStringLiteral("\n");
    QString broken = repeated(lines, 11);
    broken += QString(200000 - broken.size(), QLatin1Char('z'));
    struct Case {
        const char *name;
        QString text;
        int paragraphs;
    };
    const Case cases[] = {
        {"unbroken", QString(200000, QLatin1Char('x')), 1},
        {"sentences", sentences, 1},
        {"paragraphs", broken, 45},
    };
    ASSERT_EQ(broken.size(), 200000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WholeTextViewer viewer(c.text);
        viewer.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer, tarnel::test::kStateWaitMs));
        waitFilled(&viewer);
        QPlainTextEdit *view = viewer.textView();
        // As opened, then narrower from halfway down, then wider: the paragraphs follow the width, and the
        // reader stays where they were.
        for (const int width : {0, 380, 900}) {
            SCOPED_TRACE(width);
            if (width > 0) {
                view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
                // The reader's line: the text it starts with is in the top line after the resize.
                const qsizetype before = topLine(view).first;

                ASSERT_NO_FATAL_FAILURE(resizeFilled(viewer, width));
                EXPECT_TRUE(holds(topLine(view), before));
            }
            const QList<ShownLine> shown = shownLines(view);
            // Every character, with a line break exactly where the sender typed one.
            QString read;
            int paragraphs = 0;
            for (const ShownLine &line : shown) {
                if (line.startsParagraph && paragraphs++ > 0)
                    read += QLatin1Char('\n');
                read += line.text;
            }
            EXPECT_EQ(paragraphs, c.paragraphs);
            const QString sent = QString(c.text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
            EXPECT_EQ(read.size(), sent.size());
            EXPECT_TRUE(read == sent);
            EXPECT_TRUE(viewer.heldText() == sent);
            // A line that goes on with the paragraph begins where the paragraph wraps: the line before it is as
            // full as the width allows, so no line ends early as if the paragraph ended there.
            int early = 0;
            for (qsizetype i = 1; i < shown.size(); ++i)
                if (!shown[i].startsParagraph && !shown[i - 1].text.isEmpty()
                    && firstLineLength(view, shown[i - 1].text + shown[i].text, shown[i - 1].width)
                        != shown[i - 1].text.size())
                    ++early;
            EXPECT_EQ(early, 0);
        }
    }
}


// The reader's line stays at the top through every resize, not the start of its block (a block holds up to
// 2,000 characters of a long paragraph, many lines above the reader).
TEST_F(LongTextListTest, TheWholeTextKeepsTheReadersLineAtTheTopThroughResizes)
{
    QString sentences;
    for (int n = 1; sentences.size() < 120000; ++n)
        sentences += QStringLiteral("Line %1 of the quarterly report: calls answered, queues and rooms. ").arg(n);
    const QString paragraph = repeated(QStringLiteral("word "), 1800) + QStringLiteral("end.");
    struct Case {
        const char *name;
        QString text;
    };
    const Case cases[] = {
        {"one paragraph", sentences},
        {"long paragraphs", repeated(paragraph + QStringLiteral("\nA short one.\n\n"), 12)},
    };
    // The reader gets there by the scroll bar (the wheel) or by the keyboard, whose Page Down also moves the
    // cursor down the page.
    struct Way {
        const char *name;
        bool byKeys;
    };
    const Way ways[] = {{"scroll bar", false}, {"Page Down", true}};
    for (const Case &c : cases) {
        for (const Way &way : ways) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(way.name);
            WholeTextViewer viewer(c.text);
            ASSERT_NO_FATAL_FAILURE(showFilled(viewer));
            QPlainTextEdit *view = viewer.textView();
            // Down to a line well inside a block, then narrower, wider, narrower again.
            if (way.byKeys) {
                view->setFocus();
                while (view->verticalScrollBar()->value() < view->verticalScrollBar()->maximum() / 2)
                    QTest::keyClick(view, Qt::Key_PageDown);
            } else {
                view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2 + 7);
            }
            // The first character the reader reads stays in the top line through every resize.
            const qsizetype reading = topLine(view).first;
            for (const int width : {380, 900, 470, 700}) {
                SCOPED_TRACE(width);
                ASSERT_NO_FATAL_FAILURE(resizeFilled(viewer, width));
                EXPECT_TRUE(holds(topLine(view), reading));
            }
        }
    }
}

// Resized again and again, the window keeps the first character the reader read in its top line: not the start
// of the line that holds it after each resize, which moves back at every width and walked the reader up about a
// line a resize. Scrolled elsewhere in between, the new top line is the reader's.
TEST_F(LongTextListTest, TheWholeTextKeepsTheReadersFirstCharacterThroughManyResizes)
{
    QString sentences;
    for (int n = 1; sentences.size() < 120000; ++n)
        sentences += QStringLiteral("Line %1 of the quarterly report: calls answered, queues and rooms. ").arg(n);
    const QString paragraph = repeated(QStringLiteral("word "), 1800) + QStringLiteral("end.");
    struct Case {
        const char *name;
        QString text;
    };
    const Case cases[] = {
        {"one paragraph", sentences},
        {"long paragraphs", repeated(paragraph + QStringLiteral("\nA short one.\n\n"), 12)},
    };
    const int widths[] = {380, 900, 470, 700, 520, 610, 430, 880, 500, 760, 390, 650, 560};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WholeTextViewer viewer(c.text);
        ASSERT_NO_FATAL_FAILURE(showFilled(viewer));
        QPlainTextEdit *view = viewer.textView();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2 + 7);
        // A character inside the top line, as a reader who scrolled there reads from its start. (Which line that
        // is depends on how much the view has laid out, as its range counts a block not laid out yet as one
        // line: it may be a blank one.)
        const qsizetype reading = topLine(view).first;
        for (const int width : widths) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(resizeFilled(viewer, width));
            EXPECT_TRUE(holds(topLine(view), reading));
        }
        // The reader scrolls on: from then on their new top line is kept.
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->value() + 40);
        const qsizetype later = topLine(view).first;
        ASSERT_GT(later, reading);
        for (const int width : {700, 450, 820}) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(resizeFilled(viewer, width));
            EXPECT_TRUE(holds(topLine(view), later));
        }
    }
}

// A blank line at the top stays there through resizes, itself and not the line above it (which ends one before
// the blank line starts): after a line of a short paragraph, and among blank lines after a long paragraph's last block.
TEST_F(LongTextListTest, TheWholeTextKeepsTheBlankLineTheReaderIsOnAtTheTop)
{
    const QString paragraph = repeated(QStringLiteral("word "), 1800) + QStringLiteral("end.");
    struct Case {
        const char *name;
        QString text;
        qsizetype blank; // where the reader's blank line is in the text
    };
    const Case cases[] = {
        {"after a short paragraph", paragraph + QStringLiteral("\nA short one.\n\n") + paragraph, 9018},
        {"second of three blank lines", paragraph + QStringLiteral("\n\n\n\n") + paragraph, 9006},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.text.at(c.blank - 1), QLatin1Char('\n'));
        ASSERT_EQ(c.text.at(c.blank), QLatin1Char('\n'));
        WholeTextViewer viewer(c.text);
        ASSERT_NO_FATAL_FAILURE(showFilled(viewer));
        QPlainTextEdit *view = viewer.textView();
        // Down a line at a time, as the scroll bar's arrow goes, until the blank line is at the top.
        QScrollBar *bar = view->verticalScrollBar();
        while (topLine(view).first < c.blank && bar->value() < bar->maximum())
            bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        const std::pair<qsizetype, qsizetype> blankLine{c.blank, c.blank};
        ASSERT_EQ(topLine(view), blankLine);
        for (const int width : {380, 900, 470, 700}) {
            SCOPED_TRACE(width);
            ASSERT_NO_FATAL_FAILURE(resizeFilled(viewer, width));
            EXPECT_EQ(topLine(view), blankLine);
        }
    }
}

TEST_F(LongTextListTest, TheWholeTextReadsInTheDirectionOfItsBubbleInEveryBlock)
{
    // One paragraph each, far longer than a block, whose words change direction: the blocks it is held in start
    // with words of either direction, and each reads in the direction of the message (of its first letter), as
    // the bubble shows it, not in that of the words it happens to start with.
    const QString arabic = QStringLiteral("\u0645\u0631\u062D\u0628\u0627");
    QString mixed;
    for (int i = 0; i < 3000; ++i)
        mixed += (i % 3 == 0 ? arabic : QString(1 + i % 4, QLatin1Char('a' + i % 26))) + QLatin1Char(' ');
    struct Case {
        const char *name;
        QString text;
        bool rightToLeft;
    };
    const Case cases[] = {
        {"right to left", arabic + QLatin1Char(' ') + mixed, true},
        {"left to right", QStringLiteral("abc ") + mixed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.text.isRightToLeft(), c.rightToLeft);
        WholeTextViewer viewer(c.text);
        viewer.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer, tarnel::test::kStateWaitMs));
        waitFilled(&viewer);
        QTextDocument *document = viewer.textView()->document();
        expectReadsInOneDirection(document, c.rightToLeft);
        EXPECT_TRUE(viewer.heldText() == c.text);
    }
}

TEST_F(LongTextListTest, AHugeRunOfBlanksOpensWholeInShortBlocks)
{
    // Blanks hang at the end of one line however many there are: the paragraph is still cut into short blocks.
    const QString text = QStringLiteral("start") + QString(200000, QLatin1Char(' ')) + QStringLiteral("end");
    WholeTextViewer viewer(text);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer, tarnel::test::kStateWaitMs));
    waitFilled(&viewer);
    int longest = 0;
    for (QTextBlock b = viewer.textView()->document()->begin(); b.isValid(); b = b.next())
        longest = std::max(longest, b.length());
    EXPECT_LE(longest, WholeTextViewer::kBlockChars + 1);
    EXPECT_TRUE(viewer.heldText() == text);
}

TEST_F(LongTextListTest, ShowMoreOpensTheWholeTextWhichCopiesAsItWasSent)
{
    // Words, an unbroken run far longer than a block, blank lines and CR LF line ends.
    const QString text = repeated(QStringLiteral("word "), 3000) + QString(9000, QLatin1Char('y'))
        + QStringLiteral("\n\nnext paragraph\r\nlast") + repeated(QStringLiteral("\nrow"), 5000);
    const QString asShown = QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    setRow(0, QStringLiteral("long"), text);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    const QModelIndex index = model.index(0, 0);
    const BubbleLayout l = parts.delegate->layoutOf(index, view.visualRect(index));
    ASSERT_FALSE(l.more.isNull());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, l.more.center());
    WholeTextViewer *viewer = parts.delegate->wholeTextViewer();
    waitFilled(viewer);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_TRUE(viewer->textView()->isReadOnly());
    EXPECT_FALSE(viewer->textView()->accessibleName().startsWith(QLatin1String("com.corvanta")));
    EXPECT_FALSE(viewer->windowTitle().startsWith(QLatin1String("com.corvanta")));
    // No block longer than the bound: the view lays out only what it shows.
    int longest = 0;
    for (QTextBlock b = viewer->textView()->document()->begin(); b.isValid(); b = b.next())
        longest = std::max(longest, b.length());
    EXPECT_LE(longest, WholeTextViewer::kBlockChars + 1);
    EXPECT_TRUE(viewer->heldText() == asShown);
    viewer->textView()->selectAll();
    viewer->textView()->copy();
    EXPECT_TRUE(QApplication::clipboard()->text() == asShown);

    // From the keyboard: Return on the selected message opens it too (replacing the first window); on a short
    // one it opens nothing.
    setRow(1, QStringLiteral("short"), QStringLiteral("OK"));
    view.setFocus();
    view.setCurrentIndex(model.index(1, 0));
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(parts.delegate->wholeTextViewer(), viewer);
    view.setCurrentIndex(index);
    QTest::keyClick(&view, Qt::Key_Return);
    WholeTextViewer *second = parts.delegate->wholeTextViewer();
    ASSERT_NE(second, viewer);
    waitFilled(second);
    EXPECT_TRUE(second->heldText() == asShown);
    second->close();
}

} // namespace

// The Menu key opens the current message's menu at its bubble, where a right click on it would: in a wide window
// a short incoming bubble sits at the left, far from the middle of its row.
TEST_F(LongTextListTest, TheMenuKeyOpensTheMessagesMenuAtItsBubble)
{
    view.resize(1600, 500);
    view.setContextMenuPolicy(Qt::ActionsContextMenu);
    view.addAction(new QAction(QStringLiteral("Reply"), &view));
    setRow(0, QStringLiteral("m1"), QStringLiteral("Short and sweet."));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view, tarnel::test::kStateWaitMs));
    view.setFocus();
    const QModelIndex index = model.index(0, 0);
    view.setCurrentIndex(index);
    const QRect bubble = parts.delegate->layoutOf(index, view.visualRect(index)).bubble;
    ASSERT_LT(bubble.right(), view.viewport()->width() / 2) << "an incoming bubble on the left";
    QPoint opened(-1, -1);
    QTimer::singleShot(0, &view, [&] {
        if (QWidget *menu = QApplication::activePopupWidget()) {
            opened = menu->pos();
            menu->close();
        }
    });
    // The menu request the Menu key makes: the keyboard's, at the middle of the current row, as Qt places it.
    const QPoint rowMiddle = view.viewport()->mapTo(&view, view.visualRect(index).center());
    QContextMenuEvent request(QContextMenuEvent::Keyboard, rowMiddle, view.mapToGlobal(rowMiddle));
    QCoreApplication::sendEvent(&view, &request);
    ASSERT_NE(opened, QPoint(-1, -1)) << "no menu opened";
    const QRect onScreen(view.viewport()->mapToGlobal(bubble.topLeft()), bubble.size());
    EXPECT_TRUE(onScreen.contains(opened)) << "the menu opened at " << opened.x() << "," << opened.y()
                                           << ", the bubble spans " << onScreen.left() << "-" << onScreen.right();
}
