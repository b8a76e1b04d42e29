#include "ui/chat/gallery/MediaGallery.h"

#include "chatstore/QVAttachment.h"
#include "chatstore/QVMessage.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/StoreEvents.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/gallery/FileExport.h"
#include "ui/chat/common/ChatText.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace tarnel {

using namespace chatstore;

namespace {

QString galleryFileName(const QVAttachment &attachment)
{
    return attachment.fileName().isEmpty() ? QStringLiteral("Unknown") : attachment.fileName();
}

} // namespace

// ---- Model

MediaGalleryModel::MediaGalleryModel(std::shared_ptr<Context> context, QObject *parent)
    : StoreListModel(std::move(context), parent)
{
    setPageSize(200);
    m_storeEvents = std::make_unique<StoreEvents>();
    connect(m_storeEvents.get(), &StoreEvents::downloadEnded, this, [this](const QString &uid, bool succeeded) {
        if (succeeded)
            markDownloaded(uid);
        else
            setProgress(uid, -1);
    });
    connect(m_storeEvents.get(), &StoreEvents::downloadProgressed, this,
            [this](const QString &uid, double progress) { setProgress(uid, std::max(0.0, progress)); });
    m_contextEvents = std::make_unique<ContextEvents>(this->context());
    connect(m_contextEvents.get(), &ContextEvents::objectsDidChange, this, &MediaGalleryModel::storeChanged);
    // Pages that load change what total() answers: all loaded, the rows are the total.
    connect(this, &QAbstractItemModel::rowsInserted, this, &MediaGalleryModel::totalChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &MediaGalleryModel::totalChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &MediaGalleryModel::totalChanged);
}

MediaGalleryModel::~MediaGalleryModel()
{
    m_storeEvents.reset();
    m_contextEvents.reset();
}

void MediaGalleryModel::setConversation(const QVConversationPtr &conversation)
{
    m_conversation = conversation;
    m_arrived.clear();
    m_progress.clear();
    m_counted = -1;
    ++m_countGeneration;
    m_counting = m_countAgain = false;
    clearTicks();
    requery();
    // A first page holds them all in most conversations; only a longer list is counted.
    if (canFetchMore(QModelIndex()))
        countTotal();
}

qint64 MediaGalleryModel::total() const
{
    if (!canFetchMore(QModelIndex()))
        return rowCount();
    return std::max<qint64>(rowCount(), m_counted);
}

void MediaGalleryModel::storeChanged(const ContextChangesInfo &changes)
{
    // Only a list that is not all loaded needs the store's count, and only an attachment that comes or goes (with
    // its message, or a message deleted with it) changes it: a burst of texts counts nothing again.
    if (!m_conversation || !canFetchMore(QModelIndex()))
        return;
    bool counts = false;
    for (const auto *ids : {&changes.inserted, &changes.deleted})
        for (auto id = ids->begin(); id != ids->end() && !counts; ++id)
            counts = id->table == Table::Attachment;
    if (counts)
        countTotal();
}

void MediaGalleryModel::countTotal()
{
    if (m_counting) {
        m_countAgain = true;
        return;
    }
    // A child of the main context, so the count sees what the main context has handed to the file but the file
    // may not hold yet. The child reads through its parent: the count keeps the main context alive until its
    // answer is back on the main thread, where the last hold is let go (a session may end meanwhile).
    std::shared_ptr<Context> worker = Context::createChild(context(), QStringLiteral("gallery count"));
    if (!worker)
        return;
    std::shared_ptr<Context> parent = context().shared_from_this();
    m_counting = true;
    m_countAgain = false;
    const quint64 generation = m_countGeneration;
    const FetchRequest request = listRequest();
    QPointer<MediaGalleryModel> self(this);
    worker->perform([worker, parent, request, self, generation]() mutable {
        const qint64 counted = worker->count(request);
        // The worker and the hold on the main context end on the main thread, where they were made.
        runOnMainThread([worker = std::exchange(worker, nullptr), parent = std::exchange(parent, nullptr), self,
                         generation, counted] {
            if (!self || generation != self->m_countGeneration)
                return;
            self->m_counting = false;
            if (counted >= 0 && counted != self->m_counted) {
                self->m_counted = counted;
                emit self->totalChanged();
            }
            if (self->m_countAgain)
                self->countTotal();
        });
    });
}

