/*
 * Measures, paints and handles input for chat bubbles in a QAbstractItemView whose rows carry a
 * BubbleContent under kBubbleContentRole. BubbleLayout::of is the single geometry routine.
 * sizeHint, paint, link and click hit tests, the hover toolbar and the keyboard helpers all call
 * it with the same content and header, so what is hit is what was drawn. Heights are cached twice:
 * per row, in a vector kept in step with the model's signals, and by uid, width and content hash.
 * Laid-out texts are shared through m_texts. installBubbles creates the media loader, the
 * delegate, the toolbar and the event filters, all parented under the view.
 */
#include "ui/chat/bubbles/BubbleDelegate.h"

#include <algorithm>

#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/chat/common/ChatGlyphs.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/composer/ComposerViews.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"

#include <QAbstractItemView>
#include <QAction>
#include <QMenu>
#include <QKeyEvent>
#include <QApplication>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <cmath>
#include <optional>

namespace tarnel::bubbles {

namespace {

// A row without a BubbleContent yields a default-constructed one: an empty text bubble.
BubbleContent contentOf(const QModelIndex &index) { return index.data(kBubbleContentRole).value<BubbleContent>(); }


// Lightness runs from 0 to 255; a base colour below the middle picks the dark variants of the name
// palette.
bool isDark(const QPalette &palette) { return palette.color(QPalette::Base).lightness() < 128; }

// The text a bubble shows in its text area: captions of pictures, files and maps too.
QString bodyText(const BubbleContent &c) { return c.text; }

QString showMoreText() { return chatText(QStringLiteral("com.corvanta.chat.bubble.showMore")); }

// A name or preview from a peer is elided on every paint, and eliding shapes the whole string: only as much as a
// line can ever show is handed over.
QString boundedForEliding(const QString &text, bool keepEnd = false)
{
    // Up to 256 characters pass through untouched. Longer text is cut by shownText or, with
    // keepEnd, kept as a short head plus the last 128 characters, so a file name's extension
    // survives the cut.
    constexpr int kMost = 256;
    if (text.size() <= kMost)
        return text;
    if (!keepEnd)
        return shownText(text, kMost, kMost).text;
    qsizetype tail = text.size() - kMost / 2;
    // A tail that starts on the second half of a surrogate pair moves one on, so no half character
    // is appended.
    if (text.at(tail).isLowSurrogate())
        ++tail;
    return shownText(text.left(kMost / 2 + 1), kMost / 2, kMost).text + text.mid(tail);
}

int heightKeyHash(const BubbleContent &c, const QString &header)
{
    // Hashes the fields that change a bubble's height, apart from uid and width, which
    // measuredHeight adds to the key. The reply picture counts only by whether there is one.
    return int(qHashMulti(0, c.text, int(c.kind), c.showsSender, c.hasReply, c.replyPicturePath.isEmpty(), c.forwarded,
                          c.fileName, c.incoming, header, c.time.isValid()));
}

} // namespace

QIcon fileTypeIcon(const QString &name)
{
    // Themes name their file pictures differently; the generic ones every freedesktop theme has stand in.
    const QIcon generic =
        Theme::themed(QStringLiteral("application-x-generic"), Theme::themed(QStringLiteral("text-x-generic")));
    // The names are those fileTypeImageName returns. Each falls back to the generic icon; the PDF
    // one tries an office-document icon first.
    if (name == QLatin1String("file_cell_icon_pdf"))
        return Theme::themed(QStringLiteral("application-pdf"),
                             Theme::themed(QStringLiteral("x-office-document"), generic));
    if (name == QLatin1String("file_cell_icon_audio"))
        return Theme::themed(QStringLiteral("audio-x-generic"), generic);
    if (name == QLatin1String("file_cell_icon_video"))
        return Theme::themed(QStringLiteral("video-x-generic"), generic);
    if (name == QLatin1String("file_cell_icon_text"))
        return Theme::themed(QStringLiteral("text-x-generic"), generic);
    // Any other name, the binary one included, gets the octet-stream icon.
    return Theme::themed(QStringLiteral("application-octet-stream"), generic);
}

// ---- layout -------------------------------------------------------------------------------------------------

QFont BubbleLayout::smallFont(const QFont &font)
{
    QFont f = font;
    // Fonts sized in pixels report no point size, so they get 9 points instead of 85%.
    f.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() * 0.85 : 9);
    return f;
}

