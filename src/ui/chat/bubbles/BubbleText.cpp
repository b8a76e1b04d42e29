#include "ui/chat/bubbles/BubbleText.h"

#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/common/BlockBreaks.h"

#include <QAbstractTextDocumentLayout>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tarnel::bubbles {

namespace {

bool isLineBreak(QChar ch)
{
    return ch == QLatin1Char('\n') || ch == QLatin1Char('\r') || ch == QChar::LineSeparator
        || ch == QChar::ParagraphSeparator;
}

// The last place at or before `at` where `text` may be cut without splitting a character as the reader sees it.
qsizetype characterBoundaryAtOrBefore(const QString &text, qsizetype at)
{
    if (at <= 0 || at >= text.size())
        return std::clamp<qsizetype>(at, 0, text.size());
    // Whether `at` is a boundary depends on what comes before it and the one character after: a short look past
    // it is enough, so a huge text is not analysed as a whole.
    constexpr qsizetype kLookAhead = 8;
    const qsizetype window = std::min(text.size(), at + kLookAhead);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), window);
    finder.setPosition(at);
    if (finder.isAtBoundary())
        return at;
    const qsizetype before = finder.toPreviousBoundary();
    // A "character" of hundreds of stacked marks is cut through (between code points) rather than shown whole.
    constexpr qsizetype kLongestKept = 64;
    if (before > 0 && at - before <= kLongestKept)
        return before;
    return text.at(at).isLowSurrogate() && text.at(at - 1).isHighSurrogate() ? at - 1 : at;
}

} // namespace

ShownText shownText(const QString &text, int maxChars, int maxLines)
{
    qsizetype cut = text.size() > maxChars ? maxChars : -1;
    const qsizetype scan = cut < 0 ? text.size() : cut;
    int lines = 1;
    for (qsizetype i = 0; i < scan; ++i) {
        const QChar ch = text.at(i);
        if (!isLineBreak(ch))
            continue;
        if (++lines > maxLines) {
            cut = i;
            break;
        }
        if (ch == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
    }
    if (cut < 0)
        return {text, false};
    qsizetype at = characterBoundaryAtOrBefore(text, cut);
    // The ellipsis follows the last word shown, not a line break or blanks after it.
    while (at > 0 && (isLineBreak(text.at(at - 1)) || text.at(at - 1) == QLatin1Char(' ')))
        --at;
    return {text.left(at) + QChar(0x2026), true};
}

// ---- layouts by row ------------------------------------------------------------------------------------------

BubbleTextLayouts::BubbleTextLayouts(int rows) : m_rows(std::max(rows, 1)) {}

const BubbleTextLayouts::Laid &BubbleTextLayouts::laid(const QString &key, const QString &text, const QFont &font,
                                                     int width)
{
    Laid *row = key.isEmpty() ? m_uncached.get() : m_rows.object(key);
    if (row && row->width == width && row->font == font
        && ((row->source.constData() == text.constData() && row->source.size() == text.size()) || row->source == text))
        return *row;
    if (!row) {
        if (key.isEmpty()) {
            m_uncached = std::make_unique<Laid>();
            row = m_uncached.get();
        } else {
            row = new Laid;
            m_rows.insert(key, row);
        }
    }
    row->source = text;
    row->font = font;
    row->width = width;
    row->shown = shownText(text);
    row->natural = BubbleLayout::layoutText(row->layout, row->shown.text, font, width);
    row->height = int(std::ceil(row->layout.boundingRect().height()));
    row->rightToLeft = row->shown.text.isRightToLeft();
    // Found in the laid-out text (typed line breaks are line separators there), so the places are the layout's.
    row->links.clear();
    for (const DetectedLink &link : detectLinks(row->layout.text()))
        row->links.append({link.start, link.length, link.text});
    ++m_made;
    return *row;
}

const BubbleTextLayouts::Laid::Link *BubbleTextLayouts::Laid::linkAt(const QPointF &point) const
{
    if (links.isEmpty())
        return nullptr;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (point.y() < line.y() || point.y() >= line.y() + line.height())
            continue;
        // Only over the line's text, not the empty space after its end.
        if (point.x() < line.x() + (rightToLeft ? line.width() - line.naturalTextWidth() : 0)
            || point.x() > line.x() + (rightToLeft ? line.width() : line.naturalTextWidth()))
            return nullptr;
        const int at = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        for (const Link &link : links)
            if (at >= link.start && at < link.start + link.length)
                return &link;
        return nullptr;
    }
    return nullptr;
}

