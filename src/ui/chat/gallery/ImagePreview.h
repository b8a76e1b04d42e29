#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>

class QScrollArea;
class QToolButton;

namespace tarnel {

class FileCopyStrip;

// A picture file decoded whole for the picture preview; a null image for what is no picture. Any thread.
QImage decodePreviewPicture(const QString &path);

// The picture preview's zoom: it opens at 80 % of the frame along the picture's longer side (the height for a
// square), never above the picture's own size, and is never zoomed out below that opening size.
class PreviewZoom
{
public:
    static double opening(const QSizeF &image, const QSizeF &frame);

    void open(const QSizeF &image, const QSizeF &frame);
    double zoom() const { return m_zoom; }
    double minimum() const { return m_minimum; }
    // The picture at its own size.
    void fullSize() { m_zoom = 1.0; }
    void zoomBy(double factor);

    static constexpr double kMaximum = 8.0;

private:
    double m_zoom = 1.0;
    double m_minimum = 1.0;
};

// Draws a picture at a zoom; sized to it, so a scroll area around it scrolls what does not fit.
class PreviewCanvas : public QWidget
{
    Q_OBJECT
public:
    explicit PreviewCanvas(QWidget *parent = nullptr);
    void setImage(const QImage &image);
    void setZoom(double zoom);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    double m_zoom = 1.0;
};

// One downloaded chat picture over the chat window: scaled to fit, zoomable (Ctrl+wheel, +, -) and scrollable,
// with buttons to close it (also Escape or a click on the backdrop), to show the picture at its own size and to
// save a copy (the desktop's save dialog; the copy is not opened). The picture is read off the main thread.
class QVKImagePreviewViewController : public QWidget
{
    Q_OBJECT
public:
    // `over`: the widget whose frame the preview covers and fits the picture to.
    explicit QVKImagePreviewViewController(QWidget *over);

    void setUrl(const QString &path) { m_path = path; }
    void setFileName(const QString &name) { m_fileName = name; }
    QString url() const { return m_path; }
    QString fileName() const { return m_fileName; }
    // Reads the picture (off the main thread) and shows the preview; `loaded` tells when it is in.
    void present();
    bool isLoaded() const { return !m_image.isNull(); }
    const PreviewZoom &zoom() const { return m_zoom; }
    void fullSize();
    void zoomBy(double factor);

    // "Save a copy": asks where, in a save dialog of its own, then copies off the main thread (exported).
    void exportFile();
    // The save step of the export (after the dialog): copies the picture to `destination`.
    bool exportTo(const QString &destination) const;

    QToolButton *dismissButton() const { return m_dismiss; }
    QToolButton *exportButton() const { return m_export; }
    FileCopyStrip *copyStrip() const { return m_copies; }

signals:
    void loaded();
    void exported(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void imageRead(const QImage &image);
    void applyZoom();

    QPointer<QWidget> m_over;
    QString m_path;
    QString m_fileName;
    QImage m_image;
    PreviewZoom m_zoom;
    QScrollArea *m_scroll;
    PreviewCanvas *m_canvas;
    QToolButton *m_dismiss;
    QToolButton *m_fullSize;
    QToolButton *m_export;
    FileCopyStrip *m_copies;
};

} // namespace tarnel