int BubbleLayout::layoutText(QTextLayout &layout, const QString &text, const QFont &font, int width)
{
    // The text engine breaks lines only at Unicode line separators; typed line breaks are newlines.
    QString shown = text;
    // "\r\n" is replaced first, so a Windows line break becomes one separator, not two.
    shown.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    shown.replace(QLatin1Char('\r'), QChar::LineSeparator);
    layout.setText(shown);
    layout.setFont(font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Direction and alignment follow the original text. AlignAbsolute keeps "right" meaning the
    // right edge even for right-to-left text.
    const bool rtl = text.isRightToLeft();
    option.setTextDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    option.setAlignment(rtl ? Qt::AlignRight | Qt::AlignAbsolute : Qt::AlignLeft | Qt::AlignAbsolute);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    qreal y = 0;
    qreal widest = 0;
    layout.beginLayout();
    // Lines are stacked from y 0 at the full given width. The result is the widest line's natural
    // width, rounded up, which can be far below width.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return int(std::ceil(widest));
}

BubbleLayout BubbleLayout::of(const BubbleContent &c, const QString &header, const QRect &row, const QFont &font,
                              BubbleTextLayouts *texts)
{
    BubbleLayout l;
    // Without the list's layouts the text is laid out for this call only.
    std::optional<BubbleTextLayouts> ownTexts;
    if (!texts)
        texts = &ownTexts.emplace(1);
    // The call's own cache uses an empty key, the shared cache a row's uid. This lets paint and
    // the hit tests reuse a row's layout.
    const QString textKey = ownTexts ? QString() : c.uid;
    const QFontMetrics fm(font);
    const QFont smallF = smallFont(font);
    const QFontMetrics small(smallF);
    // Rows start half a margin down. A day header, when present, takes one line of the normal font
    // plus a margin above the bubble.
    int y = row.top() + kMargin / 2;
    if (!header.isEmpty()) {
        l.header = QRect(row.left(), y, row.width(), fm.height() + kMargin);
        y = l.header.bottom() + 1;
    }
    if (c.kind == BubbleKind::system) {
        // System lines wrap at the row width less four margins, never below 40 pixels, and are
        // centred in the small font.
        const int width = std::max(row.width() - 4 * kMargin, 40);
        const BubbleTextLayouts::Laid &text = texts->laid(textKey, c.text, smallF, width);
        const int natural = text.natural;
        l.text = QRect(row.left() + (row.width() - natural) / 2, y + kPadding / 2, natural + 1, text.height);
        l.textWidth = natural + 1;
        l.layoutWidth = width;
        // Right-to-left text is drawn at the layout's full width with its lines right-aligned, so
        // its origin moves left. Width 300 and natural 120 give textWidth 121 and an origin 179
        // pixels left of the text rect, which puts the layout's right edge on the rect's.
        l.textOrigin = QPoint(text.rightToLeft ? l.text.left() + l.textWidth - width : l.text.left(), l.text.top());
        // The line's time, centred under it.
        const int timeWidth = c.time.isValid() ? small.horizontalAdvance(c.timeShown()) + 1 : 0;
        if (timeWidth > 0)
            l.footer = QRect(row.left() + (row.width() - timeWidth) / 2, l.text.bottom() + 1, timeWidth, small.height());
        const QRect body = l.footer.isNull() ? l.text : l.text.united(l.footer);
        l.bubble = body.adjusted(-kPadding, -kPadding / 2, kPadding, kPadding / 2);
        // The height runs from the row top to the bubble's bottom plus one margin.
        l.height = l.bubble.bottom() + kMargin - row.top();
        return l;
    }

    // Incoming bubbles in groups leave room on the left for the avatar.
    int left = row.left() + kMargin;
    if (c.showsSender) {
        l.avatar = QRect(left, y, kAvatarSide, kAvatarSide);
        left += kAvatarSide + kMargin;
    }
    // A bubble may take three quarters of the row or the room up to the right margin, whichever is
    // less, but always at least 80 pixels of inner width. On an 800-pixel row that is at most 600.
    const int maxBubble = std::max(std::min(row.width() * 3 / 4, row.right() - kMargin - left), 2 * kPadding + 80);
    const int maxInner = maxBubble - 2 * kPadding;

    QSize media;
    switch (c.kind) {
    case BubbleKind::image: media = kPictureSize; break;
    case BubbleKind::location: media = kMapSize; break;
    case BubbleKind::clip: media = QSize(220, kClipHeight); break;
    case BubbleKind::file: media = QSize(240, kFileHeight); break;
    default: break;
    }
    // Media wider than the inner width is scaled down keeping its aspect ratio. A 240-wide file
    // row in a 200-wide bubble becomes 200 wide and keeps 5/6 of its height.
    if (media.width() > maxInner)
        media = QSize(maxInner, media.height() * maxInner / std::max(media.width(), 1));

    const QString body = bodyText(c);
    const BubbleTextLayouts::Laid *text = body.isEmpty() ? nullptr : &texts->laid(textKey, body, font, maxInner);
    const int natural = text ? text->natural : 0;
    const int textHeight = text ? text->height : 0;
    // cut comes from shownText: the bubble shows only the start of the text, and the Show more
    // line goes under it.
    const bool cut = text && text->shown.cut;
    const int moreWidth = cut ? std::min(fm.horizontalAdvance(showMoreText()) + 1, maxInner) : 0;
    const QString footer = c.timeShown() + c.statusText();
    const int markSide = small.height();
    // The footer reserves room for the failed or sending mark: a square as tall as the small font,
    // plus a 4-pixel gap.
    const int footerWidth = small.horizontalAdvance(footer) + 1
        + (c.showsStatus && (c.delivery == QVKMessageDeliveryState::failed || c.delivery == QVKMessageDeliveryState::sending) ? markSide + 4
                                                                                                          : 0);
    // The inner width is the widest of text, footer, media and Show more. It is then widened for
    // the sender name, a quote (240 pixels) and the forwarded line with its icon, and finally
    // capped at maxInner.
    int inner = std::max({natural + 1, footerWidth, media.width(), moreWidth});
    if (c.showsSender)
        inner = std::max(inner, std::min(small.horizontalAdvance(boundedForEliding(c.senderName)) + 1, maxInner));
    if (c.hasReply)
        inner = std::max(inner, std::min(240, maxInner));
    if (c.forwarded)
        inner =
            std::max(inner,
                     std::min(small.horizontalAdvance(chatText(QStringLiteral("com.corvanta.chat.bubble.forwarded")))
                                  + small.height() + 5,
                              maxInner));
    inner = std::min(inner, maxInner);

    const int bubbleWidth = inner + 2 * kPadding;
    // Incoming bubbles sit at the left, after any avatar. Own bubbles end one margin before the
    // row's right edge.
    const int x = c.incoming ? left : row.right() - kMargin - bubbleWidth + 1;
    const int innerLeft = x + kPadding;
    int by = y + kPadding;
    if (c.showsSender) {
        l.sender = QRect(innerLeft, by, inner, small.height());
        by = l.sender.bottom() + 1 + 2;
    }
    if (c.forwarded) {
        l.forwarded = QRect(innerLeft, by, inner, small.height());
        by = l.forwarded.bottom() + 1 + 2;
    }
    if (c.hasReply) {
        l.reply = QRect(innerLeft, by, inner, kReplyHeight);
        // The author's picture beside a quote that has an author.
        if (!c.replyName.isEmpty())
            l.replyAvatar = QRect(l.reply.left() + 10, l.reply.top() + (kReplyHeight - kReplyAvatarSide) / 2,
                                  kReplyAvatarSide, kReplyAvatarSide);
        // The picture square is reserved only when there is a picture path or a file-type picture;
        // an unavailable preview has neither.
        if (!c.replyPicturePath.isEmpty() || !c.replyTypeImageName.isEmpty())
            l.replyPicture =
                QRect(l.reply.right() - 6 - kReplyPictureSide + 1,
                      l.reply.top() + (kReplyHeight - kReplyPictureSide) / 2, kReplyPictureSide, kReplyPictureSide);
        by = l.reply.bottom() + 1 + kPadding;
    }
    // The clip's button is a 32-pixel square at the left, the file's a 32-pixel square at the
    // right, and the picture's a 40-pixel square in the centre. Below the media, a caption starts
    // half a padding down; bare media gets just 2 pixels.
    if (!media.isEmpty()) {
        l.media = QRect(innerLeft, by, media.width(), media.height());
        const int side = c.kind == BubbleKind::file ? 32 : 40;
        if (c.kind == BubbleKind::clip)
            l.mediaButton = QRect(l.media.left(), l.media.top() + (l.media.height() - 32) / 2, 32, 32);
        else if (c.kind == BubbleKind::file)
            l.mediaButton =
                QRect(l.media.right() - side + 1, l.media.top() + (l.media.height() - side) / 2, side, side);
        else if (c.kind == BubbleKind::image)
            l.mediaButton = QRect(l.media.center().x() - side / 2, l.media.center().y() - side / 2, side, side);
        by = l.media.bottom() + 1 + (body.isEmpty() ? 2 : kPadding / 2);
    }
    if (text) {
        // RTL text sits at the bubble's right edge, as its lines are aligned.
        const int textLeft = text->rightToLeft ? innerLeft + inner - (natural + 1) : innerLeft;
        l.text = QRect(textLeft, by, natural + 1, textHeight);
        l.textWidth = natural + 1;
        // layoutWidth is the wrap width the shared layout was made with. paint and linkAt pass it
        // back to get the same entry.
        l.layoutWidth = maxInner;
        l.textOrigin = QPoint(text->rightToLeft ? textLeft + natural + 1 - maxInner : textLeft, by);
        by = l.text.bottom() + 1;
        if (cut) {
            // Show more lines up with the text, at the right edge for right-to-left text.
            l.more = QRect(text->rightToLeft ? innerLeft + inner - moreWidth : innerLeft, by, moreWidth, fm.height());
            by = l.more.bottom() + 1;
        }
    }
    // Every bubble has a footer line with the time; the mark takes its right end.
    l.footer = QRect(innerLeft, by, inner, small.height());
    if (c.showsStatus && (c.delivery == QVKMessageDeliveryState::failed || c.delivery == QVKMessageDeliveryState::sending))
        l.mark = QRect(innerLeft + inner - markSide, by, markSide, markSide);
    by = l.footer.bottom() + 1 + kPadding;
    l.bubble = QRect(x, y, bubbleWidth, by - y);
    // The avatar may reach below a short bubble, so the row's height covers whichever ends lower.
    const int bottom = std::max(l.bubble.bottom(), l.avatar.isNull() ? 0 : l.avatar.bottom());
    l.height = bottom + 1 + kMargin / 2 - row.top();
    return l;
}

// ---- delegate ------------------------------------------------------------------------------------------------

QVKMessageBubbleView::QVKMessageBubbleView(QAbstractItemView *view, BubbleMedia *media, int dayHeaderRole)
    : QStyledItemDelegate(view), m_view(view), m_media(media), m_dayHeaderRole(dayHeaderRole), m_spin(new QTimer(this))
{
    // A loaded picture or map repaints only the rows showing that uid.
    connect(media, &BubbleMedia::ready, this, &QVKMessageBubbleView::mediaReady);
    // A person's picture may show in any number of rows (as the sender and in quotes): the rows on screen
    // repaint.
    connect(media, &BubbleMedia::avatarReady, this, [this] {
        if (m_view)
            m_view->viewport()->update();
    });
    // Each 80 ms tick moves the spinner a twelfth of a turn, about one turn a second.
    m_spin->setInterval(80);
    connect(m_spin, &QTimer::timeout, this, [this] {
        // paint records each spinner it draws. Each tick takes those rects and repaints them, and
        // paint records them again while they still spin. A tick that finds none recorded stops
        // the timer.
        if (m_spinners.isEmpty() || !m_view) {
            m_spin->stop();
            return;
        }
        m_spinStep = (m_spinStep + 1) % 12;
        const QList<QRect> rects = std::exchange(m_spinners, {});
        for (const QRect &rect : rects)
            m_view->viewport()->update(rect.adjusted(-1, -1, 1, 1));
    });
}

BubbleLayout QVKMessageBubbleView::layoutOf(const QModelIndex &index, const QRect &row) const
{
    // Hit tests, the toolbar and the keyboard menu call this with the row's visual rect.
    const QString header = m_dayHeaderRole ? index.data(m_dayHeaderRole).toString() : QString();
    const QFont font = m_view ? m_view->font() : QApplication::font();
    return BubbleLayout::of(contentOf(index), header, row, font, &m_texts);
}

QSize QVKMessageBubbleView::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The width comes from the option, else from the viewport, else 400, so it is always positive.
    int width = option.rect.width();
    if (width <= 0 && m_view)
        width = m_view->viewport()->width();
    if (width <= 0)
        width = 400;
    // The first row asked of a new model switches the per-row cache to that model. The const_cast
    // is there because sizeHint is const while the cache follows the model.
    if (index.model() != m_rowsModel)
        const_cast<QVKMessageBubbleView *>(this)->followModel(index.model());
    const size_t row = size_t(index.row());
    // Only top-level rows inside the vector are cached by row. An entry counts only for the width
    // it was measured at, so a resize measures each row again, though the hash below may still
    // answer.
    const bool byRow = !index.parent().isValid() && row < m_rowHeights.size();
    if (byRow && m_rowHeights[row].width == width)
        return {width, m_rowHeights[row].height};
    const int height = measuredHeight(option, index, width);
    if (byRow)
        m_rowHeights[row] = {width, height};
    return {width, height};
}

