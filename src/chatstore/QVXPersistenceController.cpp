#include "chatstore/QVXPersistenceController.h"

#include "chatstore/EntityQueries.h"
#include "chatstore/QVAttachment.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <mutex>

#include <sqlite3.h>

namespace tarnel::chatstore {

namespace {

const Logger kQVXPersistenceControllerLog("QVXPersistenceController");

std::mutex &hooksMutex()
{
    static std::mutex m;
    return m;
}

QVXPersistenceController::FatalErrorHandler &fatalHandler()
{
    static QVXPersistenceController::FatalErrorHandler h;
    return h;
}

QVXPersistenceController::FileMover &fileMover()
{
    static QVXPersistenceController::FileMover m;
    return m;
}

void raiseFatal(const QString &message)
{
    QVXPersistenceController::FatalErrorHandler handler;
    {
        std::lock_guard lock(hooksMutex());
        handler = fatalHandler();
    }
    if (handler) {
        handler(message);
        return;
    }
    kQVXPersistenceControllerLog.error("{}", message);
    logging::sharedLogger().flush();
    // Queued, so the stop also happens when this runs before the event loop has started (exit() alone would
    // then do nothing) and never in the middle of the caller's work.
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(EXIT_FAILURE); }, Qt::QueuedConnection);
    else
        kQVXPersistenceControllerLog.error("no application to stop");
}

// The process environment's value read as a Boolean the way the platform reads text: leading blanks, an
// optional sign and zeros are skipped; Y, y, T, t or a digit 1-9 means true.
bool environmentBool(const char *name)
{
    const QByteArray v = qgetenv(name);
    int i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n'))
        ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
        ++i;
    while (i < v.size() && v[i] == '0')
        ++i;
    if (i >= v.size())
        return false;
    const char c = v[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool defaultMove(const QString &from, const QString &to, QString *error)
{
    QFile f(from);
    if (f.rename(to))
        return true;
    *error = f.errorString();
    return false;
}

bool moveFile(const QString &from, const QString &to, QString *error)
{
    QVXPersistenceController::FileMover mover;
    {
        std::lock_guard lock(hooksMutex());
        mover = fileMover();
    }
    return mover ? mover(from, to, error) : defaultMove(from, to, error);
}

// Folds an older store's write-ahead log into its main file, so the one file carries all its data.
void checkpoint(const QString &path)
{
    if (!QFile::exists(path + QStringLiteral("-wal")))
        return;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db); // closing the last connection also removes an emptied log
}

// Moves an older store with whatever companion files are left; all or nothing.
bool moveStore(const QString &from, const QString &to, QString *error)
{
    checkpoint(from);
    if (!moveFile(from, to, error))
        return false;
    for (const char *suffix : {"-wal", "-journal"}) {
        const QString companion = from + QLatin1String(suffix);
        if (!QFile::exists(companion))
            continue;
        if (!moveFile(companion, to + QLatin1String(suffix), error)) {
            QString ignored;
            moveFile(to, from, &ignored);
            return false;
        }
    }
    QFile::remove(from + QStringLiteral("-shm")); // rebuilt from the log when the store opens
    return true;
}

} // namespace

QString QVXPersistenceController::storeFileName(const QString &identifier)
{
    if (identifier.isEmpty())
        return QStringLiteral("%");
    const QByteArray utf8 = identifier.toUtf8();
    // A name that would end like a journal of another store ("x-wal") gets its dash escaped.
    qsizetype escapeDashAt = -1;
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        if (utf8.endsWith(suffix))
            escapeDashAt = utf8.size() - qsizetype(qstrlen(suffix));
    QString out;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
            || c == '-' || c == '@' || c == '+' || (c == '.' && i > 0);
        if (plain && i != escapeDashAt)
            out += QLatin1Char(c);
        else
            out += QStringLiteral("%%1").arg(uchar(c), 2, 16, QLatin1Char('0')).toUpper();
    }
    if (out.size() > 200) {
        const QByteArray hash = QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex().left(32);
        out = out.left(100) + QLatin1Char('~') + QString::fromLatin1(hash);
    }
    return out;
}

