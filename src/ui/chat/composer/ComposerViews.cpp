#include "ui/chat/composer/ComposerViews.h"

#include "foundation/Log.h"
#include "ui/common/BlockBreaks.h"

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tarnel {

namespace {

const Logger kComposerViewsLog("ComposerViews");

// http(s) addresses and bare "www." ones, up to white space; closing punctuation after them belongs to the
// sentence, not the address.
const QRegularExpression &composerLinkPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"((?:https?://|www\.)[^\s<>"]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString composerTrimmedLink(QString link)
{
    static const QString trailing = QStringLiteral(".,;:!?'\")]}");
    while (!link.isEmpty() && trailing.contains(link.back())) {
        // A closing bracket that closes one inside the address stays (as in wiki addresses).
        if (link.back() == QLatin1Char(')') && link.count(QLatin1Char('(')) >= link.count(QLatin1Char(')')))
            break;
        link.chop(1);
    }
    return link;
}

// A block that starts not after a line break of the text but at a cut in a long paragraph carries this in its
// format. The format stays with the text before it when two blocks are joined (so a cut deleted with the text
// around it takes its mark along), and undo and redo keep it with the block.
constexpr int kStartsAtCut = QTextFormat::UserProperty + 1;

// Whether the block ends at a cut (the next block goes on with its paragraph) rather than at a line break.
bool softEnd(const QTextBlock &block)
{
    const QTextBlock next = block.isValid() ? block.next() : QTextBlock();
    return next.isValid() && next.blockFormat().boolProperty(kStartsAtCut);
}

void setSoftEnd(const QTextBlock &block, bool soft)
{
    const QTextBlock next = block.next();
    if (!next.isValid() || next.blockFormat().boolProperty(kStartsAtCut) == soft)
        return;
    QTextBlockFormat format = next.blockFormat();
    if (soft)
        format.setProperty(kStartsAtCut, true);
    else
        format.clearProperty(kStartsAtCut);
    QTextCursor(next).setBlockFormat(format);
}

// Removes the cursor's selection. The block left keeps how the first block of the selection started (after a
// line break or at a cut): the document gives it the start of the last one when the selection starts where a
// block does, which turned a line break before it into a cut (or a cut into a line break).
void removeSelection(QTextCursor &cursor)
{
    if (!cursor.hasSelection())
        return;
    const QTextBlock first = cursor.document()->findBlock(cursor.selectionStart());
    const bool startsAtCut = first.blockFormat().boolProperty(kStartsAtCut);
    cursor.removeSelectedText();
    setSoftEnd(cursor.block().previous(), startsAtCut);
}

// As the document's own plain text gives them: line and paragraph separators as line breaks, no-break spaces
// as spaces.
QString asPlainText(QString text)
{
    for (QChar &ch : text) {
        switch (ch.unicode()) {
        case 0xFDD0:
        case 0xFDD1:
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator: ch = QLatin1Char('\n'); break;
        case QChar::Nbsp: ch = QLatin1Char(' '); break;
        default: break;
        }
    }
    return text;
}

// The text between two positions of the input, with a line break only between blocks that do not go on, and its
// characters as the document holds them (a line separator stays one).
QString heldText(const QTextDocument *document, int start, int end)
{
    QString out;
    for (QTextBlock block = document->findBlock(start); block.isValid() && block.position() <= end;
         block = block.next()) {
        const int from = std::max(start, block.position());
        const int to = std::min(end, block.position() + block.length() - 1);
        if (to > from)
            out += block.text().mid(from - block.position(), to - from);
        if (block.position() + block.length() - 1 < end && !softEnd(block))
            out += QLatin1Char('\n');
    }
    return out;
}

// The text between two positions of the input as typed.
QString typedText(const QTextDocument *document, int start, int end)
{
    return asPlainText(heldText(document, start, end));
}

} // namespace

int lastLineStart(const QString &text, const QFont &font, const QTextOption &option, qreal width)
{
    QTextLayout layout(text, font);
    layout.setTextOption(option);
    layout.beginLayout();
    int last = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        last = line.textStart();
    }
    layout.endLayout();
    return last;
}

