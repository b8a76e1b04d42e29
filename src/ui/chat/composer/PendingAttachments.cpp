/*
 * Shows the composer's pending attachments as a horizontal strip of tiles. It is built from a list
 * model of pending file URLs followed by one add tile, a delegate that paints each tile, and a
 * QListView subclass that turns clicks and keys into add and remove signals. Previews for jpg,
 * jpeg and png files are decoded lazily: the first PreviewRole read starts a worker decode, and
 * the result is cached by URL and announced with dataChanged on its row. setURLs compares the new
 * list with the current one so it can report a single inserted or removed row where possible, and
 * it drops cached previews for files no longer pending. privateComposerFolder makes the owner-only
 * folders for the composer's own files.
 */
#include "ui/chat/composer/PendingAttachments.h"
#include "ui/common/PlainText.h"

#include "account/QVUtilities.h"
#include "foundation/HandOver.h"
#include "ui/chat/common/ChatText.h"
#include "ui/common/Theme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QStandardPaths>
#include <QStyledItemDelegate>
#include <QThreadPool>

namespace tarnel {

namespace {

// Execute is included because a directory cannot be entered without it; the same mask is applied
// to the composer root and to each named folder.
constexpr QFile::Permissions kComposerOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Maps the model's icon names to desktop theme names; the style's generic file icon is passed as
// the fallback for any name the table or theme lacks.
QIcon pendingTileIcon(const QString &iconName, const QStyle *style)
{
    // The kinds' pictures come from the desktop's icon theme, drawn at any scale.
    static const QHash<QString, QString> themeNames = {
        {QStringLiteral("file_cell_icon_pdf"), QStringLiteral("application-pdf")},
        {QStringLiteral("file_cell_icon_audio"), QStringLiteral("audio-x-generic")},
        {QStringLiteral("file_cell_icon_video"), QStringLiteral("video-x-generic")},
        {QStringLiteral("file_cell_icon_text"), QStringLiteral("text-x-generic")},
        {QStringLiteral("file_cell_icon_binary"), QStringLiteral("application-octet-stream")},
    };
    return Theme::themed(themeNames.value(iconName), style->standardIcon(QStyle::SP_FileIcon));
}

// The remove button's place in a tile: its top right corner.
QRect pendingRemoveRect(const QRect &tile)
{
    // paint and activate both use this rectangle, so the clickable area matches the drawn button.
    // Example: a tile (3,3) of 66×66 has right() 68, giving QRect(46, 5, 20, 20).
    const int side = 20;
    return QRect(tile.right() - side - 2, tile.top() + 2, side, side);
}

class QVKAttachmentCollectionViewItem : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Every row, the add tile included, is the same square, which agrees with setUniformItemSizes
    // in the strip.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        return {PendingAttachmentStrip::kTileSize, PendingAttachmentStrip::kTileSize};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
        const QPalette &palette = option.palette;
        // The 3 px gap between tiles is repeated in activate, where the same adjustment is applied
        // to visualRect.
        const QRect tile = option.rect.adjusted(3, 3, -3, -3);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(palette.color(QPalette::AlternateBase));
        painter->drawRoundedRect(tile, 6, 6);
        const QRect inner = tile.adjusted(6, 6, -6, -6);
        if (index.data(PendingAttachmentModel::IsAddTileRole).toBool()) {
            const QIcon add =
                Theme::themed(QStringLiteral("list-add"), style->standardIcon(QStyle::SP_FileDialogNewFolder));
            // The plus icon fills the middle half of the inner area.
            add.paint(painter,
                      inner.adjusted(inner.width() / 4, inner.height() / 4, -inner.width() / 4, -inner.height() / 4));
        } else {
            const QImage preview = index.data(PendingAttachmentModel::PreviewRole).value<QImage>();
            if (!preview.isNull()) {
                // Scaled to fit while keeping its aspect ratio, then centred. Example: a 72 px
                // cell gives a 54×54 inner area, and a 256×128 preview becomes 54×27, centred
                // vertically.
                const QSize fitted = preview.size().scaled(inner.size(), Qt::KeepAspectRatio);
                const QRect target(inner.center() - QPoint(fitted.width() / 2, fitted.height() / 2), fitted);
                painter->setRenderHint(QPainter::SmoothPixmapTransform);
                painter->drawImage(target, preview);
            } else {
                // Used while the preview is still being decoded, for files that are not pictures,
                // and for pictures that failed to decode.
                pendingTileIcon(index.data(PendingAttachmentModel::IconNameRole).toString(), style)
                    .paint(painter, inner.adjusted(8, 8, -8, -8));
            }
            // Only file tiles get a remove button; the add tile has none.
            const QRect remove = pendingRemoveRect(tile);
            painter->setBrush(palette.color(QPalette::Window));
            painter->drawEllipse(remove);
            Theme::themed(QStringLiteral("window-close"), style->standardIcon(QStyle::SP_TitleBarCloseButton))
                .paint(painter, remove.adjusted(3, 3, -3, -3));
        }
        // The current tile is framed in the accent blue, three points wide.
        if (option.state & QStyle::State_Selected) {
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(Theme::themeBlue(palette), 3));
            painter->drawRoundedRect(tile.adjusted(1, 1, -1, -1), 6, 6);
        }
        painter->restore();
    }
};

} // namespace

