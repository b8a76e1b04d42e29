#pragma once

#include "ui/chat/composer/ComposerEditSteps.h"

#include <QImage>
#include <QLabel>
#include <QList>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <optional>

class QMimeData;
class QTimer;

namespace tarnel {

// What a paste carries, sorted: local files, pictures, and whether anything else came (a web address, text),
// which then pastes as ordinary text. Order is the clipboard's.
struct PastedObjects {
    QList<QUrl> fileURLs;
    QList<QImage> images;
    bool hasOther = false;

    bool isSpecial() const { return !fileURLs.isEmpty() || !images.isEmpty(); }
};
PastedObjects sortPastedObjects(const QMimeData *data);

// The paths of dropped files and folders, untouched and in order; none when the drop names no local file
// (a web link is refused).
std::optional<QStringList> droppedFilePaths(const QMimeData *data);

// A web link found in a message text: its place (in UTF-16 units) and the text as written.
struct DetectedLink {
    int start = 0;
    int length = 0;
    QString text;
};
QList<DetectedLink> detectLinks(const QString &text);
// The address a link of a message opens: http and https only ("www." ones as http); invalid for anything else.
QUrl messageLinkUrl(const QString &linkText);
// Opens a message's link in the desktop's browser; false (nothing opened) for a link of any other scheme.
bool openMessageLink(const QString &linkText);
// The text as rich text for a label: escaped (markup in a message is shown as written), line breaks kept,
// and every link an anchor whose target is the link text itself, underlined in `linkColor`. Empty when the
// text holds no link (the label then shows it as plain text).
QString linkedRichText(const QString &text, const QColor &linkColor);

// Where the last line of `text` starts when it is laid out `width` wide with `font` and `option` (0 when it takes
// one line). A paragraph too long to lay out at every change is held as several blocks cut there: the line
// before each cut is then as full as the paragraph's own, and the reader sees no break that is not in the text.
int lastLineStart(const QString &text, const QFont &font, const QTextOption &option, qreal width);

// The multi-line message input. Files and pictures pasted into it never become text: they go to
// `didPasteFileURLs` and `didPasteImages`; anything else on the clipboard pastes as usual. Its height follows
// the laid-out text (the chat room clamps it). Keys are the chat room's (Return sends, Shift+Return breaks).
//
// A paragraph longer than kBlockChars is held as several blocks, each cut where the paragraph wraps at the
// view's width, so that a keystroke lays out one short block rather than the whole paragraph (a pasted
// quarter-megabyte would otherwise hold the window at every key). The cuts move as the text and the width
// change: at once around the text being typed, between events for the rest. The text as typed is
// messageText() (toPlainText() would hold a line break at every cut); copies and drags give it too.
//
// Undo and redo are the view's own, kept as changes of the text as typed (ComposerEditSteps): the document keeps
// no history, so the cuts (made and moved by the view whenever it likes) are never a step, never end a redo, and
// an undone step is laid out again like any other change. Replacing the text (setMessageText: a draft put back,
// the text cleared after sending) forgets the steps, as setPlainText does.
class QVKMessageInputTextView : public QPlainTextEdit
{
    Q_OBJECT
public:
    static constexpr int kBlockChars = 2000;

    explicit QVKMessageInputTextView(QWidget *parent = nullptr);

    // The height that shows the laid-out text without a scroll bar, frame included; counted no further than
    // past `upTo` (a long text is not measured whole).
    int contentHeight(int upTo = 1000) const;
    // The text as typed.
    QString messageText() const;
    // Replaces the text (no undo step, and none of the earlier ones kept, as setPlainText). A long text replaced is
    // set aside as it is (laid out, cut where it wraps) and shown again when that same text is set next, so that
    // leaving a conversation with a long draft and coming back to it never goes through the whole text again.
    void setMessageText(const QString &text);
    // Texts at least this long are set aside when replaced.
    static constexpr int kParkedChars = 4 * kBlockChars;
    // Whether some cut may not be where its paragraph wraps yet (tests).
    bool isReflowing() const;

