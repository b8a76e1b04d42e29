#pragma once

#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleText.h"

#include <QCache>
#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QStyledItemDelegate>
#include <QWidget>

#include <vector>

class QAbstractItemView;
class QAction;
class QTextLayout;
class QTimer;
class QToolButton;

namespace tarnel::bubbles {

class BubbleMedia;

// Where the parts of one bubble go in its row: pure geometry, worked out from the content, the day header above
// it, the row's rectangle and the list's font. The text is laid out with the same text engine that draws it
// (bidirectional text and fallback fonts such as emoji included), so the bubble always holds all of it.
struct BubbleLayout {
    QRect header;    // the day header line (empty without a header)
    QRect avatar;    // the sender's picture (group, incoming)
    QRect bubble;    // the body
    QRect sender;    // the sender's name
    QRect forwarded; // the forwarded mark
    QRect reply;     // the quoted panel
    QRect replyAvatar; // its author's picture
    QRect replyPicture;
    QRect media;       // picture, map, clip row or file row
    QRect mediaButton; // download / play button inside the media area
    QRect text;        // the message text
    QRect more;        // "Show more" under a text too long to show whole
    QRect footer;      // time and status
    QRect mark;        // failure mark or sending spinner
    int textWidth = 0; // the widest line of the text, plus one
    int layoutWidth = 0;  // the width the text's lines were broken at
    QPoint textOrigin;    // where its layout is drawn (right-to-left lines end at the text area's right edge)
    int height = 0;    // the row's height

    static constexpr int kMargin = 8;
    static constexpr int kPadding = 8;
    static constexpr int kAvatarSide = 32;
    static constexpr int kReplyHeight = 60;
    static constexpr int kReplyPictureSide = 48;
    static constexpr int kReplyAvatarSide = 30;
    static constexpr QSize kPictureSize{240, 180};
    static constexpr QSize kMapSize{240, 150};
    static constexpr int kClipHeight = 40;
    static constexpr int kFileHeight = 48;

    // `texts`: the layouts of the rows' texts to use and keep (none: laid out for this call alone).
    static BubbleLayout of(const BubbleContent &content, const QString &header, const QRect &row, const QFont &font,
                           BubbleTextLayouts *texts = nullptr);
    // The message text laid out `width` wide in `font` (plain text, direction from the text itself); answers the
    // widest line's width, rounded up.
    static int layoutText(QTextLayout &layout, const QString &text, const QFont &font, int width);
    static QFont smallFont(const QFont &font);
};

// The desktop theme's icon of a file-type picture name (fileTypeImageName).
QIcon fileTypeIcon(const QString &name);

// What a click on a part of a bubble asks for (the room answers).
enum class BubbleAction {
    reply,
    forward,
    resend,
    exportFile,
    replyPanel,
    image,
    download,
    openFile,
    showMap,
    play,
    pause
};

// Paints every message row of the room's list as a bubble over the list model (no widget per row): the day
// header, sender line in groups (name in the sender's colour, avatar), the quoted panel, forwarded mark, the
// kind's body (text, picture, clip, file, map), the time with the delivery status, the sending spinner and the
// failure mark. Row heights are kept per message, width and content. Pictures come from BubbleMedia and the
// row repaints when they arrive. Clicks on parts of a bubble come out as `action`.
class QVKMessageBubbleView : public QStyledItemDelegate
{
    Q_OBJECT
public:
    // `dayHeaderRole`: the role of the header text above a row (0: none).
    QVKMessageBubbleView(QAbstractItemView *view, BubbleMedia *media, int dayHeaderRole);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    BubbleLayout layoutOf(const QModelIndex &index, const QRect &row) const;
    BubbleMedia *media() const { return m_media; }
    // The clip playing (its play button shows pause), "" for none.
    void setPlayingUid(const QString &uid);
    // Where the loaded clip is ("mm:ss/mm:ss"), drawn in its bubble in place of its length ("" for none).
    void setClipPosition(const QString &uid, const QString &text);
    // The text a clip's bubble shows: the loaded clip's position, else "00:00/" and its length once known.
    QString clipLabel(const BubbleContent &content) const;
    // The texts laid out for the rows (kept by row, width and font).
    BubbleTextLayouts &textLayouts() const { return m_texts; }
    // The web link under a point of a row drawn in `row` ("" for none), and the links a row's bubble shows, in
    // order, each once. A click on a link opens it (http and https only) in the desktop's browser.
    QString linkAt(const QModelIndex &index, const QRect &row, const QPoint &pos) const;
    QStringList linksOf(const QModelIndex &index) const;
    // Opens the whole text of the row's message in a window of its own (replacing one opened before). When the
    // row holds only the start of a very long text, the window opens once the whole is read (off the main thread).
    void showWholeText(const QModelIndex &index);
    WholeTextViewer *wholeTextViewer() const { return m_wholeText; }
    // Follows the row changes of the model the view shows, so a layout of the whole list (the view lays out
    // every row again after any insert) finds each measured row's height by its row at once and measures only
    // the rows that are new or changed. Follow the model before the view gets it: a listener that lays the
    // list out as rows arrive then already finds the heights moved with their rows. A model met first in
    // sizeHint is followed from then on.
    void followModel(const QAbstractItemModel *model);
    // How many rows were measured (heights worked out or found by message) since the count was last taken.
    int takeMeasuredRows();
    // Roles of the list's own rows (0: none): a row that is the loading line (drawn as its display text,
    // centred) and a transfer's progress from 0 to 1 (a bar along the bubble's foot while it runs).
    void setRowRoles(int loadingRole, int progressRole);
    bool isLoadingRow(const QModelIndex &index) const;
    // Lays out and draws one sample bubble (a text with a day header, time and status) in the view's font on an
    // image of its own, touching none of the rows' layouts or heights. The process's first text in a font,
    // its shaping, the time and date formats and antialiased drawing each cost a few milliseconds the first
    // time only; a screen made ahead of use pays them at idle instead of in the first room it opens.
    void prepareFirstPaint() const;

signals:
    void action(tarnel::bubbles::BubbleAction action, const QString &uid);

private:
    void mediaReady(const QString &uid);
    // A row's height worked out from its content (or found by message, width and what changes the height).
    int measuredHeight(const QStyleOptionViewItem &option, const QModelIndex &index, int width) const;
    void paintMedia(QPainter *painter, const QStyleOptionViewItem &option, const BubbleContent &content,
                    const BubbleLayout &l) const;