int QVKMessageBubbleView::measuredHeight(const QStyleOptionViewItem &option, const QModelIndex &index, int width) const
{
    // Counts every row the per-row vector could not answer, for takeMeasuredRows.
    ++m_measured;
    // Placeholder rows shown while history loads are one line of text plus two margins high.
    if (isLoadingRow(index))
        return QFontMetrics(option.font).height() + 2 * BubbleLayout::kMargin;
    const BubbleContent c = contentOf(index);
    const QString header = m_dayHeaderRole ? index.data(m_dayHeaderRole).toString() : QString();
    // The key joins uid, width and the content hash. An edited text or a new header makes a new
    // key; old entries stay until the whole hash is dropped past 50000 entries.
    const QString key = c.uid + QLatin1Char('|') + QString::number(width) + QLatin1Char('|')
        + QString::number(heightKeyHash(c, header));
    if (auto it = m_heights.constFind(key); it != m_heights.constEnd())
        return *it;
    const BubbleLayout l = BubbleLayout::of(c, header, QRect(0, 0, width, 0), option.font, &m_texts);
    if (m_heights.size() > 50000)
        m_heights.clear();
    m_heights.insert(key, l.height);
    return l.height;
}

QString QVKMessageBubbleView::linkAt(const QModelIndex &index, const QRect &row, const QPoint &pos) const
{
    if (!index.isValid() || isLoadingRow(index))
        return QString();
    const BubbleContent c = contentOf(index);
    if (c.kind == BubbleKind::system)
        return QString();
    const BubbleLayout l = layoutOf(index, row);
    // Only points inside the text rect can hit a link.
    if (!l.text.contains(pos))
        return QString();
    const QFont font = m_view ? m_view->font() : QApplication::font();
    // Uses the same key, font and wrap width as paint, so the entry and its link positions are
    // those drawn. pos is made relative to the layout's origin.
    const BubbleTextLayouts::Laid &laid = m_texts.laid(c.uid, bodyText(c), font, l.layoutWidth);
    const BubbleTextLayouts::Laid::Link *link = laid.linkAt(QPointF(pos - l.textOrigin));
    return link ? link->text : QString();
}

QStringList QVKMessageBubbleView::linksOf(const QModelIndex &index) const
{
    // Each link is kept once, in text order, and only if messageLinkUrl gives a valid URL; system
    // lines have none.
    QStringList links;
    if (!index.isValid() || isLoadingRow(index))
        return links;
    const BubbleContent c = contentOf(index);
    if (c.kind == BubbleKind::system)
        return links;
    // The links the bubble shows (of a text cut short, those in the part shown).
    for (const DetectedLink &link : detectLinks(shownText(bodyText(c)).text))
        if (messageLinkUrl(link.text).isValid() && !links.contains(link.text))
            links << link.text;
    return links;
}

void QVKMessageBubbleView::showWholeText(const QModelIndex &index)
{
    if (!index.isValid() || isLoadingRow(index))
        return;
    const BubbleContent c = contentOf(index);
    // open runs either directly or from readWholeText's callback. An empty text, such as one that
    // could not be read, opens nothing and leaves any open viewer as it is.
    auto open = [this](const QString &text) {
        if (text.isEmpty())
            return;
        // Only one viewer is kept: a new one closes the last, which deletes itself on close.
        if (m_wholeText)
            m_wholeText->close();
        QWidget *over = m_view ? m_view->window() : nullptr;
        auto *viewer = new WholeTextViewer(text, over);
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        m_wholeText = viewer;
        viewer->show();
    };
    // A row holds only the start of a very long text: the whole is read from the store off the main thread.
    if (c.wholeText) {
        // The delegate is the receiver, so the callback is dropped if the delegate is gone by the
        // time the read ends.
        readWholeText(*c.wholeText, this, open);
        return;
    }
    open(bodyText(c));
}

// Returns how many rows were measured since the last call and starts the count again.
int QVKMessageBubbleView::takeMeasuredRows() { return std::exchange(m_measured, 0); }