    bool canUndo() const { return m_steps.canUndo(); }
    bool canRedo() const { return m_steps.canRedo(); }
    // Undoes (redoes) the user's last step (the one undone last), the cursor after the text it puts back.
    void undoEdit();
    void redoEdit();

signals:
    void didPasteFileURLs(const QList<QUrl> &urls);
    void didPasteImages(const QList<QImage> &images);
    // The view's width changed (its lines laid out again at the new width): its height may have to follow.
    void widthChanged();
    // The text as typed changed. Unlike textChanged, not for the cuts moving (at every slice of a long text's
    // reflow, which a busy machine makes many more of): those leave messageText() as it was.
    void typedTextChanged();

protected:
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    QMimeData *createMimeDataFromSelection() const override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // The context menu's Cut (copyFirst) and Delete: the selection taken out as the keys take it, one step.
    void removeSelectionAsAsked(bool copyFirst);
    void keyPressed(QKeyEvent *event);
    // Tells the steps the text as typed after a change of the document.
    void noteEdit();
    // Replaces `length` characters of the text as typed at `at` with `text`, in blocks as a paste puts it.
    void replaceTyped(qsizetype at, qsizetype length, const QString &text);
    // Between a place of the text as typed and one of the document (which holds no character at a cut).
    int typedPosition(int documentPosition) const;
    int documentPosition(qsizetype typedPosition) const;

    // The steps, over the text as typed (line breaks and no-break spaces as the document holds them).
    ComposerEditSteps m_steps;
    int m_changedAt = -1;  // where in the document the change not yet noted began
    int m_changedEnd = -1; // and where what it put in ends (-1: not known)
    bool m_replacing = false;
    bool m_undoing = false;

    int m_toldWidth = -1; // the width widthChanged() last told
    // Cuts every block of the range still to reflow that is longer than kBlockChars at each kBlockChars characters,
    // at once and laying nothing out (the reflow then moves the cuts to where the lines wrap). Text that came in
    // whole by a way of the plain text edit's own (insertPlainText, an input method's commit) is so held in short
    // blocks before a keystroke, a return to the conversation or the next event lays its whole paragraph out;
    // each such layout took seconds, and the reflow's slices, paced by the clock, left it whole for long on a
    // busy machine.
    void cutLongBlocks();
    // Inserts text at the cursor with its long paragraphs in blocks (cut roughly; the reflow puts the cuts right).
    void insertInBlocks(QTextCursor &cursor, const QString &text);
    void changed(int position, int removed, int added);
    void markToReflow(int from, int until);
    // Lays the whole text out in the direction of its first letter (as its bubble will show it).
    void followDirection();
    // Moves the cuts to where their paragraphs wrap, from m_from on, for about `budgetMs`.
    void reflow(qint64 budgetMs);
    qreal lineWidth() const;
    // Shows `next` (a document of this view's kind) in place of the one shown, which is left to the caller.
    void showDocument(QTextDocument *next);

    // Whether the view is still as wide as the cuts were made for, once a resize has settled.
    void checkWidth();

    QTimer *m_reflowTimer;
    QTimer *m_widthCheck;
    // The long text set aside last, with the width its cuts were made at (negative: some still to make) and the
    // view's own width then.
    struct Parked {
        QString text;
        QTextDocument *document = nullptr;
        qreal width = -1;
        int viewWidth = -1;
        QString held; // the text as the view keeps it for its steps (see m_steps)
    };
    Parked m_parked;
    // From where to where the cuts may not be where their paragraphs wrap (positions kept up with every change;
    // -1: nowhere).
    int m_from = -1;
    int m_until = -1;
    qreal m_width = -1;
    bool m_inReflow = false;  // the document changes are the reflow's own
    bool m_fresh = false;     // a change came since the last reflow began
};

// A see-through layer over the chat room that takes files dragged onto it: the room below it keeps every
// click (the layer never takes mouse events); a drag over it tints it grey, and a drop that names local files
// hands their paths to `didDropFiles`. It watches its parent for the drag events, so the parent accepts drops.
class QVKDropView : public QWidget
{
    Q_OBJECT
public:
    explicit QVKDropView(QWidget *parent);

    bool isHighlighted() const { return m_highlighted; }

signals:
    void didDropFiles(const QStringList &paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setHighlighted(bool on);
    bool m_highlighted = false;
};

// A label for a message's text whose web links are clickable: the link's target is its text as written.
// Only http, https and www links open (in the desktop's browser).
class QVKMessageTextField : public QLabel
{
    Q_OBJECT
public:
    explicit QVKMessageTextField(QWidget *parent = nullptr);

    void setStringValue(const QString &text);
    QString stringValue() const { return m_text; }

private:
    QString m_text;
};

} // namespace tarnel
