/*
 * Paints the rows of the phonebook lists and works out where each part of a row lies.
 * phonebookRowGeometry splits a row into the name, optional company and e-mail columns and the
 * phone column, and stacks one line per non-empty number with its two buttons. paint and
 * editorEvent call it with the same inputs, so a click lands on the buttons as painted. Pictures
 * come through picture(), which keeps decoded images in m_pictures and records started downloads
 * in m_requested. Finished downloads come back through pictureDownloaded and pictureArrived.
 * boundedCellText caps every string before it is elided.
 */
#include "ui/phonebook/PhonebookCells.h"

#include "directory/ContactOutlineModel.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/LocalContact.h"
#include "foundation/NotificationCenter.h"
#include "ui/common/SharedViews.h"
#include "ui/common/Theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace tarnel {

namespace {

// Used on both sides of text areas and between the picture and the name.
constexpr int kPhonebookCellPadding = 8;
constexpr int kPhonebookAvatarSide = 32;
// Pictures kept decoded (about what a few screens of rows show) and downloads on their way at once.
constexpr qsizetype kPhonebookPictureMemo = 2000;
constexpr int kPhonebookPictureDownloads = 8;

// Address-book rows and other rows without a phonebook record give null, and callers then paint
// them by name only.
QVXPhonebookRecordPtr recordOf(const QModelIndex &index)
{
    const QVariant v = index.data(ContactOutlineModel::FirstSourceRole);
    return v.metaType() == QMetaType::fromType<QVXPhonebookRecordPtr>() ? v.value<QVXPhonebookRecordPtr>() : nullptr;
}

// Theme::themed can return a null icon, and paintCallButton then falls back to drawing its own
// button.
QIcon callIcon(bool video)
{
    return video ? Theme::themed(QStringLiteral("camera-video")) : Theme::themed(QStringLiteral("call-start"));
}

// A call button where the theme has no icon: a small disc with a letter, drawn in the theme blue.
void paintCallButton(QPainter *painter, const QRect &rect, bool video, const QPalette &palette)
{
    const QIcon icon = callIcon(video);
    if (!icon.isNull()) {
        icon.paint(painter, rect);
        return;
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(Theme::themeBlue(palette));
    // Inset by one pixel so the antialiased edge stays inside the button's rect.
    painter->drawEllipse(rect.adjusted(1, 1, -1, -1));
    painter->setPen(palette.color(QPalette::HighlightedText));
    QFont f = painter->font();
    // The letter is three fifths of the button height, at least 6 px: a 16 px button gets a 9 px
    // letter.
    f.setPixelSize(std::max(6, rect.height() * 3 / 5));
    f.setBold(true);
    painter->setFont(f);
    painter->drawText(rect, Qt::AlignCenter, video ? QStringLiteral("V") : QStringLiteral("A"));
    painter->restore();
}

void paintText(QPainter *painter, const QRect &rect, const QString &text, const QFont &font, const QColor &color,
               Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    // Nothing is drawn for empty text or a rect with no width.
    if (text.isEmpty() || rect.width() <= 0)
        return;
    painter->save();
    painter->setFont(font);
    painter->setPen(color);
    // The text is capped first, so elidedText measures at most the bounded string.
    painter->drawText(rect, int(align),
                      QFontMetrics(font).elidedText(boundedCellText(text, rect.width()), Qt::ElideRight, rect.width()));
    painter->restore();
}

} // namespace

// limit = width * 2 + 16, clamped to 16..4096: width 100 gives 216, width 0 gives 16, and width
// 3000 stops at 4096.
QString boundedCellText(const QString &text, int width)
{
    // Room for combining marks and zero-width characters besides the visible ones.
    const qsizetype limit = std::clamp<qsizetype>(qsizetype(width) * 2 + 16, 16, 4096);
    if (text.size() <= limit)
        return text;
    qsizetype cut = limit;
    // When the last kept unit is the first half of a surrogate pair, the cut moves before it so
    // the pair is not split.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    // Only over-long text gets U+2026 (an ellipsis) appended; elidedText may still shorten it
    // further.
    return text.left(cut) + QChar(0x2026);
}

// ---- QVKPhonebookNumberTableCellView -----------------------------------------------------------------------

void QVKPhonebookNumberTableCellView::configure(const QVXPhonebookRecord &record)
{
    // The tags are fixed: 0 is phoneNum, 1 is mobileNumber and 2 is otherNumber.
    m_numbers[0] = record.phoneNum();
    m_numbers[1] = record.mobileNumber();
    m_numbers[2] = record.otherNumber();
}

QString QVKPhonebookNumberTableCellView::number(int tag) const
{
    // Any other tag reads as empty, so isShown is false for it.
    return tag >= 0 && tag < 3 ? m_numbers[tag] : QString();
}

std::optional<QString> QVKPhonebookNumberTableCellView::numberForTag(int tag) const
{
    const QString n = number(tag);
    // An empty number, whether never set or behind an out-of-range tag, gives no number to call.
    if (n.isEmpty())
        return std::nullopt;
    return n;
}

// ---- Geometry -------------------------------------------------------------------------------------------

PhonebookRowGeometry phonebookRowGeometry(const QRect &row, const PhonebookColumnLayout &layout,
                                          const QVXPhonebookRecord *record, int lineHeight)
{
    PhonebookRowGeometry g;
    // The layout's column width is truncated to whole pixels.
    const int w = int(layout.columnWidth);
    int x = row.left();
    // A hidden column gets a null rect and does not move x; a shown one takes w pixels and moves x
    // past it.
    const auto column = [&](bool shown) {
        if (!shown)
            return QRect();
        const QRect r(x, row.top(), w, row.height());
        x += w;
        return r;
    };
    g.name = column(true);
    g.company = column(layout.showsCompany);
    g.email = column(layout.showsEmail);
    // The phone column runs to the row's right edge but is never narrower than w. For a row
    // spanning 0..999 with w 250, company shown and e-mail hidden, phone starts at 500 and is 500
    // wide.
    g.phone = QRect(x, row.top(), std::max(w, row.right() + 1 - x), row.height());
    // Without a record, as in name-only mode, there are no number lines.
    if (!record)
        return g;
    QVKPhonebookNumberTableCellView cell;
    cell.configure(*record);
    int shown = 0;
    for (int tag = 0; tag < 3; ++tag)
        shown += cell.isShown(tag) ? 1 : 0;
    // The shown lines are centred vertically: a 60 px row with lines of 18 starts three lines at
    // top + 3 and two lines at top + 12.
    int y = row.top() + (row.height() - shown * lineHeight) / 2;
    // Buttons are 4 px shorter than a line but at least 8 px: an 18 px line gives 14 px buttons.
    const int side = std::max(8, lineHeight - 4);
    for (int tag = 0; tag < 3; ++tag) {
        if (!cell.isShown(tag))
            continue;
        PhonebookRowGeometry::NumberSlot slot;
        slot.tag = tag;
        slot.number = cell.number(tag);
        // Each button is centred in its own line.
        const int top = y + (lineHeight - side) / 2;
        slot.audio = QRect(g.phone.left() + kPhonebookCellPadding, top, side, side);
        slot.video = QRect(slot.audio.right() + 5, top, side, side);
        // The text width is clamped to 0, so in a phone column too narrow for it paintText draws
        // nothing.
        slot.text = QRect(slot.video.right() + 7, y, std::max(0, g.phone.right() - slot.video.right() - 7), lineHeight);
        g.numbers.append(slot);
        y += lineHeight;
    }
    return g;
}

// ---- PhonebookRowDelegate ---------------------------------------------------------------------------------

PhonebookRowDelegate::PhonebookRowDelegate(QObject *parent) : QVKTableRowView(parent), m_header(this) {}

int PhonebookRowDelegate::rowHeight(const QFont &font)
{
    // The line height is the font height plus 2, the same as in paint and editorEvent.
    const int line = QFontMetrics(font).height() + 2;
    // Three number lines plus 6, but never less than the picture and its margin: a 16 px font
    // gives max(42, 60) = 60.
    return std::max(kPhonebookAvatarSide + 10, 3 * line + 6);
}

QSize PhonebookRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // Names only (the picker): one line beside the picture; otherwise room for the three numbers.
    return QSize(200, m_nameOnly ? kPhonebookAvatarSide + 10 : rowHeight(option.font));
}