PastedObjects sortPastedObjects(const QMimeData *data)
{
    PastedObjects out;
    if (!data)
        return out;
    if (data->hasUrls()) {
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile())
                out.fileURLs << url;
            else
                out.hasOther = true;
        }
        if (out.hasOther)
            kComposerViewsLog.debug("Found normal object in special handling");
    }
    if (data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull())
            out.images << image;
    }
    return out;
}

std::optional<QStringList> droppedFilePaths(const QMimeData *data)
{
    if (!data || !data->hasUrls())
        return std::nullopt;
    QStringList paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    if (paths.isEmpty())
        return std::nullopt;
    return paths;
}

QList<DetectedLink> detectLinks(const QString &text)
{
    QList<DetectedLink> links;
    auto it = composerLinkPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString link = composerTrimmedLink(match.captured(0));
        // "www." alone is not an address.
        if (link.size() <= 4 || link.endsWith(QStringLiteral("://")))
            continue;
        links << DetectedLink{int(match.capturedStart(0)), int(link.size()), link};
    }
    return links;
}

QUrl messageLinkUrl(const QString &linkText)
{
    const QUrl url = QUrl::fromUserInput(linkText);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return QUrl();
    return url;
}

bool openMessageLink(const QString &linkText)
{
    const QUrl url = messageLinkUrl(linkText);
    return url.isValid() && QDesktopServices::openUrl(url);
}

QString linkedRichText(const QString &text, const QColor &linkColor)
{
    const QList<DetectedLink> links = detectLinks(text);
    if (links.isEmpty())
        return QString();
    auto escaped = [](const QString &part) {
        return part.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    };
    QString html;
    int at = 0;
    for (const DetectedLink &link : links) {
        html += escaped(text.mid(at, link.start - at));
        html += QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>")
                    .arg(link.text.toHtmlEscaped(), linkColor.name(), escaped(link.text));
        at = link.start + link.length;
    }
    html += escaped(text.mid(at));
    return html;
}

QVKMessageInputTextView::QVKMessageInputTextView(QWidget *parent)
    : QPlainTextEdit(parent), m_reflowTimer(new QTimer(this)), m_widthCheck(new QTimer(this))
{
    m_reflowTimer->setInterval(0);
    connect(m_reflowTimer, &QTimer::timeout, this, [this] { reflow(8); });
    m_widthCheck->setInterval(0);
    m_widthCheck->setSingleShot(true);
    connect(m_widthCheck, &QTimer::timeout, this, &QVKMessageInputTextView::checkWidth);
    // The view keeps the steps to undo itself (see undoEdit()).
    document()->setUndoRedoEnabled(false);
    connect(document(), &QTextDocument::contentsChange, this, &QVKMessageInputTextView::changed);
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (m_inReflow)
            return;
        noteEdit();
        // A cut moved changes neither the text nor its first letter.
        followDirection();
        emit typedTextChanged();
    });
}

void QVKMessageInputTextView::followDirection()
{
    // The plain-text layout would take each block's direction from the block's own text, so a long paragraph
    // held as several blocks could turn where one of them starts with a word of the other direction. The first
    // letter with a direction decides for the whole, as it does for the bubble; a change lays the text out again,
    // which only a new first letter causes.
    // As QString::isRightToLeft reads it: the first strong letter outside an isolate, by code point.
    bool rightToLeft = false;
    bool found = false;
    int isolates = 0;
    for (QTextBlock block = document()->begin(); block.isValid() && !found; block = block.next()) {
        const QString text = block.text();
        for (qsizetype i = 0; i < text.size() && !found; ++i) {
            char32_t c = text.at(i).unicode();
            if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
                ++i;
            }
            switch (QChar::direction(c)) {
            case QChar::DirRLI:
            case QChar::DirLRI:
            case QChar::DirFSI: ++isolates; break;
            case QChar::DirPDI: isolates = std::max(isolates - 1, 0); break;
            case QChar::DirL: found = isolates == 0; break;
            case QChar::DirR:
            case QChar::DirAL: found = rightToLeft = isolates == 0; break;
            default: break;
            }
        }
    }
    QTextOption option = document()->defaultTextOption();
    const Qt::LayoutDirection direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    if (option.textDirection() == direction)
        return;
    option.setTextDirection(direction);
    option.setAlignment((rightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute);
    document()->setDefaultTextOption(option);
}

