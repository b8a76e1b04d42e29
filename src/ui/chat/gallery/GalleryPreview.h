#pragma once

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWidget>

class QAbstractItemModel;
class QLabel;
class QToolButton;

namespace tarnel {

// A picture file decoded for the preview panel: scaled while decoding to fit `fit` when larger; a null image
// for what is no picture. Any thread.
QImage decodeGalleryPicture(const QString &path, const QSize &fit);

// What the preview panel shows of one gallery item.
struct GalleryPreviewItem {
    QString name;     // the file's name as shown
    QString path;     // the file the panel shows: the thumbnail when there is one on disk, else the attachment
    QString iconName; // the file type's picture, for what is no picture
    bool picture = false;
    bool onDisk = false;
};

// The gallery's preview panel, apart from its window: every item of the grid, one at a time, paged with
// next and previous (stopping at either end); closing tells which item was shown last, so the grid can
// highlight it. Follows the grid's model (rows that go while it is open move the shown one along). Over the
// gallery's model, which loads a page of rows at a time, it counts every attachment and pages on past the
// rows loaded so far, loading the next page as the grid does when scrolled there.
class GalleryPreview : public QObject
{
    Q_OBJECT
public:
    explicit GalleryPreview(QAbstractItemModel *model, QObject *parent = nullptr);

    bool isOpen() const { return m_open; }
    int current() const { return m_current.isValid() ? m_current.row() : -1; }
    int count() const;
    GalleryPreviewItem item() const;
    static GalleryPreviewItem itemAt(const QModelIndex &index);

    void open(int row);
    bool next();
    bool previous();
    void close();

signals:
    void currentChanged(int row);
    // The count, or the row of the item shown, changed without a page turned (a page loaded, the store's count
    // came, an item came or went).
    void countChanged();
    // The panel closed while showing `row`.
    void closed(int row);

private:
    bool moveTo(int row);

    QPointer<QAbstractItemModel> m_model;
    QPersistentModelIndex m_current;
    bool m_open = false;
};

// The panel itself, laid over a window's content: the item's picture (read off the main thread, scaled to
// fit) or its file-type picture with the name, "n of m", and buttons for the previous and next item, to open
// the file with the desktop, and to close. Left/Up and Right/Down page, Escape (or Space) closes.
class QVKGalleryPreviewPanel : public QWidget
{
    Q_OBJECT
public:
    QVKGalleryPreviewPanel(GalleryPreview *preview, QWidget *over);

    GalleryPreview *preview() const { return m_preview; }
    // The picture on show (null for a file shown by its type, or while it is read).
    QImage shownPicture() const { return m_picture; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *positionLabel() const { return m_position; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }
    QToolButton *openButton() const { return m_openFile; }
    QToolButton *closeButton() const { return m_close; }

signals:
    // The user asked to open the shown file with the desktop.
    void openRequested(int row);
    // A picture was read and is on show.
    void pictureShown(int row);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void showCurrent();
    // "n of m" and which way the user can page.
    void showPosition();

    GalleryPreview *m_preview;
    QPointer<QWidget> m_over;
    QImage m_picture;
    GalleryPreviewItem m_item;
    quint64 m_reading = 0;
    QLabel *m_name;
    QLabel *m_position;
    QToolButton *m_previous;
    QToolButton *m_next;
    QToolButton *m_openFile;
    QToolButton *m_close;
};

} // namespace tarnel