void QVXPersistenceController::setFatalErrorHandler(FatalErrorHandler handler)
{
    std::lock_guard lock(hooksMutex());
    fatalHandler() = std::move(handler);
}

void QVXPersistenceController::setFileMoverForTesting(FileMover mover)
{
    std::lock_guard lock(hooksMutex());
    fileMover() = std::move(mover);
}

QVXPersistenceController::QVXPersistenceController(const QString &identifier) : m_identifier(identifier)
{
    initializeCoreDataWithIdentifier(identifier);
    auto &center = NotificationCenter::defaultCenter();
    for (const QString &name : {kAttachmentDownloadDidSuccessNotification, kAttachmentThumbnailDidFetchNotification})
        m_observers.push_back(center.addObserver(
            name, nullptr, [this](const Notification &n) { fileArrived(n.object, n.userInfo); }));
}

void QVXPersistenceController::fileArrived(const QVariant &object, const QVariantMap &userInfo)
{
    Context *main = mainContext();
    if (!main)
        return;
    // Posted with the message's uid, the attachment, or both (the chat engine's fetches name only the uid).
    std::vector<ObjectId> changed;
    if (const QVAttachmentPtr attachment = object.value<QVAttachmentPtr>()) {
        if (attachment->managedObjectContext() == main)
            changed.push_back(attachment->objectID());
    }
    const QString uid = AttachmentDownloadInfo::fromUserInfo(userInfo).messageUid;
    if (!uid.isEmpty()) {
        QString error;
        for (const ObjectId &id : main->fetchObjectIds(queries::messagesWithUid(uid), &error))
            changed.push_back(id);
    }
    for (const ObjectId &id : changed)
        main->announceChanged(id);
}

QVXPersistenceController::~QVXPersistenceController()
{
    kQVXPersistenceControllerLog.debug("~QVXPersistenceController");
    for (const NotificationCenter::Token token : m_observers)
        NotificationCenter::defaultCenter().removeObserver(token);
    // The child first: it refers to the main context. A block running on the child's queue holds the child, which
    // would then end after the main context, on its own thread, and close the store there once this has returned
    // (at quit: while the program's static objects are being destroyed). Once its queue has come to rest, ours is
    // the last hold.
    if (m_privateBackgroundContext)
        m_privateBackgroundContext->performAndWait([] {});
    m_privateBackgroundContext.reset();
    m_container.reset();
}

QString QVXPersistenceController::qvx_storeURL()
{
    const QString documents = Paths::documentsDir();
    const QString applicationSupport = Paths::dataDir();
    const QString olderInDocuments = QDir(documents).filePath(QLatin1String(kOlderStoreFileName));
    const bool isTest = environmentBool("IS_TEST");
    const QString base = isTest ? documents : applicationSupport;
    const QString olderInBase = QDir(base).filePath(QLatin1String(kOlderStoreFileName));
    const QString storePath = QDir(base).filePath(storeFileName(m_identifier));

    QString chosen = storePath;
    if (QFileInfo::exists(storePath) || isTest) {
        chosen = storePath;
    } else if (QFileInfo::exists(olderInDocuments)) {
        kQVXPersistenceControllerLog.info("DATABASE MIGRATION: DOCUMENT TO CONTAINER WITH IDENTIFIER");
        QString error;
        if (!moveStore(olderInDocuments, storePath, &error)) {
            kQVXPersistenceControllerLog.error(
                "Migrate database in Document directory to Container directory with identifier failed. \n {}", error);
            chosen = olderInDocuments;
        }
    } else if (QFileInfo::exists(olderInBase)) {
        kQVXPersistenceControllerLog.info("DATABASE MIGRATION: CONTAINER TO CONTAINER WITH IDENTIFIER");
        QString error;
        if (!moveStore(olderInBase, storePath, &error)) {
            kQVXPersistenceControllerLog.error(
                "Migrate database in Container directory to Container directory with identifier failed. \n {}", error);
            chosen = olderInBase;
        }
    }
    kQVXPersistenceControllerLog.info("Final storeURL: {}", QUrl::fromLocalFile(chosen).toString());
    return chosen;
}

