#pragma once

#include <QImage>
#include <QWidget>

class QVideoFrame;

namespace tarnel {

// A video frame as a picture, converted on the CPU: packed RGB kinds as they are, the 4:2:0 YUV kinds decoders
// give (I420, YV12, NV12, NV21) by their colour space and range (BT.601 unless BT.709 is said; video range
// unless full). Other kinds, or a frame that cannot be read: a null picture. Any thread.
QImage pictureOfFrame(const QVideoFrame &frame);

// Shows the latest picture of a video, scaled to fit and centred on black. Painted like any widget: showing a
// video needs no OpenGL context, whose first start (the driver loaded, its shaders compiled) held the main
// thread for a fifth of a second and more.
class VideoPictureView : public QWidget
{
    Q_OBJECT
public:
    explicit VideoPictureView(QWidget *parent = nullptr);
    void setPicture(const QImage &picture);
    QImage picture() const { return m_picture; }
    QSize sizeHint() const override;

signals:
    void pictureChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_picture;
};

} // namespace tarnel