// ---- the whole text ----------------------------------------------------------------------------------------

namespace {

// Each block's state: where its text starts in the whole text, and whether it goes on with the paragraph of
// the block before (cut only to keep blocks short) rather than starting one.
int blockState(qsizetype start, bool continues)
{
    return int(start) * 2 + (continues ? 1 : 0);
}
bool continuesParagraph(const QTextBlock &block)
{
    return block.userState() >= 0 && (block.userState() & 1);
}
qsizetype blockStart(const QTextBlock &block)
{
    return std::max(block.userState(), 0) / 2;
}

// The text between two document positions with the blocks of one paragraph joined again.
QString joinedText(const QTextDocument *document, int start, int end)
{
    QString out;
    for (QTextBlock block = document->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        const int from = std::max(start, block.position());
        const int to = std::min(end, block.position() + block.length() - 1);
        if (block.position() > start && !continuesParagraph(block))
            out += QLatin1Char('\n');
        if (to > from)
            out += block.text().mid(from - block.position(), to - from);
    }
    return out;
}

class JoinedBlocksEdit final : public QPlainTextEdit
{
public:
    using QPlainTextEdit::QPlainTextEdit;

    QTextBlock topBlock() const { return firstVisibleBlock(); }

protected:
    QMimeData *createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        auto *data = new QMimeData;
        data->setText(joinedText(document(), cursor.selectionStart(), cursor.selectionEnd()));
        return data;
    }
};

// A slice of work per turn of the event loop, well inside a frame.
constexpr qint64 kSliceMs = 8;

} // namespace