void QVXPersistenceController::initializeCoreDataWithIdentifier(const QString &identifier)
{
    Q_UNUSED(identifier)
    m_storePath = qvx_storeURL();
    // Chat content is the user's alone: the store's folder, and the attachment files of earlier versions.
    Paths::makePrivateFolder(QFileInfo(m_storePath).path());
    QVAttachment::makeMediaPrivate();
    QString error;
    SqliteStore::OpenFailure failure = SqliteStore::OpenFailure::None;
    m_container = PersistentContainer::open(QLatin1String(kModelName), m_storePath, &error, &failure);
    if (m_container) {
        m_loaded = true;
        return;
    }
    kQVXPersistenceControllerLog.error("{}", error);
    // Keep every caller working on an empty store until the program has stopped: a temporary one in the
    // program's cache folder, never anywhere else. When not even that can be made there is no store, and
    // the callers find no context.
    m_fallbackDir = std::make_unique<QTemporaryDir>(QDir(Paths::cacheDir()).filePath(QStringLiteral("chat-XXXXXX")));
    if (m_fallbackDir->isValid() && QDir::isAbsolutePath(m_fallbackDir->path())) {
        QString fallbackError;
        m_container = PersistentContainer::open(QLatin1String(kModelName),
                                                QDir(m_fallbackDir->path()).filePath(QStringLiteral("unavailable")),
                                                &fallbackError);
        if (!m_container)
            kQVXPersistenceControllerLog.error("no temporary chat store either: {}", fallbackError);
    } else {
        kQVXPersistenceControllerLog.error("no temporary chat store either: {}", m_fallbackDir->errorString());
    }
    raiseFatal(QStringLiteral("Unresolved error %1").arg(error));
}

Context *QVXPersistenceController::mainContext() const { return m_container ? m_container->viewContext() : nullptr; }

Context *QVXPersistenceController::backgroundContext()
{
    if (m_privateBackgroundContext)
        return m_privateBackgroundContext.get();
    Context *main = mainContext();
    if (!main)
        return nullptr;
    m_privateBackgroundContext = Context::createChild(*main, QLatin1String(kModelName) + QStringLiteral(".child"));
    return m_privateBackgroundContext.get();
}

void QVXPersistenceController::save()
{
    kQVXPersistenceControllerLog.debug("save");
    Context *main = mainContext();
    if (!main || !main->hasChanges())
        return;
    QString error;
    const std::weak_ptr<bool> alive = m_alive;
    const Context::BehindSave outcome = main->saveNowOrBehind(
        [this, alive](bool written, double) {
            if (alive.expired())
                return;
            if (written) {
                m_retryMs = 0;
                return;
            }
            // The changes are still unsaved; nobody else may save them soon, so this does.
            m_retryMs = m_retryMs == 0 ? kFirstRetryMs : std::min(2 * m_retryMs, kLastRetryMs);
            kQVXPersistenceControllerLog.error("the main context's changes were not written; saving again in {} ms",
                                               m_retryMs);
            if (std::exchange(m_retryQueued, true))
                return;
            QTimer::singleShot(m_retryMs, QCoreApplication::instance(), [this, alive] {
                if (alive.expired())
                    return;
                m_retryQueued = false;
                save();
            });
        },
        &error);
    if (outcome == Context::BehindSave::Failed)
        kQVXPersistenceControllerLog.error("Error saving context: {}\n{}", error, m_storePath);
}

void QVXPersistenceController::contextDidSave(const Notification &notification)
{
    Context *main = mainContext();
    if (!main || notification.object == main->notificationObject())
        return;
    ContextChangesInfo saved = ContextChangesInfo::fromUserInfo(notification.userInfo);
    StoreChanges changes;
    changes.inserted = std::move(saved.inserted);
    changes.updated = std::move(saved.updated);
    changes.deleted = std::move(saved.deleted);
    main->performAndWait([&] { main->mergeChanges(changes); });
}

} // namespace tarnel::chatstore