void QVKMessageBubbleView::followModel(const QAbstractItemModel *model)
{
    // Connections to the previous model are dropped first, so its signals stop touching the
    // vector.
    if (m_rowsModel)
        disconnect(m_rowsModel, nullptr, this, nullptr);
    m_rowsModel = model;
    m_rowHeights.clear();
    if (!model)
        return;
    const auto remeasureAll = [this] {
        // Resizes the vector to the row count with every entry reset, so every row is measured
        // again.
        m_rowHeights.assign(m_rowsModel ? size_t(std::max(m_rowsModel->rowCount(), 0)) : 0, RowHeight{});
    };
    remeasureAll();
    // Rows keep their heights as others arrive or leave around them; a changed row is measured again (its
    // header, content or the rows above it may have changed what it holds). A transfer's progress moves no
    // height.
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &parent, int first, int last) {
        if (parent.isValid())
            return;
        // The insert position is clamped to the vector. Reset entries are shifted in at that
        // place, so the rows below stay matched to their heights.
        const size_t at = std::min(size_t(std::max(first, 0)), m_rowHeights.size());
        const size_t count = size_t(last - first + 1);
        m_rowHeights.insert(m_rowHeights.begin() + qsizetype(at), count, RowHeight{});
        // A day header depends on the row above: the row below the new ones is measured again now, before a
        // layout that runs as the rows arrive (the list's own change of that row's header comes after it).
        if (m_dayHeaderRole && at + count < m_rowHeights.size())
            m_rowHeights[at + count] = RowHeight{};
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &parent, int first, int last) {
        if (parent.isValid())
            return;
        const size_t from = std::min(size_t(std::max(first, 0)), m_rowHeights.size());
        // The removed range is clamped to the vector before erasing. When day headers are in use,
        // the row that moved up into the gap is reset.
        const size_t to = std::min(size_t(std::max(last + 1, 0)), m_rowHeights.size());
        m_rowHeights.erase(m_rowHeights.begin() + qsizetype(from), m_rowHeights.begin() + qsizetype(to));
        if (m_dayHeaderRole && from < m_rowHeights.size())
            m_rowHeights[from] = RowHeight{};
    });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                // Changes to child rows, or changes to the progress role alone, keep the heights.
                // Any other change resets each row in the range.
                if (topLeft.parent().isValid() || (m_progressRole && roles == QList<int>{m_progressRole}))
                    return;
                const size_t to = std::min(size_t(std::max(bottomRight.row() + 1, 0)), m_rowHeights.size());
                for (size_t row = size_t(std::max(topLeft.row(), 0)); row < to; ++row)
                    m_rowHeights[row] = RowHeight{};
            });
    // Moves, layout changes and resets can reorder rows in any way, so all heights are dropped.
    connect(model, &QAbstractItemModel::rowsMoved, this, remeasureAll);
    connect(model, &QAbstractItemModel::layoutChanged, this, remeasureAll);
    connect(model, &QAbstractItemModel::modelReset, this, remeasureAll);
    // Once the model is destroyed, no heights are left to match against its rows.
    connect(model, &QObject::destroyed, this, [this] { m_rowHeights.clear(); });
}

void QVKMessageBubbleView::setPlayingUid(const QString &uid)
{
    // The whole viewport repaints, since both the row that stopped and the row that started
    // change.
    if (m_playing == uid)
        return;
    m_playing = uid;
    if (m_view)
        m_view->viewport()->update();
}

void QVKMessageBubbleView::setClipPosition(const QString &uid, const QString &text)
{
    if (m_positionUid == uid && m_positionText == text)
        return;
    // An empty text forgets the uid, so clipLabel falls back to the duration label.
    m_positionUid = text.isEmpty() ? QString() : uid;
    m_positionText = text;
    if (m_view)
        m_view->viewport()->update();
}

QString QVKMessageBubbleView::clipLabel(const BubbleContent &c) const
{
    // The played position wins for the clip it belongs to.
    if (!m_positionText.isEmpty() && m_positionUid == c.uid)
        return m_positionText;
    // A clip not on disk shows "00:00/00:00".
    if (!c.downloaded())
        return clipDurationLabel(std::nullopt);
    // The length kept with the attachment; a clip not measured yet is read from its file.
    return clipDurationLabel(c.clipSeconds ? c.clipSeconds : m_media->clipSeconds(c.uid, c.filePath));
}

void QVKMessageBubbleView::mediaReady(const QString &uid)
{
    if (!m_view || !m_view->model())
        return;
    // Only rows on screen can show it; the row that shows this message now (if any) repaints.
    QWidget *viewport = m_view->viewport();
    // Walks the rows on screen from the top, probing the horizontal middle. Each step jumps below
    // the row found, and by at least one pixel, so an empty rect cannot stall the loop. The walk
    // stops at the first point without a row.
    for (int y = 0; y < viewport->height();) {
        const QModelIndex index = m_view->indexAt(QPoint(viewport->width() / 2, y));
        if (!index.isValid())
            break;
        const QRect rect = m_view->visualRect(index);
        // The row is matched by uid at the time the media arrives, not by a row number kept from
        // the request.
        if (index.data(kBubbleContentRole).value<BubbleContent>().uid == uid)
            viewport->update(rect);
        y = std::max(rect.bottom() + 1, y + 1);
    }
}

void QVKMessageBubbleView::setRowRoles(int loadingRole, int progressRole)
{
    // A role of 0 means the model has no such role: no loading rows and no progress bar.
    m_loadingRole = loadingRole;
    m_progressRole = progressRole;
}

bool QVKMessageBubbleView::isLoadingRow(const QModelIndex &index) const
{
    return m_loadingRole && index.data(m_loadingRole).toBool();
}