FetchRequest MediaGalleryModel::listRequest() const
{
    // The store's attachment query prefetches the attachments, which a paged id list must not do.
    FetchRequest r =
        queries::messagesWithAttachmentInConversation(m_conversation ? m_conversation->objectID() : ObjectId());
    r.prefetchReferences.clear();
    return r;
}

QList<int> MediaGalleryModel::rowRoles() const
{
    return {UidRole,           Qt::DisplayRole, FileNameRole,    KindRole,    FilePathRole,
            ThumbnailPathRole, DownloadedRole,  PreviewPathRole, TypeIconRole};
}

QString MediaGalleryModel::kindOfFileName(const QString &name)
{
    static const QStringList kImages = {"png", "jpg", "jpeg", "gif", "bmp", "webp", "heic", "tif", "tiff"};
    static const QStringList kVideos = {"mov", "mp4", "m4v", "avi", "mkv", "webm", "3gp", "mpg", "mpeg"};
    static const QStringList kAudio = {"mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac", "rm", "amr"};
    const QString ext = QFileInfo(name).suffix().toLower();
    if (ext.isEmpty())
        return QStringLiteral("file");
    if (kImages.contains(ext))
        return QStringLiteral("image");
    if (kVideos.contains(ext))
        return QStringLiteral("video");
    if (kAudio.contains(ext))
        return QStringLiteral("audio");
    return QStringLiteral("file");
}

QVariant MediaGalleryModel::objectData(const ManagedObject &object, int role) const
{
    const auto &message = static_cast<const QVMessage &>(object);
    const QVAttachmentPtr attachment = message.attachment();
    const QString name = attachment ? galleryFileName(*attachment) : QString();
    switch (role) {
    case UidRole: return message.uid();
    // Shown as the file is saved: without bidi overrides or "../" parts; the stored name stays as it came.
    case Qt::DisplayRole: return Paths::safeFileName(name, QStringLiteral("Unknown"));
    case FileNameRole: return name;
    case KindRole: return kindOfFileName(name);
    case FilePathRole: return attachment ? QVAttachment::attachmentFilePath(message.uid(), name) : QString();
    case ThumbnailPathRole: {
        if (!attachment)
            return QString();
        const QString thumb = QVAttachment::thumbnailFilePath(message.uid(), name);
        return QFileInfo::exists(thumb) ? thumb : QString();
    }
    case DownloadedRole: return attachment && QFileInfo::exists(QVAttachment::attachmentFilePath(message.uid(), name));
    case PreviewPathRole: {
        if (!attachment)
            return QString();
        const QString thumb = QVAttachment::thumbnailFilePath(message.uid(), name);
        if (attachment->hasThumbnail().boolValue() && QFileInfo::exists(thumb))
            return thumb;
        return QVAttachment::attachmentFilePath(message.uid(), name);
    }
    case TypeIconRole:
        return bubbles::fileTypeImageName(attachment ? QVAttachment::attachmentFilePath(message.uid(), name) : QString());
    default: return QVariant();
    }
}

bool MediaGalleryModel::rowsShowing(ObjectId changed, QSet<ObjectId> *rows) const
{
    // A row shows its message's file alone: a change of the conversation (its last message, with every message
    // that arrives), of a contact or of another row shows in none, and re-reading every file's row for it
    // (each looked for on disk) held the main thread through a burst of messages.
    if (changed.table == Table::Attachment)
        if (const auto attachment = context().existing<QVAttachment>(changed))
            if (const auto message = attachment->inMessage())
                rows->insert(message->objectID());
    return true;
}

QVariant MediaGalleryModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return QVariant();
    const QString uid = StoreListModel::data(index, UidRole).toString();
    switch (role) {
    case DownloadedRole: return m_arrived.contains(uid) || StoreListModel::data(index, DownloadedRole).toBool();
    case ProgressRole: return m_progress.value(uid, -1.0);
    case DownloadMarkRole: return !data(index, DownloadedRole).toBool() && !m_progress.contains(uid);
    case Qt::CheckStateRole: return m_ticked.contains(uid) ? Qt::Checked : Qt::Unchecked;
    case Qt::AccessibleTextRole: return StoreListModel::data(index, Qt::DisplayRole);
    default: return StoreListModel::data(index, role);
    }
}

Qt::ItemFlags MediaGalleryModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
}