int QVKMessageInputTextView::contentHeight(int upTo) const
{
    // The view shows its scroll bar unless its viewport holds the blocks as laid out (each counted in whole
    // pixels, the last with the margin under it), the margin above them and one pixel more; a count from the
    // font's line spacing fell a pixel or two short and showed the bar under a single line.
    const QTextDocument *doc = document();
    const int margin = int(std::ceil(doc->documentMargin()));
    int height = 2 * frameWidth() + margin + 1;
    for (QTextBlock block = doc->begin(); block.isValid() && height <= upTo; block = block.next())
        height += int(blockBoundingRect(block).height());
    return height;
}

QString QVKMessageInputTextView::messageText() const
{
    return typedText(document(), 0, document()->characterCount() - 1);
}

void QVKMessageInputTextView::showDocument(QTextDocument *next)
{
    QTextDocument *shown = document();
    disconnect(shown, &QTextDocument::contentsChange, this, &QVKMessageInputTextView::changed);
    // Not the view's own any more: setting another does not delete it.
    shown->setParent(this);
    next->setUndoRedoEnabled(false);
    setDocument(next);
    connect(next, &QTextDocument::contentsChange, this, &QVKMessageInputTextView::changed);
}

void QVKMessageInputTextView::setMessageText(const QString &text)
{
    // Whatever the text was, the steps that led to it are no longer the user's to undo.
    m_replacing = true;
    std::optional<QString> typedKnown; // the text as typed, when known without reading the document through
    const auto forget = qScopeGuard([this, &typedKnown] {
        m_replacing = false;
        m_changedAt = m_changedEnd = -1;
        m_steps.forget(typedKnown ? *typedKnown : heldText(document(), 0, document()->characterCount() - 1));
    });
    // A text set aside is held in short blocks, whatever the reflow had done when it goes: shown again, its end
    // is where the cursor goes.
    cutLongBlocks();
    // The text set aside last comes back as it was left: nothing of it is laid out or cut again.
    if (m_parked.document && !text.isEmpty() && text == m_parked.text) {
        Parked back = std::exchange(m_parked, {});
        QTextDocument *left = document();
        // A long text it replaces is set aside in its turn (two conversations with long drafts, back and forth).
        if (left->characterCount() > kParkedChars)
            m_parked = {messageText(), left, m_from >= 0 ? -1 : m_width, width(), m_steps.text()};
        showDocument(back.document);
        typedKnown = std::move(back.held);
        if (m_parked.document != left)
            left->deleteLater();
        back.document->clearUndoRedoStacks();
        m_from = m_until = -1;
        m_width = back.width;
        if (back.width < 0)
            markToReflow(0, document()->characterCount() - 1);
        // Cut again only when the view's width, once settled (its scroll bar and the send button follow the text a
        // moment later), is not the one the cuts were made at.
        m_widthCheck->start();
        setTextCursor(QTextCursor(document()));
        return;
    }
    // A long text replaced is set aside rather than cleared (the previous one set aside goes).
    if (document()->characterCount() > kParkedChars) {
        QTextDocument *shown = document();
        auto *fresh = new QTextDocument(this);
        fresh->setUndoRedoEnabled(false);
        fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
        fresh->setDefaultFont(shown->defaultFont());
        fresh->setDefaultTextOption(shown->defaultTextOption());
        fresh->setDocumentMargin(shown->documentMargin());
        const QString left = messageText();
        const QString leftHeld = m_steps.text();
        const qreal cutAt = m_from >= 0 ? -1 : m_width;
        showDocument(fresh);
        if (m_parked.document)
            m_parked.document->deleteLater();
        m_parked = {left, shown, cutAt, width(), leftHeld};
        m_from = m_until = -1;
        m_reflowTimer->stop();
        if (text.isEmpty())
            return;
    }
    bool longParagraph = false;
    for (qsizetype at = 0, run = 0; at < text.size() && !longParagraph; ++at) {
        run = breaksTextBlock(text.at(at)) ? 0 : run + 1;
        longParagraph = run > kBlockChars;
    }
    if (!longParagraph) {
        setPlainText(text);
        return;
    }
    // As setPlainText: the cursor at the start.
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    setSoftEnd(cursor.block(), false);
    insertInBlocks(cursor, text);
    cursor.endEditBlock();
    cursor.movePosition(QTextCursor::Start);
    setTextCursor(cursor);
    reflow(8);
}

