#pragma once

#include "chatstore/QVConversation.h"
#include "chatstore/StoreListModel.h"
#include "ui/chat/gallery/MessageActions.h"

#include <QObject>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>

namespace tarnel {

namespace chatstore {
class ContextEvents;
class StoreEvents;
}

// Every attachment of a conversation, oldest first, as the gallery's grid shows them. A row is a message with
// an attachment: its uid, the file's name, kind and paths, and whether the file is on disk (a download that
// ends is told with `markDownloaded`, which changes only that row) and whether the user ticked it.
class MediaGalleryModel : public chatstore::StoreListModel
{
    Q_OBJECT
public:
    enum Roles {
        UidRole = Qt::UserRole + 1,
        FileNameRole,
        KindRole, // "image", "video", "audio" or "file"
        FilePathRole,
        ThumbnailPathRole, // "" until the thumbnail is on disk
        DownloadedRole,
        ProgressRole, // 0…1 while a download runs, -1 otherwise
        // What the preview panel shows: the thumbnail of an attachment that has one on disk, else its file.
        PreviewPathRole,
        // The file-type picture: "file_cell_icon_pdf", "…_audio", "…_video", "…_text" or "…_binary".
        TypeIconRole,
        // The "not downloaded" mark: a file not on disk whose download is not under way (a running one shows
        // its bar instead).
        DownloadMarkRole,
    };

    explicit MediaGalleryModel(std::shared_ptr<chatstore::Context> context, QObject *parent = nullptr);
    ~MediaGalleryModel() override;
    void setConversation(const chatstore::QVConversationPtr &conversation);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    QHash<int, QByteArray> roleNames() const override;

    int rowOfUid(const QString &uid) const;
    QString uidAt(int row) const;
    void markDownloaded(const QString &uid);
    void setProgress(const QString &uid, double fraction);
    // The ticked rows' uids, in the order ticked.
    QStringList ticked() const { return m_ticked; }
    void setTicked(const QString &uid, bool on);
    void clearTicks();

    // By extension, case ignored: pictures, videos and sound; anything else (no extension too) is a file.
    static QString kindOfFileName(const QString &name);

    // How many attachments the conversation has, however few of them are loaded: the rows once all are, else
    // the store's count, made off the main thread when the list is set and again when attachments change (the
    // loaded rows until the first count lands).
    qint64 total() const;

signals:
    void tickedChanged();
    void totalChanged();

protected:
    chatstore::FetchRequest listRequest() const override;
    QList<int> rowRoles() const override;
    QVariant objectData(const chatstore::ManagedObject &object, int role) const override;
    bool rowsShowing(chatstore::ObjectId changed, QSet<chatstore::ObjectId> *rows) const override;
    bool listFollowsOwnValues() const override { return true; }

private:
    void rowChanged(const QString &uid, const QList<int> &roles);
    // Counts the attachments on a child of the main context (it sees the main context's unsaved rows too); one
    // count at a time, and one more after it when something changed meanwhile.
    void countTotal();
    void storeChanged(const chatstore::ContextChangesInfo &changes);

    chatstore::QVConversationPtr m_conversation;
    std::unique_ptr<chatstore::ContextEvents> m_contextEvents;
    qint64 m_counted = -1; // the last count of the shown conversation; -1: none yet
    bool m_counting = false;
    bool m_countAgain = false;
    quint64 m_countGeneration = 0; // a count of a conversation shown before is dropped
    QSet<QString> m_arrived;
    QHash<QString, double> m_progress;
    QStringList m_ticked;
    // The attachments' downloads, whoever started them.
    std::unique_ptr<chatstore::StoreEvents> m_storeEvents;
};

// The media gallery's logic: the title ("Media Gallery (n)", "Selected (n)", "Preparing files k/n"), the grid's
// actions (preview, download, open, export) and download-all: every ticked file is fetched (one download each),
// and once all are on disk the user picks a folder to create and every ticked file is copied into it (two of
// one name get "name (2).ext"; failures are reported and the rest go on).
class MediaGallery : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        // The desktop's save dialog for the new folder: the proposed name, then the chosen path ("" cancelled).
        std::function<void(const QString &proposedName, std::function<void(const QString &path)> chosen)> askFolder;
        // The per-file actions' dialogs and the desktop (see MessageActions).
        MessageActions::Sources actions;
        // The preview panel opened at a row (a file on disk); none: pictures show in the image preview and
        // the rest open through the desktop.
        std::function<void(int row)> preview;
    };

    explicit MediaGallery(std::shared_ptr<chatstore::Context> context, QObject *parent = nullptr);
    ~MediaGallery() override;
    void setSources(Sources sources);
    void setConversation(const chatstore::QVConversationPtr &conversation);

    MediaGalleryModel &model() { return m_model; }
    MessageActions &actions() { return m_actions; }
    QString title() const;
    bool isPreparing() const { return m_preparing; }

    // The item's default action: the preview panel for a file on disk, else its download.
    void activate(int row);
    void download(int row);
    void open(int row);
    void exportFile(int row);

    // Fetches what is missing of the ticked files, then asks for the folder (nothing ticked: nothing).
    void downloadAll();

signals:
    void titleChanged(const QString &title);
    // The folder was made and the ticked files copied (off the main thread; not told once the gallery is gone):
    // the paths written and the names that failed.
    void savedToFolder(const QString &folder, const QStringList &written, const QStringList &failed);
    // Download-all over a taken name stopped short of the swap: `failed` could not be copied, so nothing was
    // saved and what is at `folder` was kept as it was.
    void folderKept(const QString &folder, const QStringList &failed);

private:
    chatstore::QVMessagePtr messageAt(int row) const;
    void startDownload(const chatstore::QVMessagePtr &message);
    void prepare();
    void saveSelection(const QString &path);

    MediaGalleryModel m_model;
    MessageActions m_actions;
    Sources m_sources;
    bool m_preparing = false;
    int m_preparedCount = 0;
    QString m_title;
};

} // namespace tarnel