void QVKMessageBubbleView::prepareFirstPaint() const
{
    // A read outgoing text has no mark, so this paint starts no spinner timer.
    BubbleContent sample;
    sample.kind = BubbleKind::text;
    sample.incoming = false;
    sample.showsStatus = true;
    sample.delivery = QVKMessageDeliveryState::read;
    sample.text = QStringLiteral("Hello 0123456789 https://example.com/a?b=c");
    sample.time = QDateTime::currentDateTime();
    // A throwaway model supplies the index paint reads from; it is destroyed at the end of this
    // call.
    QStandardItemModel model(1, 1);
    const QModelIndex index = model.index(0, 0);
    model.setData(index, QVariant::fromValue(sample), kBubbleContentRole);
    const QString header = QLocale().toString(sample.time.date(), QLocale::LongFormat);
    if (m_dayHeaderRole)
        model.setData(index, header, m_dayHeaderRole);
    QStyleOptionViewItem option;
    option.font = m_view ? m_view->font() : QApplication::font();
    option.palette = m_view ? m_view->palette() : QApplication::palette();
    // Without a uid the sample's text layout is the delegate's one uncached layout, not a row's.
    const BubbleLayout l = BubbleLayout::of(sample, m_dayHeaderRole ? header : QString(), QRect(0, 0, 400, 0),
                                            option.font, &m_texts);
    option.rect = QRect(0, 0, 400, l.height);
    // The image is at least one pixel high, so the painter gets a non-empty device.
    QImage canvas(QSize(400, std::max(l.height, 1)), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    paint(&painter, option, index);
}

void QVKMessageBubbleView::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // A loading row draws only its display text, centred.
    if (isLoadingRow(index)) {
        painter->save();
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        painter->setFont(option.font);
        painter->drawText(option.rect, Qt::AlignCenter, index.data().toString());
        painter->restore();
        return;
    }
    const BubbleContent c = contentOf(index);
    const QString header = m_dayHeaderRole ? index.data(m_dayHeaderRole).toString() : QString();
    const QFont font = option.font;
    // This is the same layout the row was measured with, now placed at the row's real rect.
    const BubbleLayout l = BubbleLayout::of(c, header, option.rect, font, &m_texts);
    const QPalette &palette = option.palette;
    const QFont smallF = BubbleLayout::smallFont(font);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!header.isEmpty()) {
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->setFont(font);
        painter->drawText(l.header, Qt::AlignCenter, header);
    }

    if (c.kind == BubbleKind::system) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette.color(QPalette::AlternateBase));
        // System lines are drawn as a pill: the corner radius is half the height.
        painter->drawRoundedRect(l.bubble, l.bubble.height() / 2.0, l.bubble.height() / 2.0);
        painter->setPen(palette.color(QPalette::PlaceholderText));
        m_texts.laid(c.uid, c.text, smallF, l.layoutWidth).layout.draw(painter, l.textOrigin);
        if (!l.footer.isNull()) {
            painter->setFont(smallF);
            painter->drawText(l.footer, Qt::AlignCenter, c.timeShown());
        }
        painter->restore();
        return;
    }

    if (!l.avatar.isNull())
        paintAvatarDisc(painter, l.avatar, m_media->avatar(c.senderUserId), palette);

    // Own bubbles are filled with the highlight colour at 22% opacity, incoming ones with the
    // alternate base colour.
    QColor fill = c.incoming ? palette.color(QPalette::AlternateBase) : palette.color(QPalette::Highlight);
    if (!c.incoming)
        fill.setAlphaF(0.22);
    // A selected row gets a 2-pixel highlight outline instead of the thin mid-colour one.
    painter->setPen(option.state & QStyle::State_Selected ? QPen(palette.color(QPalette::Highlight), 2)
                                                          : QPen(palette.color(QPalette::Mid), 0.5));
    painter->setBrush(fill);
    // The rect is inset by half a pixel so a thin outline lands on pixel centres.
    painter->drawRoundedRect(QRectF(l.bubble).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

    const QFontMetrics small(smallF);
    if (!l.sender.isNull()) {
        QFont bold = smallF;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(nameColor(c.senderColor, isDark(palette)));
        painter->drawText(l.sender, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(bold).elidedText(boundedForEliding(c.senderName), Qt::ElideRight,
                                                        l.sender.width()));
    }
    if (!l.forwarded.isNull()) {
        QFont italic = smallF;
        italic.setItalic(true);
        painter->setFont(italic);
        painter->setPen(palette.color(QPalette::PlaceholderText));
        const QRect icon(l.forwarded.left(), l.forwarded.top(), l.forwarded.height(), l.forwarded.height());
        Theme::themed(QStringLiteral("mail-forward")).paint(painter, icon);
        painter->drawText(l.forwarded.adjusted(icon.width() + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          chatText(QStringLiteral("com.corvanta.chat.bubble.forwarded")));
    }
    if (!l.reply.isNull()) {
        painter->setPen(QPen(palette.color(QPalette::Mid), 1));
        painter->setBrush(palette.color(QPalette::Base));
        painter->drawRoundedRect(QRectF(l.reply).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette.color(QPalette::Highlight));
        // A 3-pixel accent bar runs along the quote's left edge, stopping 6 pixels short of top
        // and bottom.
        painter->drawRect(QRect(l.reply.left(), l.reply.top() + 6, 3, l.reply.height() - 12));
        // The text fills the quote less 10 pixels on the left and 6 elsewhere, then gives way to
        // the avatar and the picture.
        QRect textArea = l.reply.adjusted(10, 6, -6, -6);
        if (!l.replyAvatar.isNull()) {
            paintAvatarDisc(painter, l.replyAvatar, m_media->avatar(c.replyUserId), palette);
            textArea.setLeft(l.replyAvatar.right() + 1 + 6);
        }
        if (!l.replyPicture.isNull()) {
            textArea.setRight(l.replyPicture.left() - 6);
            // Pictures are asked for in device pixels, so they stay sharp on scaled screens.
            const qreal ratio = painter->device()->devicePixelRatioF();
            if (!c.replyPicturePath.isEmpty()) {
                const QImage picture =
                    m_media->picture(c.replyUid, c.replyPicturePath, l.replyPicture.size() * ratio);
                // Until the preview picture is loaded, a plain square holds its place.
                if (!picture.isNull())
                    painter->drawImage(l.replyPicture, picture);
                else
                    painter->fillRect(l.replyPicture, palette.color(QPalette::Midlight));
            } else {
                fileTypeIcon(c.replyTypeImageName).paint(painter, l.replyPicture);
            }
        }
        QFont bold = smallF;
        bold.setBold(true);
        painter->setFont(bold);
        // A quote without a user id, such as the unavailable preview or a sender not known, uses
        // the text colour rather than a palette colour.
        painter->setPen(c.replyUserId.isEmpty() ? palette.color(QPalette::Text)
                                                : nameColor(nameColorIndex(c.replyUserId), isDark(palette)));
        const QRect nameRect(textArea.left(), textArea.top(), textArea.width(), small.height());
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(bold).elidedText(boundedForEliding(c.replyName), Qt::ElideRight,
                                                        nameRect.width()));
        painter->setFont(smallF);
        painter->setPen(palette.color(QPalette::Text));
        const QRect previewRect(textArea.left(), nameRect.bottom() + 2, textArea.width(),
                                textArea.bottom() - nameRect.bottom() - 2);
        QString preview = boundedForEliding(c.replyText);
        // Line breaks become spaces, so the preview reads as one run of text.
        preview.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // The preview is elided to about twice the area's width less one average character.
        painter->drawText(
            previewRect, Qt::AlignLeft | Qt::AlignTop,
            small.elidedText(preview, Qt::ElideRight, previewRect.width() * 2 - small.averageCharWidth()));
    }

    paintMedia(painter, option, c, l);

    if (!l.text.isNull()) {
        // Drawn from the layout the row was measured with: nothing is laid out again while painting. Links in
        // the link colour, underlined.
        painter->setPen(palette.color(QPalette::Text));
        // Uses the same entry as measuring did. Link colours are added as formats only at draw
        // time, so a palette change needs no new layout.
        const BubbleTextLayouts::Laid &laid = m_texts.laid(c.uid, bodyText(c), font, l.layoutWidth);
        QList<QTextLayout::FormatRange> links;
        for (const BubbleTextLayouts::Laid::Link &link : laid.links) {
            QTextLayout::FormatRange range;
            range.start = link.start;
            range.length = link.length;
            range.format.setForeground(palette.color(QPalette::Link));
            range.format.setFontUnderline(true);
            links.append(range);
        }
        laid.layout.draw(painter, l.textOrigin, links);
    }
    if (!l.more.isNull()) {
        QFont link = font;
        link.setUnderline(true);
        painter->setFont(link);
        painter->setPen(palette.color(QPalette::Link));
        painter->drawText(l.more, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(link).elidedText(showMoreText(), Qt::ElideRight, l.more.width()));
    }

    painter->setFont(smallF);
    painter->setPen(palette.color(QPalette::PlaceholderText));
    QRect footer = l.footer;
    // The time and status text end 4 pixels before the mark.
    if (!l.mark.isNull())
        footer.setRight(l.mark.left() - 4);
    painter->drawText(footer, Qt::AlignRight | Qt::AlignVCenter, c.timeShown() + c.statusText());
    if (!l.mark.isNull()) {
        if (c.delivery == QVKMessageDeliveryState::failed) {
            painter->setPen(Qt::NoPen);
            // A failed message gets a disc in entry 1 of the name palette with a white exclamation
            // mark: a stroke from 22% to 58% of the height and a dot at 78%.
            painter->setBrush(nameColor(1, isDark(palette)));
            painter->drawEllipse(l.mark);
            painter->setPen(QPen(Qt::white, std::max(1.5, l.mark.width() / 8.0), Qt::SolidLine, Qt::RoundCap));
            const QPointF top(l.mark.center().x() + 0.5, l.mark.top() + l.mark.height() * 0.22);
            painter->drawLine(top, QPointF(top.x(), l.mark.top() + l.mark.height() * 0.58));
            painter->drawPoint(QPointF(top.x(), l.mark.top() + l.mark.height() * 0.78));
        } else {
            painter->setPen(QPen(palette.color(QPalette::PlaceholderText), std::max(1.5, l.mark.width() / 8.0),
                                 Qt::SolidLine, Qt::RoundCap));
            painter->setBrush(Qt::NoBrush);
            // A sending message gets a 270-degree clockwise arc that starts at 90 degrees less 30
            // per step. Qt counts angles in sixteenths of a degree, and after 12 steps the arc is
            // back where it began.
            painter->drawArc(QRectF(l.mark).adjusted(1.5, 1.5, -1.5, -1.5), (90 - 30 * m_spinStep) * 16, -270 * 16);
            // Recording the rect here is what keeps the timer running. Once the message stops
            // sending, the rect is no longer recorded and the timer stops.
            m_spinners.append(l.mark);
            if (!m_spin->isActive())
                m_spin->start();
        }
    }
    if (option.state & QStyle::State_HasFocus) {
        painter->setPen(QPen(palette.color(QPalette::Highlight), 1, Qt::DotLine));
        painter->setBrush(Qt::NoBrush);
        // Focus is shown as a dotted outline 2.5 pixels outside the bubble.
        painter->drawRoundedRect(QRectF(l.bubble).adjusted(-2.5, -2.5, 2.5, 2.5), 12, 12);
    }
    // A transfer under way: a thin bar along the bubble's foot, filled as far as it got.
    if (const QVariant progress = m_progressRole ? index.data(m_progressRole) : QVariant(); progress.isValid()) {
        const int inset = BubbleLayout::kPadding;
        const QRect track(l.bubble.left() + inset, l.bubble.bottom() - 3, l.bubble.width() - 2 * inset, 2);
        painter->fillRect(track, palette.color(QPalette::Mid));
        QRect done = track;
        done.setWidth(int(track.width() * std::clamp(progress.toDouble(), 0.0, 1.0)));
        painter->fillRect(done, palette.color(QPalette::Highlight));
    }
    painter->restore();
}