void QVKMessageInputTextView::cutLongBlocks()
{
    if (m_from < 0)
        return;
    QTextDocument *doc = document();
    const int lastPosition = std::max(doc->characterCount() - 1, 0);
    // The document tells of its changes only once the edit ends: the end of the range moves with each cut here.
    int until = std::clamp(m_until, 0, lastPosition);
    QTextCursor cursor(doc);
    bool editing = false;
    m_inReflow = true;
    for (QTextBlock block = doc->findBlock(std::clamp(m_from, 0, lastPosition));
         block.isValid() && block.position() <= until; block = block.next()) {
        if (block.length() - 1 <= kBlockChars)
            continue;
        // (The document keeps no history: the cuts are never a step of the user's to undo.)
        if (!editing) {
            cursor.beginEditBlock();
            editing = true;
        }
        // Each cut makes a block of the next kBlockChars characters; the last part keeps how the block ended.
        while (block.length() - 1 > kBlockChars) {
            int cut = kBlockChars;
            if (block.text().at(cut).isLowSurrogate())
                --cut;
            cursor.setPosition(block.position() + cut);
            cursor.insertBlock();
            setSoftEnd(cursor.block().previous(), true);
            ++until;
            block = cursor.block();
        }
    }
    if (editing)
        cursor.endEditBlock();
    m_inReflow = false;
}

void QVKMessageInputTextView::insertInBlocks(QTextCursor &cursor, const QString &text)
{
    // The block the text goes into keeps how it ends (a line break or a cut) after the last part put in.
    const qsizetype size = text.size();
    qsizetype at = 0;
    for (;;) {
        qsizetype end = at;
        while (end < size && !breaksTextBlock(text.at(end)))
            ++end;
        for (qsizetype part = at; part < end;) {
            qsizetype stop = std::min(end, part + kBlockChars);
            if (stop < end && text.at(stop).isLowSurrogate())
                --stop;
            cursor.insertText(text.mid(part, stop - part));
            part = stop;
            if (part < end) {
                cursor.insertBlock();
                setSoftEnd(cursor.block().previous(), true);
            }
        }
        if (end >= size)
            break;
        cursor.insertBlock();
        setSoftEnd(cursor.block().previous(), false);
        at = end + 1;
        if (text.at(end) == QLatin1Char('\r') && at < size && text.at(at) == QLatin1Char('\n'))
            ++at;
    }
}

bool QVKMessageInputTextView::canInsertFromMimeData(const QMimeData *source) const
{
    return (source && (source->hasUrls() || source->hasImage())) || QPlainTextEdit::canInsertFromMimeData(source);
}

void QVKMessageInputTextView::insertFromMimeData(const QMimeData *source)
{
    // A paste is one step, whatever follows it.
    m_steps.beginAction(ComposerEditSteps::Kind::Other);
    const auto done = qScopeGuard([this] { m_steps.endAction(); });
    const PastedObjects objects = sortPastedObjects(source);
    QString text;
    if (!objects.isSpecial()) {
        if (!source || !source->hasText()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        text = source->text();
    } else {
        if (!objects.fileURLs.isEmpty())
            emit didPasteFileURLs(objects.fileURLs);
        if (!objects.images.isEmpty())
            emit didPasteImages(objects.images);
        if (!objects.hasOther)
            return;
        // Only what is not a file or picture becomes text: a copied web address, as written.
        QStringList others;
        for (const QUrl &url : source->urls())
            if (!url.isLocalFile())
                others << url.toString();
        text = others.join(QLatin1Char('\n'));
    }
    // In blocks, with each line break and each cut marked as what it is (a pasted quarter-megabyte never
    // becomes one block that every later keystroke lays out again).
    QTextCursor cursor = textCursor();
    cursor.beginEditBlock();
    removeSelection(cursor);
    insertInBlocks(cursor, text);
    cursor.endEditBlock();
    setTextCursor(cursor);
    ensureCursorVisible();
    reflow(8);
}

QMimeData *QVKMessageInputTextView::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    auto *data = new QMimeData;
    data->setText(typedText(document(), cursor.selectionStart(), cursor.selectionEnd()));
    return data;
}