WholeTextViewer::WholeTextViewer(const QString &text, QWidget *parent)
    : QDialog(parent), m_view(new JoinedBlocksEdit(this)), m_fill(new QTimer(this)), m_settle(new QTimer(this)),
      m_text(QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")))
{
    setWindowTitle(chatText(QStringLiteral("com.corvanta.chat.bubble.wholeText")));
    auto *layout = new QVBoxLayout(this);
    m_view->setReadOnly(true);
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_view->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.bubble.wholeText.accessibleName")));
    m_view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // The whole text reads in one direction, that of the message as its bubble shows it (of its first letter),
    // from the edge it starts at: the plain-text layout would take each block's from the block's own text, and a
    // paragraph held as several blocks could turn where one of them starts with a word of the other direction.
    QTextOption option = m_view->document()->defaultTextOption();
    const bool rightToLeft = m_text.isRightToLeft();
    option.setTextDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    option.setAlignment((rightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute);
    m_view->document()->setDefaultTextOption(option);
    m_view->setUndoRedoEnabled(false);
    // The scroll bar coming and going as the text goes in would change the width the paragraphs are cut at.
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_view->viewport()->installEventFilter(this);
    layout->addWidget(m_view, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(560, 480);

    m_fill->setInterval(0);
    connect(m_fill, &QTimer::timeout, this, &WholeTextViewer::step);
    m_settle->setSingleShot(true);
    m_settle->setInterval(120);
    connect(m_settle, &QTimer::timeout, this, [this] {
        m_recutWait = false;
        // Blocks still to come are cut at the new width; those in already, once all are in.
        const bool changed = lineWidth() != m_width;
        m_width = lineWidth();
        if (changed && m_long) {
            m_recut = 0;
        } else {
            keepReaderAtAnchor();
            m_anchor = -1;
        }
        m_fill->start();
    });
}

void WholeTextViewer::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The view has its width now: the first screen goes in before the window is first painted.
    if (!m_started) {
        m_width = lineWidth();
        step();
    }
}

bool WholeTextViewer::eventFilter(QObject *watched, QEvent *event)
{
    // Seen before the view lays its blocks out at the new size (which keeps the top line's number, not its text).
    if (watched == m_view->viewport() && event->type() == QEvent::Resize && m_started && lineWidth() != m_width)
        widthChanged();
    return QDialog::eventFilter(watched, event);
}

void WholeTextViewer::widthChanged()
{
    // Cut again once the size settles; meanwhile the view wraps the blocks as they are, and the reader stays at
    // the text they were reading: the first character they read, kept from one resize to the next while it is
    // still on the top line (the start of that line moves back at each width; taking it every time would walk
    // the reader up a line a resize). Scrolled elsewhere, the new top line's start is theirs.
    if (m_anchor < 0)
        m_anchor = m_reader >= 0 && topLineHolds(m_reader) ? m_reader : topLineStart();
    m_reader = m_anchor;
    QTimer::singleShot(0, this, [this] { keepReaderAtAnchor(); });
    m_recutWait = true;
    m_settle->start();
}

void WholeTextViewer::keepReaderAtAnchor()
{
    if (m_anchor < 0)
        return;
    // The last block that starts at or before the place.
    const QTextDocument *document = m_view->document();
    int low = 0;
    int high = document->blockCount() - 1;
    while (low < high) {
        const int mid = (low + high + 1) / 2;
        if (blockStart(document->findBlockByNumber(mid)) <= m_anchor)
            low = mid;
        else
            high = mid - 1;
    }
    const QTextBlock top = document->findBlockByNumber(low);
    // Then its line that holds the place, as the block wraps now: the reader's line, not the block's first (a
    // block is up to kBlockChars long, many lines above the reader).
    int line = 0;
    if (const qsizetype inBlock = m_anchor - blockStart(top); inBlock > 0) {
        document->documentLayout()->blockBoundingRect(top); // lays the block out when the view has not yet
        if (const QTextLine held = top.layout()->lineForTextPosition(int(inBlock)); held.isValid())
            line = held.lineNumber();
    }
    const int value = top.firstLineNumber() + line;
    QScrollBar *bar = m_view->verticalScrollBar();
    // The range counts each block below not laid out yet as one line, until the view lays it out: short of the
    // reader's line, it would hold the view above it.
    if (value > bar->maximum())
        bar->setMaximum(value);
    if (value != bar->value())
        bar->setValue(value);
}

bool WholeTextViewer::topLineHolds(qsizetype at) const
{
    const QTextBlock top = static_cast<JoinedBlocksEdit *>(m_view)->topBlock();
    if (!top.isValid())
        return false;
    const int line = m_view->verticalScrollBar()->value() - top.firstLineNumber();
    const QTextLayout *layout = top.layout();
    if (!layout || line < 0 || line >= layout->lineCount())
        return false;
    const QTextLine held = layout->lineAt(line);
    const qsizetype start = blockStart(top) + held.textStart();
    return at >= start && at < start + held.textLength();
}

qsizetype WholeTextViewer::topLineStart() const
{
    // The view scrolls by lines: its value is the top block's first line number plus the top line's in the block.
    const QTextBlock top = static_cast<JoinedBlocksEdit *>(m_view)->topBlock();
    if (!top.isValid())
        return 0;
    const int line = m_view->verticalScrollBar()->value() - top.firstLineNumber();
    const QTextLayout *layout = top.layout();
    const int inBlock = layout && line > 0 && line < layout->lineCount() ? layout->lineAt(line).textStart() : 0;
    return blockStart(top) + inBlock;
}

qreal WholeTextViewer::lineWidth() const
{
    // The width the view lays each block's lines out at.
    return m_view->viewport()->width() - 2 * m_view->document()->documentMargin();
}

qsizetype WholeTextViewer::blockEnd(qsizetype at, qreal width) const
{
    const qsizetype size = m_text.size();
    for (qsizetype stretch = kBlockChars;; stretch *= 2) {
        // The rest of the paragraph when it fits in the stretch.
        const qsizetype limit = std::min(size, at + stretch + 1);
        qsizetype to = at;
        while (to < limit && !breaksTextBlock(m_text.at(to)))
            ++to;
        const bool paragraphEnds = to < limit || to == size;
        if (paragraphEnds && to - at <= kBlockChars)
            return to;
        // Else lay the stretch out as the view would and cut before its last line (which the stretch's end may
        // have shortened): the lines before it are the paragraph's own, as a line's end depends only on where
        // it starts and on the text that fits on it.
        const int lastStart = lastLineStart(m_text.mid(at, paragraphEnds ? to - at : stretch),
                                            m_view->document()->defaultFont(), m_view->document()->defaultTextOption(),
                                            width);
        // A line longer than a block ends in a run of blanks (they all hang at its end): cut inside the run,
        // where the cut cannot be seen.
        const qsizetype blanks = m_text.at(at + kBlockChars).isLowSurrogate() ? kBlockChars - 1 : kBlockChars;
        if (lastStart > kBlockChars)
            return at + blanks;
        if (lastStart > 0)
            return at + lastStart;
        if (paragraphEnds)
            return to; // the rest is one line
        // Not even two lines in the stretch: a very wide view (a longer stretch), or such a run of blanks.
        if (stretch >= 4 * kBlockChars)
            return at + blanks;
    }
}

void WholeTextViewer::step()
{
    QElapsedTimer slice;
    slice.start();
    const bool first = !m_started;
    m_started = true;
    if (first || m_at < m_text.size())
        fillSome(slice);
    if (m_at >= m_text.size() && m_recut >= 0 && slice.elapsed() < kSliceMs)
        recutSome(slice);
    if (m_at < m_text.size() || m_recut >= 0) {
        m_fill->start();
        return;
    }
    m_fill->stop();
    if (!m_recutWait)
        emit filled();
}

void WholeTextViewer::fillSome(const QElapsedTimer &slice)
{
    const qsizetype size = m_text.size();
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (m_at == 0)
        cursor.block().setUserState(blockState(0, false));
    while (m_at < size && slice.elapsed() < kSliceMs) {
        const bool continues = m_at > 0 && !breaksTextBlock(m_text.at(m_at - 1));
        if (m_at > 0) {
            cursor.insertBlock();
            cursor.block().setUserState(blockState(m_at, continues));
        }
        const qsizetype end = blockEnd(m_at, m_width);
        if (end > m_at)
            cursor.insertText(m_text.mid(m_at, end - m_at));
        m_long = m_long || (end < size && !breaksTextBlock(m_text.at(end)));
        if (end < size && breaksTextBlock(m_text.at(end))) {
            m_at = end + 1;
            // A text that ends with a line break ends with an empty paragraph.
            if (m_at == size) {
                cursor.insertBlock();
                cursor.block().setUserState(blockState(size, false));
            }
        } else {
            m_at = end;
        }
    }
    cursor.endEditBlock();
}

void WholeTextViewer::recutSome(const QElapsedTimer &slice)
{
    QTextDocument *document = m_view->document();
    QTextBlock block = document->findBlockByNumber(m_recut);
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    while (block.isValid() && slice.elapsed() < kSliceMs) {
        const QTextBlock next = block.next();
        if (!continuesParagraph(block) && !(next.isValid() && continuesParagraph(next))) {
            block = next; // a paragraph of one block: the view wraps it itself
            continue;
        }
        // The block starts at `at` in the text, and the paragraph goes on in the blocks after it: make it end
        // where the paragraph wraps now, taking text from the blocks after it or giving text to them.
        const qsizetype at = blockStart(block);
        const qsizetype end = blockEnd(at, m_width);
        QTextBlock last = block;
        qsizetype left = end - at;
        while (left > last.length() - 1 && last.next().isValid() && continuesParagraph(last.next())) {
            left -= last.length() - 1;
            last = last.next();
        }
        const int blockNumber = block.blockNumber();
        const bool continues = continuesParagraph(block);
        if (last != block || left != block.length() - 1) {
            if (last != block) {
                cursor.setPosition(block.position());
                cursor.setPosition(last.position() + int(left), QTextCursor::KeepAnchor);
                cursor.insertText(m_text.mid(at, end - at));
            } else {
                cursor.setPosition(block.position() + int(left));
            }
            const bool more = end < m_text.size() && !breaksTextBlock(m_text.at(end));
            if (more && !(cursor.block().next().isValid() && cursor.atBlockEnd()
                          && continuesParagraph(cursor.block().next()))) {
                cursor.insertBlock();
                cursor.block().setUserState(blockState(end, true));
            } else if (more) {
                cursor.block().next().setUserState(blockState(end, true));
            }
            document->findBlockByNumber(blockNumber).setUserState(blockState(at, continues));
        }
        block = document->findBlockByNumber(blockNumber).next();
    }
    cursor.endEditBlock();
    m_recut = block.isValid() ? block.blockNumber() : -1;

    // The paragraphs above the reader may have changed their blocks: back to the text they were reading.
    keepReaderAtAnchor();
    if (m_recut < 0 && !m_recutWait)
        m_anchor = -1;
}

QString WholeTextViewer::heldText() const
{
    const QTextDocument *document = m_view->document();
    return joinedText(document, 0, document->characterCount() - 1);
}

} // namespace tarnel::bubbles