    QPointer<QAbstractItemView> m_view;
    BubbleMedia *m_media;
    int m_dayHeaderRole;
    int m_loadingRole = 0;
    int m_progressRole = 0;
    QString m_playing;
    QString m_positionUid;
    QString m_positionText;
    mutable QHash<QString, int> m_heights;
    mutable BubbleTextLayouts m_texts;
    QPointer<WholeTextViewer> m_wholeText;
    // The heights by row of the followed model, with the width each was measured at (-1: measure again).
    struct RowHeight {
        int width = -1;
        int height = 0;
    };
    QPointer<const QAbstractItemModel> m_rowsModel;
    mutable std::vector<RowHeight> m_rowHeights;
    mutable int m_measured = 0;
    // The sending spinners turn while one is on screen: the marks painted since the last turn are repainted.
    QTimer *m_spin;
    int m_spinStep = 0;
    mutable QList<QRect> m_spinners;
};

// The hover toolbar: one widget over the list's viewport, moved to the bubble under the pointer (reply, forward,
// export for a file on disk). It never shows over a failed or sending message, and hides when the pointer
// leaves the list or the list scrolls.
class BubbleToolbar : public QWidget
{
    Q_OBJECT
public:
    BubbleToolbar(QAbstractItemView *view, QVKMessageBubbleView *delegate);

    // The row under the pointer (invalid once the pointer left or the list scrolled).
    QPersistentModelIndex row() const { return m_row; }
    // The pointer is over a row: the toolbar shows beside its bubble, or hides when that row allows none.
    void hoverRow(const QModelIndex &index);
    void hideToolbar();
    QToolButton *replyButton() const { return m_reply; }
    QToolButton *exportButton() const { return m_export; }
    // Where the user may not write (a group they were removed from), no reply is offered.
    void setReplyOffered(bool offered);

signals:
    void action(tarnel::bubbles::BubbleAction action, const QString &uid);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString rowUid() const;

    QPointer<QAbstractItemView> m_view;
    // The view's viewport (this toolbar's parent), whose events come here: told by this pointer, since a view
    // being destroyed (past its own destructor, in QWidget's) still hides its viewport through this filter and
    // is no view to ask then.
    QWidget *m_viewport;
    QVKMessageBubbleView *m_delegate;
    QPersistentModelIndex m_row;
    QPointer<const QAbstractItemModel> m_model;
    QToolButton *m_reply;
    bool m_replyOffered = true;
    QToolButton *m_forward;
    QToolButton *m_export;
};

// Puts the bubbles on a message list view: the delegate, the hover toolbar and the media they draw from. The
// list's model answers kBubbleContentRole for every row. Map pictures come from the snapshotter the caller gives
// the media (BubbleMedia::setSnapshotter); until then location bubbles draw without one.
struct BubbleViewParts {
    QVKMessageBubbleView *delegate = nullptr;
    BubbleToolbar *toolbar = nullptr;
    BubbleMedia *media = nullptr;
    // "Open link" of the list (Ctrl+L, and in its context menu): the current message's link.
    QAction *openLink = nullptr;
};
BubbleViewParts installBubbles(QAbstractItemView *view, int dayHeaderRole);

} // namespace tarnel::bubbles