void QVKMessageInputTextView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Undo)) {
        undoEdit();
        return;
    }
    if (event->matches(QKeySequence::Redo)) {
        redoEdit();
        return;
    }
    m_steps.beginAction(ComposerEditSteps::kindOfKey(*event, textCursor().hasSelection()));
    keyPressed(event);
    m_steps.endAction();
}

void QVKMessageInputTextView::keyPressed(QKeyEvent *event)
{
    // A key goes into a short block, never into a whole paragraph that came in since the last one.
    cutLongBlocks();
    QTextCursor cursor = textCursor();
    if (event->matches(QKeySequence::InsertParagraphSeparator)) {
        // A line break the user typed, never taken for a cut.
        cursor.beginEditBlock();
        removeSelection(cursor);
        cursor.insertBlock();
        setSoftEnd(cursor.block().previous(), false);
        cursor.endEditBlock();
        setTextCursor(cursor);
        ensureCursorVisible();
        reflow(4);
        return;
    }
    // A selection a key deletes or types over goes first (the text the plain text edit would leave could turn the
    // line break before it into a cut).
    if (cursor.hasSelection()) {
        const bool cut = event->matches(QKeySequence::Cut);
        const bool deletes = cut || event->key() == Qt::Key_Backspace || event->matches(QKeySequence::Delete)
            || event->matches(QKeySequence::DeleteStartOfWord) || event->matches(QKeySequence::DeleteEndOfWord);
        const bool types = !event->text().isEmpty() && event->text().front().isPrint()
            && !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
        if (deletes || types) {
            if (cut)
                copy();
            removeSelection(cursor);
            setTextCursor(cursor);
            if (deletes) {
                ensureCursorVisible();
                reflow(4);
                return;
            }
        }
    }
    // Deleting across a cut deletes the character (or word) beyond it, as if the cut were not there.
    if (!cursor.hasSelection()) {
        const bool character = event->key() == Qt::Key_Backspace && !(event->modifiers() & ~Qt::ShiftModifier);
        const bool back = character || event->matches(QKeySequence::DeleteStartOfWord);
        const bool forward = event->matches(QKeySequence::Delete) || event->matches(QKeySequence::DeleteEndOfWord);
        if ((back && cursor.atBlockStart() && softEnd(cursor.block().previous()))
            || (forward && cursor.atBlockEnd() && softEnd(cursor.block()))) {
            cursor.beginEditBlock();
            if (back)
                cursor.deletePreviousChar();
            else
                cursor.deleteChar();
            if (character)
                cursor.deletePreviousChar();
            else if (event->matches(QKeySequence::Delete))
                cursor.deleteChar();
            else {
                cursor.movePosition(back ? QTextCursor::PreviousWord : QTextCursor::NextWord, QTextCursor::KeepAnchor);
                removeSelection(cursor);
            }
            cursor.endEditBlock();
            setTextCursor(cursor);
            ensureCursorVisible();
            reflow(4);
            return;
        }
    }
    const QTextCursor before = textCursor();
    QPlainTextEdit::keyPressEvent(event);
    // An arrow that only stepped over a cut (the end of one line and the start of the next are one place of the
    // text) goes on by a character, as it does at any other line end.
    const bool arrow = event->matches(QKeySequence::MoveToNextChar) || event->matches(QKeySequence::MoveToPreviousChar)
        || event->matches(QKeySequence::SelectNextChar) || event->matches(QKeySequence::SelectPreviousChar);
    const QTextCursor after = textCursor();
    if (arrow && std::abs(after.position() - before.position()) == 1 && after.block() != before.block()) {
        const QTextBlock first = after.position() > before.position() ? before.block() : after.block();
        if (softEnd(first))
            QPlainTextEdit::keyPressEvent(event);
    }
    reflow(4);
}

