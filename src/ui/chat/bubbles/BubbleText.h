#pragma once

#include <QCache>
#include <QDialog>
#include <QElapsedTimer>
#include <QFont>
#include <QPlainTextEdit>
#include <QString>
#include <QTextLayout>

#include <memory>

class QTimer;

namespace tarnel::bubbles {

// How much of a message text a bubble lays out. A peer can send a quarter of a megabyte in one message (and
// one without a single break opportunity makes the text engine's line breaking far worse than linear); the
// bubble shows the start and offers the whole in a window of its own. At these bounds a row lays out in a
// couple of milliseconds and stays a few screens tall at the narrowest width.
inline constexpr int kShownTextChars = 2000;
inline constexpr int kShownTextLines = 40;

// The part of a text a bubble shows: the whole when within the bounds, else the start up to the bound (never
// inside a character: a surrogate pair, a base with its combining marks, an emoji sequence stay whole) with
// "…" after it.
struct ShownText {
    QString text;
    bool cut = false;
};
ShownText shownText(const QString &text, int maxChars = kShownTextChars, int maxLines = kShownTextLines);

// The laid-out message texts of the rows, by row and width: a row's text is laid out when it is first measured
// and drawn from that layout afterwards, until its text, the font or the width changes. Main thread.
class BubbleTextLayouts
{
public:
    struct Laid {
        QString source; // the text as given (compared to see whether the row changed)
        QFont font;
        int width = 0;
        ShownText shown;
        QTextLayout layout;
        int natural = 0; // the widest line, rounded up
        int height = 0;
        bool rightToLeft = false; // its lines are aligned to the right edge of `width`
        // The web links in the laid-out text: where each is in the layout's text and its address as written.
        struct Link {
            int start = 0;
            int length = 0;
            QString text;
        };
        QList<Link> links;
        // The link under a point of the layout (relative to where it is drawn); null for none.
        const Link *linkAt(const QPointF &point) const;
    };
    explicit BubbleTextLayouts(int rows = 400);

    // The layout of `text` for the row `key`, `width` wide (made now when the row has none that fits).
    const Laid &laid(const QString &key, const QString &text, const QFont &font, int width);
    // How many layouts were made so far (tests: a cached row is not laid out again).
    int layoutsMade() const { return m_made; }
    void clear() { m_rows.clear(); }

private:
    QCache<QString, Laid> m_rows;
    std::unique_ptr<Laid> m_uncached; // rows without a key
    int m_made = 0;
};

// The whole text of a message in a window of its own, read-only (selectable, copyable), shown exactly as typed:
// a line break only where the sender put one. The text goes in a part at a time between events, so opening even
// a quarter-megabyte text never holds the window. A paragraph longer than a block is held as several blocks that
// copy as one, each cut where the paragraph wraps at the view's width (the line before the cut is full, so the
// reader sees one paragraph), and cut again when the width changes; the view lays out only what it shows.
class WholeTextViewer : public QDialog
{
    Q_OBJECT
public:
    // Paragraphs longer than this are held as several blocks (of whole lines, each at most this long).
    static constexpr int kBlockChars = 2000;

    explicit WholeTextViewer(const QString &text, QWidget *parent = nullptr);

    QPlainTextEdit *textView() const { return m_view; }
    // Whether the whole text is in the view, cut where it wraps at the view's present width.
    bool isFilled() const { return m_started && m_at >= m_text.size() && m_recut < 0 && !m_recutWait; }
    // The text the view holds, paragraphs as typed (what a copy of all of it gives).
    QString heldText() const;

signals:
    void filled();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void step();
    void fillSome(const QElapsedTimer &slice);
    void recutSome(const QElapsedTimer &slice);
    void widthChanged();
    void keepReaderAtAnchor();
    // Where in m_text the line at the view's top starts, and whether that line holds the place `at` of m_text.
    qsizetype topLineStart() const;
    bool topLineHolds(qsizetype at) const;
    qreal lineWidth() const;
    // Where the block that starts at `at` ends: at its paragraph's end, or (in a long paragraph) at the start of a
    // line of the paragraph wrapped at `width`.
    qsizetype blockEnd(qsizetype at, qreal width) const;

    QPlainTextEdit *m_view;
    QTimer *m_fill;
    QTimer *m_settle;   // waits for a resize to end before the long paragraphs are cut again
    QString m_text;     // line ends as the view holds them (CR LF as one)
    bool m_started = false;
    qsizetype m_at = 0; // where in m_text the next block to add starts
    qreal m_width = -1; // the width the blocks were cut at
    bool m_long = false;  // some paragraph is held as several blocks
    int m_recut = -1;     // the block from which long paragraphs are being cut again (-1: none)
    bool m_recutWait = false;
    qsizetype m_anchor = -1; // where in m_text the reader's top line started when the width changed (-1: none)
    qsizetype m_reader = -1; // the first character the reader read at the last width change (-1: none yet)
};

} // namespace tarnel::bubbles
