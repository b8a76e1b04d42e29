#pragma once

#include "chatstore/Context.h"
#include "chatstore/PersistentContainer.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QTemporaryDir;

namespace tarnel {
struct Notification;
}

namespace tarnel::chatstore {

// The chat store of one server: decides where its file lives (moving the store of an older version into
// place on first use), opens it, and provides the main context (main thread) and one private child context
// for batch work. Made by the chat database manager with the server's name, on the main thread.
class QVXPersistenceController
{
public:
    // initWithIdentifier:
    explicit QVXPersistenceController(const QString &identifier);
    ~QVXPersistenceController();
    QVXPersistenceController(const QVXPersistenceController &) = delete;
    QVXPersistenceController &operator=(const QVXPersistenceController &) = delete;

    QString identifier() const { return m_identifier; }
    QUrl storeURL() const { return QUrl::fromLocalFile(m_storePath); }
    QString storePath() const { return m_storePath; }

    // The main context: the whole interface and the live chat work in it, on the main thread. Null only
    // when no store at all could be opened (the program is then stopping).
    Context *mainContext() const;
    // The private child context of the main context, made on first use (on the main thread).
    Context *backgroundContext();
    // Saves the main context when it has changes: at once, or behind the writes the store's writer thread has in
    // hand (a catch-up's or a burst's batches), never waiting for them on the main thread. A failed write is
    // logged, its changes stay unsaved, and the save is made again kFirstRetryMs later (then at twice the wait,
    // up to kLastRetryMs) until one succeeds.
    void save();
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLastRetryMs = 30000;

    std::shared_ptr<PersistentContainer> persistentContainer() const { return m_container; }
    std::shared_ptr<Context> privateBackgroundContext() const { return m_privateBackgroundContext; }

    // Merges the changes of another context's save notification into the main context.
    void contextDidSave(const Notification &notification);

    // False when the store could not be opened; the main context then works on an empty temporary store
    // until the program stops (or is null when not even that could be made).
    bool isLoaded() const { return m_loaded; }

    // How an unrecoverable store error ends the program. The default logs the message and stops the
    // application's event loop with a failure code (at its next turn, also when it has not started yet);
    // tests install their own.
    using FatalErrorHandler = std::function<void(const QString &message)>;
    static void setFatalErrorHandler(FatalErrorHandler handler);
    // Replaces the file move used for older stores (tests make it fail).
    using FileMover = std::function<bool(const QString &from, const QString &to, QString *error)>;
    static void setFileMoverForTesting(FileMover mover);

    // The store's file name for a server name: the name itself when it is a plain file name, otherwise
    // escaped so that it can never leave the folder, name another store's journal or be empty.
    static QString storeFileName(const QString &identifier);
    // The older store's file name, looked for in the documents folder and then in the base folder.
    static constexpr const char *kOlderStoreFileName = "zelvo-chat.sqlite";
    static constexpr const char *kModelName = "ZelvoChat";

private:
    void initializeCoreDataWithIdentifier(const QString &identifier);
    // A file of a message arrived on disk (its download or thumbnail): the main context's observers hear
    // that the message and its attachment changed, so every list showing them reads them again.
    void fileArrived(const QVariant &object, const QVariantMap &userInfo);
    QString qvx_storeURL();

    QString m_identifier;
    QString m_storePath;
    bool m_loaded = false;
    std::shared_ptr<PersistentContainer> m_container;
    std::shared_ptr<Context> m_privateBackgroundContext;
    std::unique_ptr<QTemporaryDir> m_fallbackDir;
    std::vector<quint64> m_observers;
    // Gone with the controller: a save's answer or a retry that comes later finds it expired.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    int m_retryMs = 0; // the wait before the next retry; 0 while the last save went well
    bool m_retryQueued = false;
};

} // namespace tarnel::chatstore