PhonebookColumnLayout PhonebookRowDelegate::effectiveLayout(const QStyleOptionViewItem &option) const
{
    // In name-only mode, or before any valid layout is set, one fresh layout column spans the
    // whole row.
    if (m_nameOnly || !m_layout.valid) {
        PhonebookColumnLayout one;
        one.valid = true;
        one.columnWidth = option.rect.width();
        return one;
    }
    return m_layout;
}

void PhonebookRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The row kind drives the painting: section, show-more, number, or a person row.
    const auto kind = ContactOutlineModel::ItemKind(index.data(ContactOutlineModel::ItemKindRole).toInt());
    if (kind == ContactOutlineModel::SectionItem) {
        // The header background is painted with its text removed, and the section title is then
        // drawn bold over it.
        QStyleOptionViewItem plain(option);
        plain.text.clear();
        m_header.paint(painter, plain, QModelIndex());
        QFont bold = option.font;
        bold.setBold(true);
        paintText(painter, option.rect.adjusted(kPhonebookCellPadding, 0, -kPhonebookCellPadding, 0),
                  index.data(ContactOutlineModel::SectionTitleRole).toString(), bold,
                  option.palette.color(QPalette::Text));
        return;
    }
    // Selection, focus frame and separator.
    QStyleOptionViewItem plain(option);
    QVKTableRowView::paint(painter, plain, QModelIndex());

    const QColor text = option.palette.color(QPalette::Text);
    const QColor grey = option.palette.color(QPalette::PlaceholderText);
    const QRect content = option.rect.adjusted(kPhonebookCellPadding, 0, -kPhonebookCellPadding, 0);
    switch (kind) {
    case ContactOutlineModel::ShowMoreItem:
        // The show-more row is its display text, centred and in the placeholder colour.
        paintText(painter, content, index.data().toString(), option.font, grey, Qt::AlignCenter);
        return;
    case ContactOutlineModel::NumberItem:
        // A number row starts past the picture's width and reads like "number (label)", taken from
        // NumberRole and NumberLabelRole.
        paintText(painter, content.adjusted(kPhonebookAvatarSide + kPhonebookCellPadding, 0, 0, 0),
                  index.data(ContactOutlineModel::NumberRole).toString() + QStringLiteral(" (")
                      + index.data(ContactOutlineModel::NumberLabelRole).toString() + u')',
                  option.font, text);
        return;
    default: break;
    }

    // What remains are person rows, either with a phonebook record or, for the address book,
    // without one.
    const QVXPhonebookRecordPtr record = recordOf(index);
    const PhonebookColumnLayout layout = effectiveLayout(option);
    const int line = QFontMetrics(option.font).height() + 2;
    // In name-only mode the record is withheld, so no number lines are computed.
    const PhonebookRowGeometry g = phonebookRowGeometry(option.rect, layout, m_nameOnly ? nullptr : record.get(), line);

    // Name column: the picture from the avatar cache only (never a download here), then the name.
    const QRect avatar(g.name.left() + kPhonebookCellPadding, g.name.center().y() - kPhonebookAvatarSide / 2,
                       kPhonebookAvatarSide, kPhonebookAvatarSide);
    // A row without a record passes a null image, so the disc is drawn without a person's picture.
    paintAvatarDisc(painter, avatar, record ? picture(record->imUser()) : QImage(), option.palette);
    paintText(painter,
              QRect(avatar.right() + kPhonebookCellPadding, g.name.top(),
                    g.name.right() - avatar.right() - 2 * kPhonebookCellPadding, g.name.height()),
              index.data().toString(), option.font, text);
    if (!record || m_nameOnly)
        return;

    // The company goes in the line above the column's centre and the department in grey in the
    // line below.
    if (!g.company.isNull()) {
        const QRect c = g.company.adjusted(kPhonebookCellPadding, 0, -kPhonebookCellPadding, 0);
        const int mid = c.center().y();
        paintText(painter, QRect(c.left(), mid - line, c.width(), line), record->company(), option.font, text);
        paintText(painter, QRect(c.left(), mid, c.width(), line), record->department(), option.font, grey);
    }
    if (!g.email.isNull())
        paintText(painter, g.email.adjusted(kPhonebookCellPadding, 0, -kPhonebookCellPadding, 0), record->email(),
                  option.font, text);
    // Each number line gets the audio button, then the video button, then the number.
    for (const PhonebookRowGeometry::NumberSlot &slot : g.numbers) {
        paintCallButton(painter, slot.audio, false, option.palette);
        paintCallButton(painter, slot.video, true, option.palette);
        paintText(painter, slot.text, slot.number, option.font, text);
    }
}