void QVKMessageInputTextView::inputMethodEvent(QInputMethodEvent *event)
{
    m_steps.beginAction(ComposerEditSteps::Kind::Other);
    cutLongBlocks();
    QPlainTextEdit::inputMethodEvent(event);
    reflow(4);
    m_steps.endAction();
}

void QVKMessageInputTextView::dropEvent(QDropEvent *event)
{
    // Text moved within the input is one step (taken out here, put in there).
    m_steps.beginAction(ComposerEditSteps::Kind::Other);
    QPlainTextEdit::dropEvent(event);
    m_steps.endAction();
}

void QVKMessageInputTextView::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createStandardContextMenu(event->pos());
    if (!menu)
        return;
    // Its Undo and Redo are the view's steps (the document's own history is empty), and its Cut and Delete take
    // the selection out as the keys do (the plain text edit's own removal could turn the line break before it into
    // a cut).
    for (QAction *action : menu->actions()) {
        const QString name = action->objectName();
        const bool undo = name == QLatin1String("edit-undo");
        if (undo || name == QLatin1String("edit-redo")) {
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            action->setEnabled(undo ? canUndo() : canRedo());
            connect(action, &QAction::triggered, this,
                    undo ? &QVKMessageInputTextView::undoEdit : &QVKMessageInputTextView::redoEdit);
        } else if (name == QLatin1String("edit-cut") || name == QLatin1String("edit-delete")) {
            const bool cut = name == QLatin1String("edit-cut");
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this, [this, cut] { removeSelectionAsAsked(cut); });
        }
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void QVKMessageInputTextView::removeSelectionAsAsked(bool copyFirst)
{
    if (!textCursor().hasSelection() || isReadOnly())
        return;
    m_steps.beginAction(ComposerEditSteps::Kind::Other);
    // As for a key: the selection's ends are placed in short blocks first.
    cutLongBlocks();
    QTextCursor cursor = textCursor();
    if (copyFirst)
        copy();
    removeSelection(cursor);
    setTextCursor(cursor);
    ensureCursorVisible();
    reflow(4);
    m_steps.endAction();
}

int QVKMessageInputTextView::typedPosition(int documentPosition) const
{
    int cuts = 0;
    for (QTextBlock block = document()->begin();
         block.isValid() && block.position() + block.length() <= documentPosition; block = block.next())
        cuts += softEnd(block) ? 1 : 0;
    return documentPosition - cuts;
}

int QVKMessageInputTextView::documentPosition(qsizetype typedPosition) const
{
    qsizetype at = 0;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        const int length = block.length() - 1;
        if (typedPosition <= at + length)
            return block.position() + int(typedPosition - at);
        at += length + (softEnd(block) ? 0 : 1);
    }
    return std::max(document()->characterCount() - 1, 0);
}

void QVKMessageInputTextView::noteEdit()
{
    const int changedAt = std::exchange(m_changedAt, -1);
    const int changedEnd = std::exchange(m_changedEnd, -1);
    // The text replaced whole is read once it is in (setMessageText()).
    if (m_replacing)
        return;
    const QString now = heldText(document(), 0, document()->characterCount() - 1);
    if (m_undoing)
        m_steps.takeText(now);
    else
        m_steps.noteText(now, changedAt >= 0 ? typedPosition(changedAt) : -1,
                         changedEnd >= 0 ? typedPosition(changedEnd) : -1);
}

void QVKMessageInputTextView::undoEdit()
{
    if (const std::optional<ComposerEditSteps::Change> change = m_steps.undo())
        replaceTyped(change->at, change->length, change->text);
}

void QVKMessageInputTextView::redoEdit()
{
    if (const std::optional<ComposerEditSteps::Change> change = m_steps.redo())
        replaceTyped(change->at, change->length, change->text);
}

