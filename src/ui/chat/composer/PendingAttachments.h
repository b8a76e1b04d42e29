#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QList>
#include <QListView>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

namespace tarnel {

// A folder of the user's alone (0700) for the composer's own files (pasted pictures, voice clips), below the
// user's cache folder: never the shared temporary folder, which others can list. Made when missing; empty
// when it cannot be made private.
QString privateComposerFolder(const QString &name);

// The tile of a pending file: a picture preview for names ending exactly in "jpg", "jpeg" or "png" (letter
// case counts) that load as pictures, else the icon of the file's kind, its extension read in any case.
// Icon names: "file_cell_icon_pdf", "…_audio", "…_video", "…_text", "…_binary".
QString fileCellIconName(const QUrl &url);
bool isPreviewExtension(const QUrl &url);

// The strip's rows: one per pending file, in order, then the add tile. Previews are decoded on a worker
// thread and arrive as dataChanged of their row; until then (and for a file that is no picture) the row shows
// its icon.
class PendingAttachmentModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        URLRole = Qt::UserRole + 1,
        IsAddTileRole,
        IconNameRole, // the kind's icon (empty for the add tile)
        PreviewRole,  // the decoded preview (QImage), absent until decoded or when there is none
    };
    // The long side of a decoded preview, in device-independent pixels at scale 2.
    static constexpr int kPreviewSize = 128;

    explicit PendingAttachmentModel(QObject *parent = nullptr);
    ~PendingAttachmentModel() override;

    // The pending files now: a file appended or removed is one exact row change; anything else resets.
    void setURLs(const QList<QUrl> &urls);
    QList<QUrl> urls() const { return m_urls; }
    bool isAddTile(const QModelIndex &index) const { return index.row() == m_urls.size(); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Decodes a preview picture, off the main thread: scaled to fit kPreviewSize; null when the file does
    // not load as a picture.
    static QImage decodePreview(const QString &path);

signals:
    // Each decode that ended (for tests and the speed bench).
    void previewDecoded(const QUrl &url);

private:
    void requestPreview(const QUrl &url);

    QList<QUrl> m_urls;
    QHash<QUrl, QImage> m_previews;
    QHash<QUrl, bool> m_requested;
    std::shared_ptr<bool> m_alive;
};

// The strip of tiles: each pending file as its preview or icon with a remove button in its corner, then the
// add tile. Keyboard: Delete removes the current file, Return or Space on the add tile adds files.
class PendingAttachmentStrip : public QListView
{
    Q_OBJECT
public:
    explicit PendingAttachmentStrip(QWidget *parent = nullptr);
    PendingAttachmentModel *pendingModel() const { return m_model; }

    static constexpr int kTileSize = 72;

signals:
    void removeRequested(int index);
    void addRequested();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void activate(const QModelIndex &index, const QPoint &at);
    PendingAttachmentModel *m_model;
};

} // namespace tarnel
