/*
 * Shows one picture file over a widget, zoomable, scrollable and savable as a copy. PreviewZoom
 * holds the zoom and its floor. PreviewCanvas draws the image at that zoom and resizes itself, so
 * the surrounding QScrollArea scrolls what does not fit. QVKImagePreviewViewController builds the
 * bar, the scroll area and the copy strip while hidden. present() shows it and decodes m_path on
 * the thread pool, and imageRead sets the opening zoom from the covered widget's size. Buttons,
 * keys and Ctrl+wheel change the zoom through PreviewZoom and then applyZoom. setUrl must come
 * before present and exportFile.
 */
#include "ui/chat/gallery/ImagePreview.h"

#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "ui/chat/common/ChatText.h"
#include "ui/chat/gallery/FileCopyProgress.h"
#include "ui/chat/gallery/FileCopyStrip.h"
#include "ui/chat/gallery/FileExport.h"
#include "ui/common/DialogBesideCalls.h"
#include "ui/common/FileDialogFolder.h"
#include "ui/common/Theme.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace tarnel {

double PreviewZoom::opening(const QSizeF &image, const QSizeF &frame)
{
    // An empty image has no side to fit and opens at its own size.
    if (image.width() <= 0 || image.height() <= 0)
        return 1.0;
    // For 4000x3000 in a 1000x800 frame, fit is 0.25 and the opening is 0.2. For 400x300 the
    // opening would be 2.0, capped to 1. A square uses the height.
    const double fit = image.width() > image.height() ? frame.width() / image.width() : frame.height() / image.height();
    return std::min(1.0, 0.8 * fit);
}

// The opening zoom is also the floor, so zooming out never goes below the fitted view.
void PreviewZoom::open(const QSizeF &image, const QSizeF &frame) { m_zoom = m_minimum = opening(image, frame); }

void PreviewZoom::zoomBy(double factor)
{
    // The upper bound is never below the floor, as std::clamp requires. At floor 0.2, 0.2 × 0.8
    // stays 0.2, and 7 × 1.25 stops at 8.
    m_zoom = std::clamp(m_zoom * factor, m_minimum, std::max(kMaximum, m_minimum));
}

PreviewCanvas::PreviewCanvas(QWidget *parent) : QWidget(parent) {}

void PreviewCanvas::setImage(const QImage &image)
{
    m_image = image;
    // Resizing to the hint is what changes the scroll area's scroll range.
    resize(sizeHint());
    update();
}

void PreviewCanvas::setZoom(double zoom)
{
    m_zoom = zoom;
    resize(sizeHint());
    update();
}

QSize PreviewCanvas::sizeHint() const
{
    // The logical image size times the zoom, at least 1x1: 4000x3000 at ratio 1 and zoom 0.2 gives
    // 800x600.
    return (QSizeF(m_image.size()) / m_image.devicePixelRatio() * m_zoom).toSize().expandedTo(QSize(1, 1));
}

void PreviewCanvas::paintEvent(QPaintEvent *event)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    // Smoothing is used only when shrinking. At 1 or above, pixels stay sharp.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, m_zoom < 1.0);
    // Only the part on show is drawn: the source rectangle follows the exposed one.
    const QRectF target = event->rect();
    const double scale = m_zoom / m_image.devicePixelRatio();
    // Only the exposed part is drawn, as source = target / scale. At zoom 2 and ratio 1, the
    // exposed rect (100,50,200,100) reads source (50,25,100,50).
    const QRectF source(target.x() / scale, target.y() / scale, target.width() / scale, target.height() / scale);
    painter.drawImage(target, m_image, source);
}

namespace {

QToolButton *previewButton(QWidget *parent, const QString &icon, const QString &key)
{
    auto *b = new QToolButton(parent);
    b->setIcon(Theme::themed(icon));
    b->setAutoRaise(true);
    b->setAccessibleName(chatText(key));
    b->setToolTip(b->accessibleName());
    b->setFocusPolicy(Qt::StrongFocus);
    // Light on the dark backdrop in either palette.
    QPalette p = b->palette();
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::WindowText, Qt::white);
    b->setPalette(p);
    return b;
}

} // namespace

QVKImagePreviewViewController::QVKImagePreviewViewController(QWidget *over) : QWidget(over), m_over(over)
{
    setObjectName(QStringLiteral("QVKImagePreviewViewController"));
    setAccessibleName(chatText(QStringLiteral("com.corvanta.chat.preview.title")));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(this);
    auto *bar = new QHBoxLayout;
    m_dismiss = previewButton(this, QStringLiteral("window-close"), QStringLiteral("com.corvanta.chat.preview.close"));
    m_fullSize =
        previewButton(this, QStringLiteral("zoom-original"), QStringLiteral("com.corvanta.chat.preview.fullSize"));
    m_export =
        previewButton(this, QStringLiteral("document-save-as"), QStringLiteral("com.corvanta.chat.preview.export"));
    bar->addWidget(m_dismiss);
    bar->addStretch(1);
    bar->addWidget(m_fullSize);
    bar->addWidget(m_export);
    layout->addLayout(bar);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setAlignment(Qt::AlignCenter);
    // The scroll area is transparent so the translucent backdrop from paintEvent shows around the
    // picture.
    m_scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    // Viewport events are filtered for Ctrl+wheel zoom and clicks beside the picture.
    m_scroll->viewport()->installEventFilter(this);
    // setWidget reparents the canvas, and the scroll area owns it.
    m_canvas = new PreviewCanvas;
    m_scroll->setWidget(m_canvas);
    layout->addWidget(m_scroll, 1);
    m_copies = new FileCopyStrip(FileWorkProgress::shared(), this);
    layout->addWidget(m_copies);
    connect(m_dismiss, &QToolButton::clicked, this, &QWidget::close);
    connect(m_fullSize, &QToolButton::clicked, this, &QVKImagePreviewViewController::fullSize);
    connect(m_export, &QToolButton::clicked, this, &QVKImagePreviewViewController::exportFile);
    if (over)
        over->installEventFilter(this);
    // Hidden until present().
    hide();
}