void QVKMessageInputTextView::replaceTyped(qsizetype at, qsizetype length, const QString &text)
{
    // Put in as a paste puts text in: long paragraphs in blocks, laid out again around it like any other change.
    cutLongBlocks();
    const int from = documentPosition(at);
    const int to = documentPosition(at + length);
    QTextCursor cursor(document());
    m_undoing = true;
    cursor.beginEditBlock();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    removeSelection(cursor);
    insertInBlocks(cursor, text);
    cursor.endEditBlock();
    m_undoing = false;
    setTextCursor(cursor);
    ensureCursorVisible();
    reflow(8);
}

void QVKMessageInputTextView::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    // Several resizes in one turn (the text's scroll bar, the send button) are one change of width.
    if (lineWidth() != m_width && document()->characterCount() > kBlockChars)
        m_widthCheck->start();
    // Against the width last told, not the event's old size: a view sized while hidden is told its size only
    // as it shows, as an event whose old size is the new one.
    if (event->size().width() != m_toldWidth) {
        m_toldWidth = event->size().width();
        emit widthChanged();
    }
}

bool QVKMessageInputTextView::isReflowing() const { return m_from >= 0 || m_widthCheck->isActive(); }

void QVKMessageInputTextView::checkWidth()
{
    if (lineWidth() != m_width && document()->characterCount() > kBlockChars) {
        markToReflow(0, document()->characterCount() - 1);
        reflow(4);
    }
}

qreal QVKMessageInputTextView::lineWidth() const
{
    // The width the view lays each block's lines out at.
    return viewport()->width() - 2 * document()->documentMargin();
}

void QVKMessageInputTextView::changed(int position, int removed, int added)
{
    // The places to reflow move with the text (no cursor is made here: the document may be midway through
    // clearing).
    for (int *place : {&m_from, &m_until}) {
        if (*place < 0 || *place <= position)
            continue;
        *place = *place >= position + removed ? *place + added - removed : position;
    }
    if (!m_inReflow) {
        // Two changes before the text is read again are known only by where the first began.
        m_changedEnd = m_changedAt < 0 ? position + added : -1;
        m_changedAt = m_changedAt < 0 ? position : std::min(m_changedAt, position);
        markToReflow(position, position + added);
    }
}

void QVKMessageInputTextView::markToReflow(int from, int until)
{
    // A reflow past the end of its range (the cuts after a change move until one is where it was) goes on from
    // where it got to: a change before it would otherwise end it at the first cut right after that change, and
    // leave the lines further on ending early.
    if (m_from > m_until)
        m_until = m_from;
    if (m_from < 0 || from < m_from)
        m_from = from;
    if (m_until < 0 || until > m_until)
        m_until = until;
    m_fresh = true;
    m_reflowTimer->start();
}