void QVKMessageBubbleView::paintMedia(QPainter *painter, const QStyleOptionViewItem &option, const BubbleContent &c,
                                       const BubbleLayout &l) const
{
    if (l.media.isNull())
        return;
    const QPalette &palette = option.palette;
    const qreal ratio = painter->device()->devicePixelRatioF();
    const QColor buttonFill = palette.color(QPalette::Highlight);
    const QColor buttonMark = palette.color(QPalette::HighlightedText);
    const QFont smallF = BubbleLayout::smallFont(option.font);
    switch (c.kind) {
    case BubbleKind::image: {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(l.media), 6, 6);
        painter->save();
        painter->setClipPath(clip);
        // picturePath gives the downloaded file, else the thumbnail. With neither, or before
        // loading finishes, the placeholder shows.
        const QImage picture = m_media->picture(c.uid, c.picturePath(), l.media.size() * ratio);
        if (!picture.isNull()) {
            painter->drawImage(l.media, picture);
        } else {
            // The placeholder: a plain area with a picture sign.
            painter->fillRect(l.media, palette.color(QPalette::Midlight));
            const int side = std::min(l.media.width(), l.media.height()) / 3;
            Theme::themed(QStringLiteral("image-x-generic"))
                .paint(painter, QRect(l.media.center() - QPoint(side / 2, side / 2), QSize(side, side)));
        }
        painter->restore();
        // The download button shows only when neither the file nor a thumbnail is on disk; a
        // thumbnail alone shows no button.
        if (c.picturePath().isEmpty())
            paintRoundButton(painter, l.mediaButton, buttonFill, buttonMark, RoundMark::download);
        break;
    }
    case BubbleKind::location: {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(l.media), 6, 6);
        painter->save();
        painter->setClipPath(clip);
        // Without both coordinates, no map is asked for and the tile stays plain.
        const QImage map = c.latitude && c.longitude
            ? m_media->mapPicture(c.uid, *c.latitude, *c.longitude, l.media.size(), ratio)
            : QImage();
        if (!map.isNull()) {
            painter->drawImage(l.media, map);
        } else {
            // Until the picture comes (or without one): a plain tile with the coordinates.
            painter->fillRect(l.media, palette.color(QPalette::Midlight));
            if (c.latitude && c.longitude) {
                painter->setFont(smallF);
                painter->setPen(palette.color(QPalette::Text));
                // Coordinates print with five decimals and hemisphere letters: -33.8688 and
                // 151.2093 give "33.86880° S, 151.20930° E".
                const QString place = QStringLiteral("%1° %2, %3° %4")
                                          .arg(std::abs(*c.latitude), 0, 'f', 5)
                                          .arg(*c.latitude >= 0 ? QLatin1Char('N') : QLatin1Char('S'))
                                          .arg(std::abs(*c.longitude), 0, 'f', 5)
                                          .arg(*c.longitude >= 0 ? QLatin1Char('E') : QLatin1Char('W'));
                painter->drawText(l.media, Qt::AlignCenter | Qt::TextWordWrap, place);
            }
        }
        painter->restore();
        break;
    }
    case BubbleKind::clip: {
        const bool playing = m_playing == c.uid;
        // Once the clip is on disk, the button shows play or pause, depending on whether this is
        // the clip now playing.
        if (c.downloaded())
            paintRoundButton(painter, l.mediaButton, buttonFill, buttonMark, playing ? RoundMark::pause : RoundMark::play);
        else
            paintRoundButton(painter, l.mediaButton, buttonFill, buttonMark, RoundMark::download);
        painter->setFont(option.font);
        painter->setPen(palette.color(QPalette::Text));
        // The label sits to the right of the button with an 8-pixel gap.
        painter->drawText(l.media.adjusted(l.mediaButton.width() + 8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                          clipLabel(c));
        break;
    }
    case BubbleKind::file: {
        // The type icon is a square 8 pixels shorter than the row. The text runs between the icon
        // and the button, with 8-pixel gaps on each side.
        const int side = l.media.height() - 8;
        const QRect icon(l.media.left(), l.media.top() + 4, side, side);
        fileTypeIcon(c.typeImageName).paint(painter, icon);
        const QRect text(icon.right() + 8, l.media.top(), l.mediaButton.left() - icon.right() - 16, l.media.height());
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(palette.color(QPalette::Text));
        const QFontMetrics fm(bold);
        // The name is elided in the middle from a bound that keeps its end, so the extension stays
        // visible.
        painter->drawText(QRect(text.left(), text.top() + 4, text.width(), fm.height()), Qt::AlignLeft,
                          fm.elidedText(boundedForEliding(c.fileName, true), Qt::ElideMiddle, text.width()));
        painter->setFont(smallF);
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->drawText(QRect(text.left(), text.top() + 4 + fm.height(), text.width(), text.height()), Qt::AlignLeft,
                          c.sizeText);
        // A downloaded file shows an open icon in place of the download button.
        if (c.downloaded())
            Theme::themed(QStringLiteral("document-open")).paint(painter, l.mediaButton);
        else
            paintRoundButton(painter, l.mediaButton, buttonFill, buttonMark, RoundMark::download);
        break;
    }
    default: break;
    }
}