bool MediaGalleryModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != Qt::CheckStateRole || !index.isValid() || index.row() >= rowCount())
        return false;
    setTicked(uidAt(index.row()), value.toInt() == Qt::Checked);
    return true;
}

QHash<int, QByteArray> MediaGalleryModel::roleNames() const
{
    QHash<int, QByteArray> names = StoreListModel::roleNames();
    names.insert(UidRole, "uid");
    names.insert(FileNameRole, "fileName");
    names.insert(KindRole, "kind");
    names.insert(DownloadedRole, "downloaded");
    return names;
}

int MediaGalleryModel::rowOfUid(const QString &uid) const
{
    for (int row = 0; row < rowCount(); ++row)
        if (uidAt(row) == uid)
            return row;
    return -1;
}

QString MediaGalleryModel::uidAt(int row) const { return StoreListModel::data(index(row, 0), UidRole).toString(); }

void MediaGalleryModel::rowChanged(const QString &uid, const QList<int> &roles)
{
    const int row = rowOfUid(uid);
    if (row >= 0)
        emit dataChanged(index(row, 0), index(row, 0), roles);
}

void MediaGalleryModel::markDownloaded(const QString &uid)
{
    if (uid.isEmpty())
        return;
    m_progress.remove(uid);
    m_arrived.insert(uid);
    rowChanged(uid, {DownloadedRole, ProgressRole, DownloadMarkRole});
}

void MediaGalleryModel::setProgress(const QString &uid, double fraction)
{
    if (uid.isEmpty() || rowOfUid(uid) < 0)
        return;
    if (fraction < 0)
        m_progress.remove(uid);
    else
        m_progress[uid] = std::min(1.0, fraction);
    rowChanged(uid, {ProgressRole, DownloadMarkRole});
}

void MediaGalleryModel::setTicked(const QString &uid, bool on)
{
    if (uid.isEmpty() || m_ticked.contains(uid) == on)
        return;
    if (on)
        m_ticked << uid;
    else
        m_ticked.removeAll(uid);
    rowChanged(uid, {Qt::CheckStateRole});
    emit tickedChanged();
}

void MediaGalleryModel::clearTicks()
{
    const QStringList was = m_ticked;
    m_ticked.clear();
    for (const QString &uid : was)
        rowChanged(uid, {Qt::CheckStateRole});
    if (!was.isEmpty())
        emit tickedChanged();
}

// ---- Logic

MediaGallery::MediaGallery(std::shared_ptr<Context> context, QObject *parent)
    : QObject(parent), m_model(std::move(context))
{
    auto retitle = [this] {
        const QString t = title();
        if (t != m_title) {
            m_title = t;
            emit titleChanged(t);
        }
    };
    connect(&m_model, &MediaGalleryModel::tickedChanged, this, retitle);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, retitle);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, retitle);
    connect(&m_model, &QAbstractItemModel::modelReset, this, retitle);
    connect(&m_model, &MediaGalleryModel::totalChanged, this, retitle);
    // Any download that ends (the gallery's or the room's) may be the one the preparation waits for.
    connect(&m_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &, const QModelIndex &, const QList<int> &roles) {
                if (m_preparing && roles.contains(MediaGalleryModel::DownloadedRole))
                    prepare();
            });
    // A ticked file the platform will not let anyone download cannot be saved: it leaves the selection (the
    // user is told why), and the rest are saved without it.
    connect(&m_actions, &MessageActions::downloadRefused, this, [this](const QString &uid) {
        if (!m_preparing || !m_model.ticked().contains(uid))
            return;
        m_model.setTicked(uid, false);
        prepare();
    });
    m_title = title();
}

MediaGallery::~MediaGallery() = default;

void MediaGallery::setSources(Sources sources)
{
    m_sources = std::move(sources);
    m_actions.setSources(m_sources.actions);
}

void MediaGallery::setConversation(const QVConversationPtr &conversation)
{
    m_preparing = false;
    m_model.setConversation(conversation);
    const QString t = title();
    if (t != m_title) {
        m_title = t;
        emit titleChanged(t);
    }
}

QString MediaGallery::title() const
{
    const QStringList ticked = m_model.ticked();
    if (m_preparing)
        return chatText(QStringLiteral("com.corvanta.chat.gallery.preparing")).arg(m_preparedCount).arg(ticked.size());
    if (!ticked.isEmpty())
        return chatText(QStringLiteral("com.corvanta.chat.gallery.selected")).arg(ticked.size());
    return chatText(QStringLiteral("com.corvanta.chat.gallery.title")).arg(m_model.total());
}

