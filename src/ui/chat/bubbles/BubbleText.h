#pragma once

#include <QCache>
#include <QDialog>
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

// The whole text of a message in a window of its own, read-only (selectable, copyable). The text goes in a
// slice at a time between events, and a paragraph longer than a block is held as several blocks that copy as
// one, so the view lays out only what it shows and opening even a quarter-megabyte text never holds the window.
class WholeTextViewer : public QDialog
{
    Q_OBJECT
public:
    // Paragraph slices longer than this become blocks of their own (cut at a space when there is one).
    static constexpr int kBlockChars = 2000;

    explicit WholeTextViewer(const QString &text, QWidget *parent = nullptr);

    QPlainTextEdit *textView() const { return m_view; }
    // Whether the whole text is in the view yet.
    bool isFilled() const { return m_next >= m_parts.size(); }
    // The text the view holds, paragraphs as typed (what a copy of all of it gives).
    QString heldText() const;

signals:
    void filled();

private:
    void fillSome();

    QPlainTextEdit *m_view;
    QTimer *m_fill;
    // The blocks to insert: text and whether it continues the paragraph of the block before.
    struct Part {
        QString text;
        bool continues = false;
    };
    QList<Part> m_parts;
    qsizetype m_next = 0;
};

} // namespace tarnel::bubbles