QImage PhonebookRowDelegate::picture(const QString &imUser) const
{
    // An empty user or no avatar manager gives a null image, and nothing is memoised.
    if (imUser.isEmpty() || !m_avatars)
        return {};
    // A memoised entry is returned as it is, even a null one for a download still on its way, so
    // repeated paints do not ask the cache again.
    const auto known = m_pictures.constFind(imUser);
    if (known != m_pictures.constEnd())
        return *known;
    QImage image = m_avatars->cachedAvatar(imUser, false, false);
    // Past 2000 entries the whole memo is dropped at once. m_requested is kept, so downloads
    // already started are not asked for again.
    if (m_pictures.size() > kPhonebookPictureMemo)
        m_pictures.clear();
    m_pictures.insert(imUser, image);
    // A download starts only for a picture the cache lacks, that was not requested before, and
    // while fewer than 8 are pending at the manager.
    if (image.isNull() && !m_requested.contains(imUser)
        && m_avatars->pendingDownloadCount() < kPhonebookPictureDownloads) {
        m_requested.insert(imUser);
        // picture is const because paint calls it, hence the const_cast; the guarded pointer lets
        // a late result be dropped once the delegate is gone.
        const QPointer<PhonebookRowDelegate> self(const_cast<PhonebookRowDelegate *>(this));
        m_avatars->downloadAvatar(imUser, false, false, [self, imUser](const QImage &arrived) {
            // The result goes through runOnMainThread, and the delegate is checked there before
            // the memo is touched.
            runOnMainThread([self, imUser, arrived] {
                if (self)
                    self->pictureDownloaded(imUser, arrived);
            });
        });
    } else if (image.isNull() && !m_requested.contains(imUser)) {
        // Too many on their way: asked for again the next time the row is painted.
        m_pictures.remove(imUser);
    }
    return image;
}