bool QVKMessageBubbleView::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                        const QModelIndex &index)
{
    // Only left-button releases act. Other events, and every event on a loading row, go to the
    // base class; a release of another button is left unhandled.
    if (event->type() != QEvent::MouseButtonRelease || isLoadingRow(index))
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const QPoint pos = mouse->position().toPoint();
    const BubbleContent c = contentOf(index);
    const BubbleLayout l = layoutOf(index, option.rect);
    // The hit tests run in a fixed order. The mark acts only on a failed message, so a click on a
    // sending spinner falls through to the tests below.
    if (l.mark.contains(pos) && c.delivery == QVKMessageDeliveryState::failed) {
        emit action(BubbleAction::resend, c.uid);
        return true;
    }
    // A click on the quote asks for the quoted message through replyPanel, with this message's
    // uid.
    if (l.reply.contains(pos)) {
        emit action(BubbleAction::replyPanel, c.uid);
        return true;
    }
    if (l.more.contains(pos)) {
        showWholeText(index);
        return true;
    }
    // Links are tested after the Show more line and before the media.
    if (const QString link = linkAt(index, option.rect, pos); !link.isEmpty()) {
        openMessageLink(link);
        return true;
    }
    if (!l.mediaButton.isNull() && l.mediaButton.contains(pos)) {
        if (c.kind == BubbleKind::clip && c.downloaded()) {
            // The button toggles: it plays unless this clip is the one now playing.
            const bool play = m_playing != c.uid;
            emit action(play ? BubbleAction::play : BubbleAction::pause, c.uid);
            return true;
        }
        if (c.kind == BubbleKind::file && c.downloaded()) {
            emit action(BubbleAction::openFile, c.uid);
            return true;
        }
        // A picture with a thumbnail but no file also opens the image. The button downloads only
        // when there is neither.
        if (c.kind == BubbleKind::image && !c.picturePath().isEmpty()) {
            emit action(BubbleAction::image, c.uid);
            return true;
        }
        emit action(BubbleAction::download, c.uid);
        return true;
    }
    // A click on the media outside its button opens a picture, shows a map, or opens or downloads
    // a file; a clip's label does nothing.
    if (l.media.contains(pos)) {
        if (c.kind == BubbleKind::image)
            emit action(BubbleAction::image, c.uid);
        else if (c.kind == BubbleKind::location)
            emit action(BubbleAction::showMap, c.uid);
        else if (c.kind == BubbleKind::file)
            emit action(c.downloaded() ? BubbleAction::openFile : BubbleAction::download, c.uid);
        else
            return false;
        return true;
    }
    return false;
}