QVMessagePtr MediaGallery::messageAt(int row) const
{
    return std::dynamic_pointer_cast<QVMessage>(m_model.objectAt(row));
}

void MediaGallery::activate(int row)
{
    const QVMessagePtr message = messageAt(row);
    if (!message)
        return;
    const QModelIndex index = m_model.index(row, 0);
    if (!index.data(MediaGalleryModel::DownloadedRole).toBool()) {
        startDownload(message);
        return;
    }
    if (m_sources.preview) {
        m_sources.preview(row);
        return;
    }
    if (index.data(MediaGalleryModel::KindRole).toString() == QLatin1String("image"))
        m_actions.showImage(message);
    else
        m_actions.openFile(message);
}

void MediaGallery::download(int row) { startDownload(messageAt(row)); }

void MediaGallery::startDownload(const QVMessagePtr &message)
{
    // Under way from the click on, not only from its first bytes: the tile's bar replaces its mark at once.
    if (m_actions.download(message))
        m_model.setProgress(message->uid(), 0);
}

void MediaGallery::open(int row) { m_actions.openFile(messageAt(row)); }

void MediaGallery::exportFile(int row) { m_actions.exportAttachment(messageAt(row)); }

void MediaGallery::downloadAll()
{
    if (m_model.ticked().isEmpty())
        return;
    m_preparing = true;
    prepare();
}

void MediaGallery::prepare()
{
    const QStringList ticked = m_model.ticked();
    if (ticked.isEmpty()) {
        // Every tick was taken away while files came: nothing to save.
        m_preparing = false;
        emit titleChanged(m_title = title());
        return;
    }
    int present = 0;
    for (const QString &uid : ticked) {
        const int row = m_model.rowOfUid(uid);
        if (row < 0)
            continue;
        if (!m_actions.refusal(uid).isEmpty()) {
            m_model.setTicked(uid, false); // refused before: not asked for, and not told again
            return prepare();
        }
        if (m_model.index(row, 0).data(MediaGalleryModel::DownloadedRole).toBool())
            ++present;
        else
            startDownload(messageAt(row)); // ignored while that file's download runs
    }
    m_preparedCount = present;
    const QString t = title();
    if (t != m_title)
        emit titleChanged(m_title = t);
    if (present < ticked.size())
        return;
    m_preparing = false;
    emit titleChanged(m_title = title());
    if (!m_sources.askFolder)
        return;
    // The sender's name is only proposed in its reduced form: the dialog would follow "../" or a "/" in it.
    const QString proposed = ticked.size() == 1
        ? Paths::safeFileName(
              m_model.index(m_model.rowOfUid(ticked.first()), 0).data(MediaGalleryModel::FileNameRole).toString(),
              QStringLiteral("Files"))
        : QStringLiteral("Files");
    QPointer<MediaGallery> self(this);
    m_sources.askFolder(proposed, [self](const QString &path) {
        if (self && !path.isEmpty())
            self->saveSelection(path);
    });
}

void MediaGallery::saveSelection(const QString &path)
{
    QList<FolderCopy> files;
    for (const QString &uid : m_model.ticked()) {
        const int row = m_model.rowOfUid(uid);
        if (row < 0)
            continue;
        const QModelIndex index = m_model.index(row, 0);
        files << FolderCopy{index.data(MediaGalleryModel::FilePathRole).toString(),
                            index.data(MediaGalleryModel::FileNameRole).toString()};
    }
    // The folder is made and the files copied off the main thread (hundreds of megabytes take seconds); the
    // outcome is told if the gallery is still open by then.
    // It shows (FileWorkProgress) until done, and a cancel takes the folder away again and tells nothing.
    runFileCopy<NewFolderCopy>(
        this, int(files.size()), [path, files](CopyProgress &progress) { return copyIntoNewFolder(path, files, &progress); },
        [this](const NewFolderCopy &copy) {
            if (copy.keptOld)
                emit folderKept(copy.folder, copy.outcome.failed);
            else if (!copy.outcome.cancelled)
                emit savedToFolder(copy.folder, copy.outcome.written, copy.outcome.failed);
        });
}

} // namespace tarnel
