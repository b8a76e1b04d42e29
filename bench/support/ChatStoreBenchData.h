#pragma once

// Shared set-up of the chat store benchmarks: a store file on disk below the benchmark's private home,
// filled through bare SQLite with the layer's own schema, and the bare loops' helpers.
#include "chatstore/Context.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/Schema.h"
#include "chatstore/StoreTypes.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace benchdata {

using namespace tarnel::chatstore;

inline QString homeDir() { return qEnvironmentVariable("TARNEL_HOME"); }

inline void check(int rc, sqlite3 *db, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::abort();
    }
}

inline void exec(sqlite3 *db, const QString &sql)
{
    check(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), db, "exec");
}

inline void removeStore(const QString &path)
{
    for (const char *s : {"", "-wal", "-shm"})
        QFile::remove(path + QLatin1String(s));
}

// An empty store file with the layer's schema, as the layer would create it.
inline sqlite3 *createBareStore(const QString &path)
{
    removeStore(path);
    sqlite3 *db = nullptr;
    check(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db,
          "open");
    exec(db,
         QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY; "
                        "PRAGMA cache_size=-8192"));
    exec(db, QStringLiteral("BEGIN"));
    for (const QString &sql : schema::createStatements())
        exec(db, sql);
    exec(db,
         QStringLiteral("PRAGMA application_id=%1; PRAGMA user_version=%2")
             .arg(schema::kApplicationId)
             .arg(schema::kVersion));
    exec(db, QStringLiteral("COMMIT"));
    return db;
}

inline QString uidFor(qint64 n)
{
    return QStringLiteral("3f2b9c1e-77aa-4d1e-9f00-5b1c2d3e4f50-kqzmwxyt-%1").arg(1700000000000 + n);
}
inline QString textFor(qint64 n) { return QStringLiteral("Message number %1 with a little text in it").arg(n); }
constexpr qint64 kBaseTime = 1700000000000;

// The insert statement of a message row with the columns the chat sets for a received message.
inline const char *kInsertMessageSql =
    "INSERT INTO \"QVMessage\" (\"id\", \"entity\", \"uid\", \"text\", \"time\", \"isIncoming\", \"isRead\", "
    "\"isDelivered\", \"state\", \"isForwarded\", \"isBroadcastMessage\", \"inConversation\", \"senderContact\") "
    "VALUES (?, 8, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?)";

inline void bindText(sqlite3_stmt *st, int i, const QString &s)
{
    sqlite3_bind_text16(st, i, s.utf16(), int(s.size() * 2), SQLITE_TRANSIENT);
}

// What a message store holds: one local contact (row 1, "1001"), `conversations` remote contacts (rows 2..,
// "2001"...) with one conversation each (rows 1..), and `messages` messages (rows 1.., odd ones incoming, all
// sent, newer with each row) spread over the conversations by conversationOf; each conversation's last
// message is set.
struct MessageStoreSpec {
    int conversations = 0;
    qint64 messages = 0;
    int messageInitCount = 0;
    std::function<int(qint64)> conversationOf;
    std::function<bool(qint64)> isReadOf;
    std::function<QString(qint64)> textOf = textFor;
};