bool QVKMessageBubbleView::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                                      const QModelIndex &index)
{
    const BubbleContent c = contentOf(index);
    const BubbleLayout l = layoutOf(index, option.rect);
    // Only the failed mark has its own tooltip; all other help requests go to the base class.
    if (l.mark.contains(event->pos()) && c.delivery == QVKMessageDeliveryState::failed) {
        QToolTip::showText(event->globalPos(), chatText(QStringLiteral("com.corvanta.chat.bubble.failed")), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

// ---- hover toolbar -------------------------------------------------------------------------------------------

BubbleToolbar::BubbleToolbar(QAbstractItemView *view, QVKMessageBubbleView *delegate)
    : QWidget(view->viewport()), m_view(view), m_viewport(view->viewport()), m_delegate(delegate)
{
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    // Each button sends its action with the uid of the row under the pointer at click time; if
    // that row is gone, nothing is sent.
    auto make = [this, layout](const QString &icon, const QString &key, BubbleAction act) {
        auto *button = new QToolButton(this);
        button->setIcon(Theme::themed(icon));
        button->setAutoRaise(true);
        button->setAccessibleName(chatText(key));
        button->setToolTip(button->accessibleName());
        connect(button, &QToolButton::clicked, this, [this, act] {
            const QString uid = rowUid();
            if (!uid.isEmpty())
                emit action(act, uid);
        });
        layout->addWidget(button);
        return button;
    };
    m_reply = make(QStringLiteral("mail-reply-sender"), QStringLiteral("com.corvanta.chat.bubble.reply"),
                   BubbleAction::reply);
    m_forward =
        make(QStringLiteral("mail-forward"), QStringLiteral("com.corvanta.chat.bubble.forward"), BubbleAction::forward);
    m_export = make(QStringLiteral("document-save-as"), QStringLiteral("com.corvanta.chat.bubble.export"),
                    BubbleAction::exportFile);
    // The toolbar stays hidden until the pointer rests on a bubble that allows it.
    hide();
    // Mouse tracking makes the viewport deliver moves without a button pressed, which the hover
    // logic needs.
    m_viewport->setMouseTracking(true);
    m_viewport->installEventFilter(this);
    // Scrolling moves the bubbles from under the toolbar, so it hides.
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, &BubbleToolbar::hideToolbar);
}

QString BubbleToolbar::rowUid() const { return m_row.isValid() ? contentOf(m_row).uid : QString(); }

void BubbleToolbar::hideToolbar()
{
    // Clearing m_row makes the next move over any row show the toolbar again.
    m_row = QPersistentModelIndex();
    hide();
}

void BubbleToolbar::hoverRow(const QModelIndex &index)
{
    if (!m_view || !index.isValid()) {
        hideToolbar();
        return;
    }
    const BubbleContent c = contentOf(index);
    // One dataChanged connection is kept per model. A change whose range includes the hovered row
    // runs hoverRow again, so the toolbar follows the message's new state.
    if (m_model != index.model()) {
        // A message under the pointer that turns failed (or is sent again) loses (or gets back) the toolbar.
        if (m_model)
            disconnect(m_model, nullptr, this, nullptr);
        m_model = index.model();
        connect(m_model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &first, const QModelIndex &last) {
                    if (m_row.isValid() && m_row.row() >= first.row() && m_row.row() <= last.row())
                        hoverRow(m_row);
                });
    }
    // The row is kept even when the toolbar hides for it, so moves within the same row do not
    // check it again.
    m_row = index;
    if (!c.allowsToolbar()) {
        hide();
        return;
    }
    m_reply->setVisible(m_replyOffered);
    // Export shows only for an attachment already on disk.
    m_export->setVisible(c.hasAttachment && c.downloaded());
    // adjustSize runs first, because the position below needs the width with only the shown
    // buttons.
    adjustSize();
    const BubbleLayout l = m_delegate->layoutOf(index, m_view->visualRect(index));
    // The toolbar sits 6 pixels beside the bubble: to the right of incoming bubbles, kept inside
    // the viewport, and to the left of own bubbles, never past the left edge.
    const int x = c.incoming ? std::min(l.bubble.right() + 6, m_view->viewport()->width() - width())
                             : std::max(l.bubble.left() - 6 - width(), 0);
    move(x, l.bubble.top());
    show();
    raise();
}

void BubbleToolbar::setReplyOffered(bool offered)
{
    m_replyOffered = offered;
    m_reply->setVisible(offered);
}

bool BubbleToolbar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_viewport) {
        switch (event->type()) {
        case QEvent::MouseMove: {
            if (!m_view)
                break;
            const QPoint pos = static_cast<QMouseEvent *>(event)->position().toPoint();
            // Moves over the toolbar itself keep it, even when another row lies under it.
            if (isVisible() && geometry().contains(pos))
                break;
            const QModelIndex index = m_view->indexAt(pos);
            // Only a change of row triggers a new check; an empty spot gives an invalid index,
            // which hides the toolbar.
            if (index != QModelIndex(m_row))
                hoverRow(index);
            break;
        }
        case QEvent::Leave:
            // Leaving the viewport into the toolbar keeps it shown.
            if (!underMouse())
                hideToolbar();
            break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

namespace {

class WholeTextKeys final : public QObject
{
public:
    WholeTextKeys(QAbstractItemView *view, QVKMessageBubbleView *delegate)
        : QObject(view), m_view(view), m_delegate(delegate)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Filters only the view's own key presses; returning false lets everything else reach the
        // view.
        if (watched != m_view || event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        // Only plain Return or Enter counts; with a modifier, the view handles the key as usual.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->modifiers() != Qt::NoModifier)
            return false;
        const QModelIndex index = m_view->currentIndex();
        // The key is taken only when the current bubble has a Show more line, that is, when its
        // text is cut.
        if (!index.isValid() || !m_delegate->layoutOf(index, m_view->visualRect(index)).more.isValid())
            return false;
        m_delegate->showWholeText(index);
        return true;
    }

private:
    QAbstractItemView *m_view;
    QVKMessageBubbleView *m_delegate;
};

// The links of the bubbles from the keyboard and for the pointer: "Open link" (Ctrl+L, also in the list's
// context menu) opens the current message's link, or offers its links in a menu named by their addresses when it
// has several; the pointer turns into a hand over a link.
class BubbleLinks final : public QObject
{
public:
    BubbleLinks(QAbstractItemView *view, QVKMessageBubbleView *delegate)
        : QObject(view), m_view(view), m_delegate(delegate), m_action(new QAction(view))
    {
        m_action->setText(chatText(QStringLiteral("com.corvanta.chat.bubble.openLink")));
        m_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
        // With WidgetShortcut, Ctrl+L counts only while the view itself has focus.
        m_action->setShortcutContext(Qt::WidgetShortcut);
        m_action->setObjectName(QStringLiteral("openLinkAction"));
        connect(m_action, &QAction::triggered, this, &BubbleLinks::openCurrent);
        // Adding the action to the view is what makes its shortcut active there.
        view->addAction(m_action);
        view->installEventFilter(this);
        view->viewport()->installEventFilter(this);
    }

    QAction *action() const { return m_action; }

    void openCurrent()
    {
        const QModelIndex index = m_view->currentIndex();
        const QStringList links = m_delegate->linksOf(index);
        if (links.isEmpty())
            return;
        // One link opens at once; several get a menu.
        if (links.size() == 1) {
            openMessageLink(links.first());
            return;
        }
        auto *menu = new QMenu(m_view);
        menu->setObjectName(QStringLiteral("messageLinksMenu"));
        // The menu deletes itself when closed, and each entry carries its own link.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.bubble.links.accessibleName")));
        for (const QString &link : links) {
            // The address as written, whole: menus draw their entries as plain text, "&" included.
            QString shown = link;
            shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
            QAction *entry = menu->addAction(shown);
            connect(entry, &QAction::triggered, menu, [link] { openMessageLink(link); });
        }
        const QRect rect = m_view->visualRect(index);
        // The menu opens at the current row's centre, or at the viewport's origin when the row has
        // no rect.
        menu->popup(m_view->viewport()->mapToGlobal(rect.isValid() ? rect.center() : QPoint()));
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::ContextMenu:
            // The menu offers the entry only for a message with a link.
            m_action->setEnabled(!m_delegate->linksOf(m_view->currentIndex()).isEmpty());
            break;
        case QEvent::KeyPress:
            // A disabled entry takes no shortcut: the key comes here then, and the current message decides.
            if (watched == m_view) {
                const auto *key = static_cast<QKeyEvent *>(event);
                // Only Ctrl alone with L counts. The action is enabled again here, so it is no
                // longer disabled when the shortcut next arrives.
                if (key->key() == Qt::Key_L && key->modifiers() == Qt::ControlModifier) {
                    m_action->setEnabled(true);
                    openCurrent();
                    return true;
                }
            }
            break;
        case QEvent::MouseMove:
            if (watched == m_view->viewport()) {
                const QPoint pos = static_cast<QMouseEvent *>(event)->position().toPoint();
                const QModelIndex index = m_view->indexAt(pos);
                // Hovering a link shows a pointing hand; anywhere else, the viewport's own cursor.
                const bool overLink = index.isValid() && !m_delegate->linkAt(index, m_view->visualRect(index), pos).isEmpty();
                if (overLink)
                    m_view->viewport()->setCursor(Qt::PointingHandCursor);
                else
                    m_view->viewport()->unsetCursor();
            }
            break;
        default: break;
        }
        // No event is consumed except Ctrl+L.
        return false;
    }

private:
    QAbstractItemView *m_view;
    QVKMessageBubbleView *m_delegate;
    QAction *m_action;
};

} // namespace

namespace {

// The message's menu asked for by the keyboard (the Menu key, Shift+F10) opens at the current message's bubble,
// where the pointer would ask for it: the view would open it at the middle of the row, which in a wide window is
// far from a bubble at one side.
class KeyboardMenuAtBubble final : public QObject
{
public:
    KeyboardMenuAtBubble(QAbstractItemView *view, QVKMessageBubbleView *delegate)
        : QObject(view), m_view(view), m_delegate(delegate)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // m_resending lets the event this filter sends itself pass straight through to the view.
        if (watched != m_view || event->type() != QEvent::ContextMenu || m_resending)
            return false;
        const auto *asked = static_cast<QContextMenuEvent *>(event);
        const QModelIndex index = m_view->currentIndex();
        // Menu requests from the pointer keep their own position.
        if (asked->reason() != QContextMenuEvent::Keyboard || !index.isValid())
            return false;
        const QRect row = m_view->visualRect(index);
        // The part of the bubble in sight (a long one may reach past the view's edges).
        const QRect bubble = m_delegate->layoutOf(index, row).bubble.intersected(m_view->viewport()->rect());
        // A bubble wholly outside the viewport leaves the request as it came.
        if (bubble.isEmpty())
            return false;
        const QPoint at = bubble.center();
        // The event's position is in the view's coordinates, so the bubble's centre is mapped from
        // the viewport to the view, and separately to the screen.
        QContextMenuEvent moved(QContextMenuEvent::Keyboard, m_view->viewport()->mapTo(m_view, at),
                                m_view->viewport()->mapToGlobal(at), asked->modifiers());
        m_resending = true;
        QCoreApplication::sendEvent(m_view, &moved);
        m_resending = false;
        // The original event is consumed; only the moved one reaches the view.
        return true;
    }

private:
    QAbstractItemView *m_view;
    QVKMessageBubbleView *m_delegate;
    bool m_resending = false;
};

} // namespace

BubbleViewParts installBubbles(QAbstractItemView *view, int dayHeaderRole)
{
    BubbleViewParts parts;
    // The media loader, the delegate and the filters are children of the view, and the toolbar is
    // a child of its viewport, so all of them go with the view.
    parts.media = new BubbleMedia(view);
    parts.delegate = new QVKMessageBubbleView(view, parts.media, dayHeaderRole);
    view->setItemDelegate(parts.delegate);
    parts.toolbar = new BubbleToolbar(view, parts.delegate);
    // From the keyboard: Return or Enter on a message whose text is cut opens the whole of it, as "Show more" does.
    auto *keys = new WholeTextKeys(view, parts.delegate);
    view->installEventFilter(keys);
    // BubbleLinks installs its own filters on the view and viewport; only its action is handed
    // back.
    parts.openLink = (new BubbleLinks(view, parts.delegate))->action();
    // Last, so that it sees the keyboard's menu request before the others do (and they see the moved one).
    view->installEventFilter(new KeyboardMenuAtBubble(view, parts.delegate));
    return parts;
}

} // namespace tarnel::bubbles
