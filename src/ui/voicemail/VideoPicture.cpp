/*
 * Converts decoded video frames into QImages on the CPU and shows such images in a plain widget.
 * pictureOfFrame maps the frame read-only. It copies packed RGB kinds straight through, and sends
 * the planar and semi-planar 4:2:0 kinds to fromYuv420, which takes its coefficients from
 * matrixOf. VideoPictureView keeps the latest image, repaints whenever setPicture is called and
 * draws the image letterboxed on black.
 */
#include "ui/voicemail/VideoPicture.h"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>

namespace tarnel {
namespace {

// Y'CbCr to R'G'B' in 16.16 fixed point.
struct YuvMatrix {
    // Every coefficient is the real factor times 65536. yOffset is the plain 8-bit black level,
    // subtracted from Y' before scaling.
    int yScale, yOffset, crToR, cbToG, crToG, cbToB;
};

// Worked example for video range BT.601: ys = 255/219 gives yScale 76309, and cs * 2 * 0.701 ≈
// 1.596 gives crToR 104597; full range drops both range factors to 1 and the offset to 0.
YuvMatrix matrixOf(const QVideoFrameFormat &format)
{
    const bool full = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    const bool bt709 = format.colorSpace() == QVideoFrameFormat::ColorSpace_BT709;
    // Video range: Y' 16..235, Cb Cr 16..240.
    const double ys = full ? 1.0 : 255.0 / 219.0;
    const double cs = full ? 1.0 : 255.0 / 224.0;
    const double kr = bt709 ? 0.2126 : 0.299;
    const double kb = bt709 ? 0.0722 : 0.114;
    const double kg = 1.0 - kr - kb;
    // Rounds half away from zero, so the two negative green terms round as symmetrically as the
    // positive ones.
    const auto fixed = [](double v) { return int(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); };
    return {fixed(ys),
            full ? 0 : 16,
            fixed(cs * 2 * (1 - kr)),
            fixed(-cs * 2 * (1 - kb) * kb / kg),
            fixed(-cs * 2 * (1 - kr) * kr / kg),
            fixed(cs * 2 * (1 - kb))};
}

// Adding 0x8000 before dropping the 16 fraction bits rounds to the nearest value; the clamp
// catches YUV triples that fall outside 0..255 in RGB.
inline int clamp8(int v) { return std::clamp((v + 0x8000) >> 16, 0, 255); }

// The 4:2:0 kinds: a full-size Y' plane, and Cb and Cr at half size either in planes of their own (`cb`, `cr`
// with a step of 1) or interleaved in one (a step of 2).
QImage fromYuv420(const QVideoFrame &frame, const uchar *y, int yStride, const uchar *cb, const uchar *cr, int cStride,
                  int cStep)
{
    const int w = frame.width();
    const int h = frame.height();
    QImage out(w, h, QImage::Format_RGB32);
    // A null image here means the image could not be allocated; it is returned as it is.
    if (out.isNull())
        return out;
    const YuvMatrix m = matrixOf(frame.surfaceFormat());
    for (int row = 0; row < h; ++row) {
        const uchar *yRow = y + row * yStride;
        // Each chroma row serves two luma rows: rows 4 and 5 both read chroma row 2, and columns 4
        // and 5 share one Cb/Cr pair (byte 4 of the row at a step of 2).
        const uchar *cbRow = cb + (row / 2) * cStride;
        const uchar *crRow = cr + (row / 2) * cStride;
        auto *dst = reinterpret_cast<QRgb *>(out.scanLine(row));
        for (int col = 0; col < w; ++col) {
            // Y' below the black level makes luma negative; clamp8 brings the sum back to 0.
            const int luma = (yRow[col] - m.yOffset) * m.yScale;
            const int u = cbRow[(col / 2) * cStep] - 128;
            const int v = crRow[(col / 2) * cStep] - 128;
            dst[col] =
                qRgb(clamp8(luma + m.crToR * v), clamp8(luma + m.cbToG * u + m.crToG * v), clamp8(luma + m.cbToB * u));
        }
    }
    return out;
}

} // namespace

QImage pictureOfFrame(const QVideoFrame &source)
{
    // map() is non-const, so a local copy of the frame is mapped and unmapped.
    QVideoFrame frame = source;
    if (!frame.isValid() || frame.width() <= 0 || frame.height() <= 0 || !frame.map(QVideoFrame::ReadOnly))
        return {};
    QImage out;
    const QVideoFrameFormat::PixelFormat kind = frame.pixelFormat();
    const QImage::Format packed = QVideoFrameFormat::imageFormatFromPixelFormat(kind);
    if (packed != QImage::Format_Invalid && frame.planeCount() == 1) {
        // copy() is needed because the wrapping image points into the mapped bytes, which are gone
        // after unmap.
        out = QImage(frame.bits(0), frame.width(), frame.height(), frame.bytesPerLine(0), packed).copy();
    } else if ((kind == QVideoFrameFormat::Format_YUV420P || kind == QVideoFrameFormat::Format_YV12)
               && frame.planeCount() == 3) {
        // YV12 stores the Cr plane before Cb, so planes 1 and 2 swap roles; both chroma planes
        // take plane 1's stride.
        const bool yv12 = kind == QVideoFrameFormat::Format_YV12;
        out = fromYuv420(frame, frame.bits(0), frame.bytesPerLine(0), frame.bits(yv12 ? 2 : 1),
                         frame.bits(yv12 ? 1 : 2), frame.bytesPerLine(1), 1);
    } else if ((kind == QVideoFrameFormat::Format_NV12 || kind == QVideoFrameFormat::Format_NV21)
               && frame.planeCount() == 2) {
        const uchar *chroma = frame.bits(1);
        const bool nv21 = kind == QVideoFrameFormat::Format_NV21;
        // NV12 interleaves Cb then Cr, and NV21 Cr then Cb; the two start pointers differ by one
        // byte and advance by 2.
        out = fromYuv420(frame, frame.bits(0), frame.bytesPerLine(0), chroma + (nv21 ? 1 : 0), chroma + (nv21 ? 0 : 1),
                         frame.bytesPerLine(1), 2);
    }
    // Reached after every successful map, including unsupported kinds, which return a null image.
    frame.unmap();
    return out;
}

VideoPictureView::VideoPictureView(QWidget *parent) : QWidget(parent)
{
    // paintEvent fills its whole rectangle itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void VideoPictureView::setPicture(const QImage &picture)
{
    m_picture = picture;
    update();
    emit pictureChanged();
}

// Before any picture arrives, the view asks for a 16:9 size.
QSize VideoPictureView::sizeHint() const { return m_picture.isNull() ? QSize(320, 180) : m_picture.size(); }

void VideoPictureView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_picture.isNull())
        return;
    // Example: a 640x360 picture in a 400x400 view fits as 400x225, placed at (0, 87).
    QSize fitted = m_picture.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_picture);
}

} // namespace tarnel