QString privateComposerFolder(const QString &name)
{
    // Used when the platform reports no writable cache location.
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache/tarnel");
    const QString root = base + QStringLiteral("/composer");
    const QString folder = root + QLatin1Char('/') + name;
    // mkpath also succeeds when the folder already exists; the permissions are set on every call,
    // so an existing folder is brought back to owner-only, and any failure returns empty, which
    // callers treat as no folder.
    if (!QDir().mkpath(folder))
        return QString();
    if (!QFile::setPermissions(root, kComposerOwnerOnly) || !QFile::setPermissions(folder, kComposerOwnerOnly))
        return QString();
    return folder;
}

bool isPreviewExtension(const QUrl &url)
{
    // The suffix comparison is case-sensitive, so "photo.PNG" gets an icon rather than a preview.
    const QString extension = QFileInfo(url.path()).suffix();
    return extension == QLatin1String("jpg") || extension == QLatin1String("jpeg") || extension == QLatin1String("png");
}

QString fileCellIconName(const QUrl &url)
{
    switch (QVUtilities::fileTypeForExtension(QFileInfo(url.path()).suffix())) {
    case QVFileTypePDF: return QStringLiteral("file_cell_icon_pdf");
    case QVFileTypeAudio: return QStringLiteral("file_cell_icon_audio");
    case QVFileTypeVideo: return QStringLiteral("file_cell_icon_video");
    case QVFileTypeText: return QStringLiteral("file_cell_icon_text");
    default: return QStringLiteral("file_cell_icon_binary");
    }
}

// Workers hold a weak_ptr to m_alive; it expires when the model and its shared_ptr are destroyed.
PendingAttachmentModel::PendingAttachmentModel(QObject *parent)
    : QAbstractListModel(parent), m_alive(std::make_shared<bool>(true))
{}

PendingAttachmentModel::~PendingAttachmentModel() { *m_alive = false; }

void PendingAttachmentModel::setURLs(const QList<QUrl> &urls)
{
    // The add tile always follows the file rows, so these row numbers never touch it. Example:
    // [a,b] to [a,b,c] inserts row 2, and [a,b,c] to [a,c] removes row 1.
    const int before = m_urls.size();
    if (urls == m_urls)
        return;
    // This also covers the first fill from an empty list, where the prefix is empty.
    if (urls.size() > before && urls.mid(0, before) == m_urls) {
        beginInsertRows(QModelIndex(), before, urls.size() - 1);
        m_urls = urls;
        endInsertRows();
    } else if (urls.size() == before - 1) {
        // gone ends at the first index where the lists differ; if the whole new list matches, gone
        // equals urls.size() and the last file was the one removed. The mid check then confirms
        // that the rest simply shifted down by one.
        int gone = 0;
        while (gone < urls.size() && urls[gone] == m_urls[gone])
            ++gone;
        if (m_urls.mid(gone + 1) == urls.mid(gone)) {
            beginRemoveRows(QModelIndex(), gone, gone);
            m_urls = urls;
            endRemoveRows();
        } else {
            beginResetModel();
            m_urls = urls;
            endResetModel();
        }
    } else {
        beginResetModel();
        m_urls = urls;
        endResetModel();
    }
    // Previews of files no longer pending are let go.
    for (auto it = m_previews.begin(); it != m_previews.end();)
        it = m_urls.contains(it.key()) ? std::next(it) : m_previews.erase(it);
    for (auto it = m_requested.begin(); it != m_requested.end();)
        it = m_urls.contains(it.key()) ? std::next(it) : m_requested.erase(it);
}

int PendingAttachmentModel::rowCount(const QModelIndex &parent) const
{
    // The extra row is the add tile, which is present even when no files are pending.
    return parent.isValid() ? 0 : int(m_urls.size()) + 1;
}