void QVKImagePreviewViewController::present()
{
    // The geometry is taken at show time, and the event filter keeps it matched afterwards.
    if (m_over)
        setGeometry(m_over->rect());
    show();
    raise();
    setFocus();
    // The path is copied so a later setUrl cannot change this read. The QPointer drops the result
    // if the preview was deleted meanwhile.
    const QString path = m_path;
    QPointer<QVKImagePreviewViewController> self(this);
    runOnThreadPool([self, path] {
        const QImage image = decodePreviewPicture(path);
        runOnMainThread([self, image] {
            if (self)
                self->imageRead(image);
        });
    });
}

QImage decodePreviewPicture(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // Decoded whole, unlike the gallery panel's scaled read. The zoom then chooses how much is
    // shown.
    return reader.read();
}

void QVKImagePreviewViewController::imageRead(const QImage &image)
{
    // A picture that cannot be read leaves the preview empty; the close controls still work.
    if (image.isNull())
        return;
    m_image = image;
    // The fit uses the covered widget's size, or the preview's own size when there is none.
    const QSizeF frame = m_over ? QSizeF(m_over->size()) : QSizeF(size());
    m_zoom.open(QSizeF(image.size()) / image.devicePixelRatio(), frame);
    m_canvas->setImage(image);
    // setImage sized the canvas at the old zoom, so the opening zoom is applied after it.
    applyZoom();
    // loaded is emitted only for a readable picture.
    emit loaded();
}

void QVKImagePreviewViewController::applyZoom() { m_canvas->setZoom(m_zoom.zoom()); }

void QVKImagePreviewViewController::fullSize()
{
    m_zoom.fullSize();
    applyZoom();
}

void QVKImagePreviewViewController::zoomBy(double factor)
{
    m_zoom.zoomBy(factor);
    applyZoom();
}

bool QVKImagePreviewViewController::exportTo(const QString &destination) const
{
    return exportFileTo(m_path, destination);
}

void QVKImagePreviewViewController::exportFile()
{
    // The dialog belongs to the window, not the preview, and deletes itself on close.
    auto *dialog = new QFileDialog(window(), chatText(QStringLiteral("com.corvanta.chat.preview.export")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    useFileDialogFolder(dialog);
    // The file name is proposed in its reduced form, with "photo.png" when nothing usable is left.
    dialog->selectFile(Paths::safeFileName(m_fileName, QStringLiteral("photo.png")));
    QPointer<QVKImagePreviewViewController> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString &path) {
        // A cancelled dialog, or a preview already gone, copies nothing.
        if (!self || path.isEmpty())
            return;
        // A picture may be large: copied off the main thread, announced once it is there.
        const QString source = self->m_path;
        runFileCopy<CopyEnd>(
            self.data(), 1, [source, path](CopyProgress &progress) { return exportFileTo(source, path, &progress); },
            [self, path](const CopyEnd &end) {
                // exported is emitted only when the copy finished. Cancels and failures emit
                // nothing.
                if (self && end == CopyEnd::Copied)
                    emit self->exported(path);
            });
    });
    openBesideCalls(dialog);
}

bool QVKImagePreviewViewController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_over && event->type() == QEvent::Resize)
        setGeometry(m_over->rect());
    if (watched == m_scroll->viewport()) {
        if (event->type() == QEvent::Wheel) {
            auto *wheel = static_cast<QWheelEvent *>(event);
            if (wheel->modifiers() & Qt::ControlModifier) {
                // A wheel turned away zooms in by 1.25, any other turn out by 0.8. Without Ctrl
                // the event falls through and the area scrolls.
                zoomBy(wheel->angleDelta().y() > 0 ? 1.25 : 0.8);
                return true;
            }
        } else if (event->type() == QEvent::MouseButtonPress) {
            // A click beside the picture is a click on the backdrop.
            auto *press = static_cast<QMouseEvent *>(event);
            // The canvas geometry is in viewport coordinates. While the picture is smaller than
            // the viewport, the centred canvas leaves a margin, and a press there closes the
            // preview.
            if (!m_canvas->geometry().contains(press->position().toPoint())) {
                close();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QVKImagePreviewViewController::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape: close(); return;
    case Qt::Key_Plus:
    // Both + and = zoom in, so the key works with or without Shift.
    case Qt::Key_Equal: zoomBy(1.25); return;
    case Qt::Key_Minus: zoomBy(0.8); return;
    default: QWidget::keyPressEvent(event);
    }
}

void QVKImagePreviewViewController::mousePressEvent(QMouseEvent *event)
{
    // A press on the preview outside its children, such as the bar's background, closes it.
    Q_UNUSED(event)
    close();
}

void QVKImagePreviewViewController::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The translucent backdrop dims the covered window beneath the picture.
    painter.fillRect(rect(), QColor(0, 0, 0, 200));
}

} // namespace tarnel