void PhonebookRowDelegate::pictureDownloaded(const QString &imUser, const QImage &image)
{
    // A null result leaves the null memo entry and the m_requested mark, so that user is not
    // downloaded again until setAvatarManager clears both.
    if (image.isNull())
        return;
    m_pictures.insert(imUser, image);
    // Listeners repaint on this signal, and the next paint finds the new image in the memo.
    emit pictureArrived();
}

bool PhonebookRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                                       const QModelIndex &index)
{
    // Only button releases in full mode are handled here; name-only rows have no buttons.
    if (event->type() == QEvent::MouseButtonRelease && !m_nameOnly) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (const QVXPhonebookRecordPtr record = recordOf(index)) {
            const int line = QFontMetrics(option.font).height() + 2;
            // The same geometry inputs as paint, so the hit areas match the drawn buttons.
            const PhonebookRowGeometry g =
                phonebookRowGeometry(option.rect, effectiveLayout(option), record.get(), line);
            for (const PhonebookRowGeometry::NumberSlot &slot : g.numbers) {
                const QPoint p = mouse->position().toPoint();
                if (slot.audio.contains(p) || slot.video.contains(p)) {
                    // The video flag is whether the point is on the video button; the event is
                    // consumed.
                    emit callRequested(index, slot.number, slot.video.contains(p));
                    return true;
                }
            }
        }
    }
    // Every other event, and any release that hits no button, goes to the base row view.
    return QVKTableRowView::editorEvent(event, model, option, index);
}

} // namespace tarnel