inline void writeMessageStore(const QString &path, const MessageStoreSpec &spec)
{
    sqlite3 *db = createBareStore(path);
    exec(db, QStringLiteral("BEGIN"));
    exec(db,
         QStringLiteral("INSERT INTO \"QVContact\" (\"id\", \"entity\", \"userId\", \"targetUserIdToSendMsg\", "
                        "\"deletedByUser\") VALUES (1, 1, '1001', '1001', 0)"));
    sqlite3_stmt *contact = nullptr, *conv = nullptr, *msg = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO \"QVContact\" (\"id\", \"entity\", \"userId\", \"targetUserIdToSendMsg\", "
                       "\"nickname\", \"deletedByUser\") VALUES (?, 1, ?, ?, ?, 0)",
                       -1, &contact, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO \"QVConversation\" (\"id\", \"entity\", \"overview\", \"deletedByUser\", "
                       "\"messageInitCount\", \"localContact\", \"remoteContact\") VALUES (?, 3, 1, 0, ?, 1, ?)",
                       -1, &conv, nullptr);
    sqlite3_prepare_v2(db, kInsertMessageSql, -1, &msg, nullptr);
    for (int c = 1; c <= spec.conversations; ++c) {
        const QString uid = QString::number(2000 + c);
        sqlite3_bind_int64(contact, 1, c + 1);
        bindText(contact, 2, uid);
        bindText(contact, 3, uid);
        bindText(contact, 4, QStringLiteral("User %1").arg(c));
        check(sqlite3_step(contact), db, "contact");
        sqlite3_reset(contact);
        sqlite3_bind_int64(conv, 1, c);
        sqlite3_bind_int64(conv, 2, spec.messageInitCount);
        sqlite3_bind_int64(conv, 3, c + 1);
        check(sqlite3_step(conv), db, "conversation");
        sqlite3_reset(conv);
    }
    std::vector<qint64> last(size_t(spec.conversations) + 1, 0);
    for (qint64 n = 1; n <= spec.messages; ++n) {
        const int c = spec.conversationOf(n);
        const bool incoming = n % 2;
        sqlite3_bind_int64(msg, 1, n);
        bindText(msg, 2, uidFor(n));
        bindText(msg, 3, spec.textOf(n));
        sqlite3_bind_int64(msg, 4, kBaseTime + n * 1000);
        sqlite3_bind_int64(msg, 5, incoming);
        sqlite3_bind_int64(msg, 6, spec.isReadOf(n));
        sqlite3_bind_int64(msg, 7, 1);
        sqlite3_bind_int64(msg, 8, 1);
        sqlite3_bind_int64(msg, 9, c);
        sqlite3_bind_int64(msg, 10, incoming ? c + 1 : 1);
        check(sqlite3_step(msg), db, "message");
        sqlite3_reset(msg);
        last[size_t(c)] = n;
    }
    for (int c = 1; c <= spec.conversations; ++c)
        exec(db,
             QStringLiteral("UPDATE \"QVConversation\" SET \"lastMessage\" = %1 WHERE \"id\" = %2")
                 .arg(last[size_t(c)])
                 .arg(c));
    sqlite3_finalize(contact);
    sqlite3_finalize(conv);
    sqlite3_finalize(msg);
    exec(db, QStringLiteral("COMMIT"));
    exec(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    sqlite3_close_v2(db);
}

// The read store: conversation 1 holds 20,000 messages, the other 99 share 180,000; one in ten is unread.
struct ReadStore {
    static constexpr int kConversations = 100;
    static constexpr int kMessages = 200000;
    static constexpr int kBigConversation = 20000;
    QString path;
};

inline const ReadStore &readStore()
{
    static ReadStore store = [] {
        ReadStore s;
        s.path = QDir(homeDir()).filePath(QStringLiteral("read-store.sqlite"));
        MessageStoreSpec spec;
        spec.conversations = ReadStore::kConversations;
        spec.messages = ReadStore::kMessages;
        spec.conversationOf = [](qint64 n) {
            return n <= ReadStore::kBigConversation
                ? 1
                : 2 + int((n - ReadStore::kBigConversation) % (ReadStore::kConversations - 1));
        };
        spec.isReadOf = [](qint64 n) { return n % 10 != 0; };
        writeMessageStore(s.path, spec);
        return s;
    }();
    return store;
}

// One received message through the store layer, as the layer's insert benchmarks and the parser's store-only
// figure write it.
inline void insertMessage(Context &c, qint64 n, QVConversation *conv, QVContact *sender)
{
    auto m = c.insert<QVMessage>();
    m->setUid(uidFor(n));
    m->setText(textFor(n));
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(kBaseTime + n * 1000, QTimeZone::utc());
    m->setTime(time);
    m->setIsIncoming(true);
    m->setIsRead(n % 10 != 0);
    m->setIsDelivered(true);
    m->setState(1);
    m->setIsForwarded(false);
    m->setIsBroadcastMessage(false);
    m->setSenderContact(sender);
    m->setInConversation(conv);
    auto last = conv->lastMessage();
    if (!last || last->time() < time)
        conv->setLastMessage(m.get());
}

// Messages 1 … count inserted in the child context in batches, each batch saved into the main context and the
// main context saved after it: the parser's way of storing history, without the parsing. Message n goes to
// conversation n % conversationIds.size(), from the matching remote contact.
inline void insertInChildBatches(Context &main, Context &child, const std::vector<ObjectId> &conversationIds,
                                 const std::vector<ObjectId> &remoteIds, qint64 count, qint64 batch)
{
    for (qint64 first = 1; first <= count; first += batch) {
        const qint64 end = std::min<qint64>(first + batch, count + 1);
        child.performAndWait([&] {
            for (qint64 n = first; n < end; ++n) {
                const size_t k = size_t(n) % conversationIds.size();
                auto conv = child.existing<QVConversation>(conversationIds[k]);
                auto sender = child.existing<QVContact>(remoteIds[k]);
                insertMessage(child, n, conv.get(), sender.get());
            }
            child.save();
            child.reset();
        });
        main.save();
    }
}

} // namespace benchdata
