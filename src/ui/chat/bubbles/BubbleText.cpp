#include "ui/chat/bubbles/BubbleText.h"

#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/composer/ComposerViews.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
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

// ---- the whole text ------------------------------------------------------------------------------------------

namespace {

// Blocks marked so continue the paragraph of the block before: they were cut only to keep blocks short.
constexpr int kContinuesParagraph = 1;

// The text between two document positions with the blocks of one paragraph joined again.
QString joinedText(const QTextDocument *document, int start, int end)
{
    QString out;
    for (QTextBlock block = document->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        const int from = std::max(start, block.position());
        const int to = std::min(end, block.position() + block.length() - 1);
        if (block.position() > start && block.userState() != kContinuesParagraph)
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

protected:
    QMimeData *createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        auto *data = new QMimeData;
        data->setText(joinedText(document(), cursor.selectionStart(), cursor.selectionEnd()));
        return data;
    }
};

} // namespace

WholeTextViewer::WholeTextViewer(const QString &text, QWidget *parent)
    : QDialog(parent), m_view(new JoinedBlocksEdit(this)), m_fill(new QTimer(this))
{
    setWindowTitle(chatText(QStringLiteral("com.corvanta.chat.bubble.wholeText")));
    auto *layout = new QVBoxLayout(this);
    m_view->setReadOnly(true);
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_view->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.bubble.wholeText.accessibleName")));
    m_view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    m_view->setUndoRedoEnabled(false);
    layout->addWidget(m_view, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(560, 480);

    // Paragraphs as typed; a long one in slices cut after a blank where there is one near the bound.
    const QString normal = QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    qsizetype start = 0;
    while (start <= normal.size()) {
        qsizetype end = normal.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = normal.size();
        bool continues = false;
        qsizetype at = start;
        do {
            qsizetype stop = end;
            if (end - at > kBlockChars) {
                stop = characterBoundaryAtOrBefore(normal, at + kBlockChars);
                const qsizetype blank = normal.lastIndexOf(QLatin1Char(' '), stop - 1);
                if (blank > at + kBlockChars / 2)
                    stop = blank + 1;
                if (stop <= at)
                    stop = at + kBlockChars;
            }
            m_parts.append(Part{normal.mid(at, stop - at), continues});
            continues = true;
            at = stop;
        } while (at < end);
        start = end + 1;
    }
    m_fill->setInterval(0);
    connect(m_fill, &QTimer::timeout, this, &WholeTextViewer::fillSome);
    fillSome();
}

void WholeTextViewer::fillSome()
{
    // A slice of the blocks per turn of the event loop, well inside a frame.
    QElapsedTimer slice;
    slice.start();
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    while (m_next < m_parts.size() && slice.elapsed() < 8) {
        for (int n = 0; n < 50 && m_next < m_parts.size(); ++n, ++m_next) {
            const Part &part = m_parts.at(m_next);
            if (m_next > 0)
                cursor.insertBlock();
            if (part.continues)
                cursor.block().setUserState(kContinuesParagraph);
            cursor.insertText(part.text);
        }
    }
    cursor.endEditBlock();
    if (m_next < m_parts.size()) {
        m_fill->start();
        return;
    }
    m_fill->stop();
    m_parts.clear();
    m_parts.squeeze();
    m_next = 0;
    emit filled();
}

QString WholeTextViewer::heldText() const
{
    const QTextDocument *document = m_view->document();
    return joinedText(document, 0, document->characterCount() - 1);
}

} // namespace tarnel::bubbles