QVariant PendingAttachmentModel::data(const QModelIndex &index, int role) const
{
    // row == m_urls.size() is allowed because that row is the add tile.
    if (!index.isValid() || index.row() < 0 || index.row() > m_urls.size())
        return {};
    if (isAddTile(index)) {
        switch (role) {
        case IsAddTileRole: return true;
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return chatText(QStringLiteral("com.corvanta.chat.composer.addFiles"));
        default: return {};
        }
    }
    const QUrl &url = m_urls[index.row()];
    switch (role) {
    case URLRole: return url;
    case IsAddTileRole: return false;
    case IconNameRole: return fileCellIconName(url);
    case PreviewRole: {
        if (!isPreviewExtension(url))
            return {};
        const auto it = m_previews.constFind(url);
        // A cached null image means the decode failed; it stays absent and is not retried, because
        // its m_requested entry remains.
        if (it != m_previews.constEnd())
            return it->isNull() ? QVariant() : QVariant(*it);
        // Reading data is const, but the first read is what starts the decode, since views only
        // ask for rows they paint.
        const_cast<PendingAttachmentModel *>(this)->requestPreview(url);
        return {};
    }
    case Qt::ToolTipRole: return PlainText::toolTip(url.fileName());
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: return url.fileName();
    default: return {};
    }
}

QHash<int, QByteArray> PendingAttachmentModel::roleNames() const
{
    auto names = QAbstractListModel::roleNames();
    names.insert(URLRole, "url");
    names.insert(IsAddTileRole, "isAddTile");
    names.insert(IconNameRole, "iconName");
    names.insert(PreviewRole, "preview");
    return names;
}

QImage PendingAttachmentModel::decodePreview(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // size() reads only the header; when it is invalid, the picture is decoded at full size.
    const QSize size = reader.size();
    // Example: with side 256, a 4000×3000 photo is read as 256×192.
    const int side = kPreviewSize * 2;
    // Large pictures are decoded at the size shown, which the reader does far faster than a full decode.
    if (size.isValid() && (size.width() > side || size.height() > side))
        reader.setScaledSize(size.scaled(side, side, Qt::KeepAspectRatio));
    return reader.read();
}

void PendingAttachmentModel::requestPreview(const QUrl &url)
{
    // At most one decode per URL while it stays pending.
    if (m_requested.contains(url))
        return;
    m_requested.insert(url, true);
    const std::weak_ptr<bool> alive = m_alive;
    QPointer<PendingAttachmentModel> self(this);
    const QString path = url.toLocalFile();
    runOnThreadPool([alive, self, url, path] {
        const QImage preview = decodePreview(path);
        // If the model is gone, the decoded image is dropped instead of being posted.
        if (alive.expired())
            return;
        runInThreadOf(self.data(), [self, url, preview] {
            if (!self)
                return;
            // The file may have been removed during the decode; then nothing is cached, but
            // previewDecoded is still emitted.
            const int row = int(self->m_urls.indexOf(url));
            if (row >= 0) {
                self->m_previews.insert(url, preview);
                const QModelIndex index = self->index(row);
                // Only the preview role of that single row is reported as changed.
                emit self->dataChanged(index, index, {PreviewRole});
            }
            emit self->previewDecoded(url);
        });
    });
}

PendingAttachmentStrip::PendingAttachmentStrip(QWidget *parent)
    : QListView(parent), m_model(new PendingAttachmentModel(this))
{
    setModel(m_model);
    setItemDelegate(new QVKAttachmentCollectionViewItem(this));
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setViewMode(QListView::ListMode);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // The extra 8 px leave room around the 72 px tiles.
    setFixedHeight(kTileSize + 8);
    setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.composer.pendingFiles")));
}

void PendingAttachmentStrip::activate(const QModelIndex &index, const QPoint &at)
{
    if (!index.isValid())
        return;
    if (m_model->isAddTile(index)) {
        emit addRequested();
        return;
    }
    // The same 3 px inset as in paint, so the hit test matches the drawn tile.
    const QRect tile = visualRect(index).adjusted(3, 3, -3, -3);
    // A negative x is taken as a remove request with no hit test; otherwise only a release inside
    // the corner button removes the file, and anywhere else on a file tile emits nothing.
    if (at.x() < 0 || pendingRemoveRect(tile).contains(at))
        emit removeRequested(index.row());
}

void PendingAttachmentStrip::mouseReleaseEvent(QMouseEvent *event)
{
    // The base class runs first so selection and the current index are updated before any signal
    // is emitted.
    QListView::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton)
        activate(indexAt(event->position().toPoint()), event->position().toPoint());
}

void PendingAttachmentStrip::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex current = currentIndex();
    // On the add tile these keys fall through to the base class, so the add tile cannot be
    // removed.
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && current.isValid()
        && !m_model->isAddTile(current)) {
        emit removeRequested(current.row());
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
        && current.isValid() && m_model->isAddTile(current)) {
        emit addRequested();
        return;
    }
    // Other keys, such as the arrows, keep the list's own navigation.
    QListView::keyPressEvent(event);
}

} // namespace tarnel