void QVKMessageInputTextView::reflow(qint64 budgetMs)
{
    if (m_from < 0) {
        m_reflowTimer->stop();
        return;
    }
    cutLongBlocks();
    if (lineWidth() <= 0) {
        m_reflowTimer->stop();
        return;
    }
    QTextDocument *doc = document();
    const int lastPosition = std::max(doc->characterCount() - 1, 0);
    if (lineWidth() != m_width) {
        m_width = lineWidth();
        m_from = 0;
        m_until = lastPosition;
    }
    QElapsedTimer clock;
    clock.start();
    QTextBlock block = doc->findBlock(std::clamp(m_from, 0, lastPosition));
    // The line before a change may now take a word from the block changed.
    if (m_fresh && softEnd(block.previous()))
        block = block.previous();
    m_fresh = false;
    int number = block.blockNumber();
    bool done = false;
    m_inReflow = true;
    QTextCursor cursor(doc);
    // The cuts moved are no step of the user's: the document keeps no history, the view's own steps are of the
    // text as typed, which the cuts leave as it is.
    bool editing = false;
    while (!done && clock.elapsed() < budgetMs) {
        block = doc->findBlockByNumber(number);
        if (!block.isValid()) {
            done = true;
            break;
        }
        // The paragraph from this block on, as far as a block may reach.
        QString text = block.text();
        QTextBlock last = block;
        while (softEnd(last) && text.size() <= kBlockChars) {
            last = last.next();
            text += last.text();
        }
        const bool whole = !softEnd(last);
        qsizetype end = text.size();
        if (!whole || text.size() > kBlockChars) {
            const int start = lastLineStart(text.left(kBlockChars), doc->defaultFont(), doc->defaultTextOption(),
                                            m_width);
            // Not even two lines in a block's length (a very wide input, or a line of blanks): cut at the length.
            end = start > 0 ? start : kBlockChars;
            if (end < text.size() && text.at(end).isLowSurrogate())
                --end;
        }
        const bool goesOn = end < text.size();
        // The block `end` falls in; when the paragraph ends there, its last block (past any emptied ones).
        last = block;
        qsizetype left = end;
        while (left > last.length() - 1 && softEnd(last)) {
            left -= last.length() - 1;
            last = last.next();
        }
        if (!goesOn)
            while (softEnd(last))
                last = last.next();
        const bool right = last == block && (goesOn ? left == block.length() - 1 : !softEnd(block));

        if (!right) {
            if (!editing) {
                cursor.beginEditBlock();
                editing = true;
            }
            // Join the blocks up to `last` into this one ...
            const int joins = last.blockNumber() - number;
            for (int n = 0; n < joins; ++n) {
                const QTextBlock here = doc->findBlockByNumber(number);
                cursor.setPosition(here.position() + here.length() - 1);
                cursor.deleteChar();
            }
            // ... and cut it where the paragraph wraps.
            const QTextBlock here = doc->findBlockByNumber(number);
            if (goesOn && end < here.length() - 1) {
                cursor.setPosition(here.position() + int(end));
                cursor.insertBlock();
            }
            setSoftEnd(doc->findBlockByNumber(number), goesOn);
        }
        done = right && number >= doc->findBlock(std::clamp(m_until, 0, doc->characterCount() - 1)).blockNumber();
        ++number;
    }
    if (editing)
        cursor.endEditBlock();
    m_inReflow = false;
    if (done) {
        m_from = -1;
        m_until = -1;
        m_reflowTimer->stop();
        return;
    }
    m_from = doc->findBlockByNumber(number).position();
    m_reflowTimer->start();
}

QVKDropView::QVKDropView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    parent->setAcceptDrops(true);
    parent->installEventFilter(this);
    setGeometry(parent->rect());
    raise();
}

void QVKDropView::setHighlighted(bool on)
{
    if (m_highlighted == on)
        return;
    m_highlighted = on;
    update();
}

bool QVKDropView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != parent())
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Resize:
        setGeometry(parentWidget()->rect());
        raise();
        break;
    case QEvent::DragEnter: {
        // Whatever is dragged is welcome on entry; what it carries is looked at on the drop.
        auto *drag = static_cast<QDragEnterEvent *>(event);
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        setHighlighted(true);
        return true;
    }
    case QEvent::DragMove: static_cast<QDragMoveEvent *>(event)->acceptProposedAction(); return true;
    case QEvent::DragLeave: setHighlighted(false); return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        setHighlighted(false);
        const std::optional<QStringList> paths = droppedFilePaths(drop->mimeData());
        if (!paths) {
            drop->ignore();
            return true;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        emit didDropFiles(*paths);
        return true;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void QVKDropView::paintEvent(QPaintEvent *)
{
    if (!m_highlighted)
        return;
    QPainter painter(this);
    QColor grey(Qt::gray);
    grey.setAlphaF(0.2);
    painter.fillRect(rect(), grey);
}

QVKMessageTextField::QVKMessageTextField(QWidget *parent) : QLabel(parent)
{
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(this, &QLabel::linkActivated, this, [](const QString &link) { openMessageLink(link); });
}

void QVKMessageTextField::setStringValue(const QString &text)
{
    m_text = text;
    const QString html = linkedRichText(text, palette().color(QPalette::Link));
    if (html.isEmpty()) {
        setTextFormat(Qt::PlainText);
        setText(text);
        return;
    }
    setTextFormat(Qt::RichText);
    setText(html);
}

} // namespace tarnel
