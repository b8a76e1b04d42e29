/*
 * StoreTest opens a chat store file in the test's home as a container and hands out its view
 * context for the entity helpers. reopen() closes the container and opens the same file again, so
 * a test can check what survived a save. The contact, conversation and message helpers insert into
 * any given context without saving. rowsOnDisk reads the file on a connection of its own.
 */
#include "StoreFixture.h"

#include "foundation/Log.h"
#include "support/TestKit.h"

#include <QDir>
#include <QTimeZone>

#include <sqlite3.h>

namespace tarnel::test {

using namespace chatstore;

void StoreTest::SetUp()
{
    m_path = QDir(home()).filePath(QStringLiteral("store.sqlite"));
    QString error;
    // The opening error text is attached to the assertion, so a failure shows why the store did
    // not open.
    m_container = PersistentContainer::open(QStringLiteral("test"), m_path, &error);
    ASSERT_TRUE(m_container) << error.toStdString();
}

void StoreTest::TearDown()
{
    m_container.reset();
    drainEvents();
}

void StoreTest::reopen()
{
    // The old container is released and pending events drained before the same path is opened
    // again.
    m_container.reset();
    drainEvents();
    QString error;
    m_container = PersistentContainer::open(QStringLiteral("test"), m_path, &error);
    ASSERT_TRUE(m_container) << error.toStdString();
}

qint64 StoreTest::rowsOnDisk(const QString &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(m_path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    // When preparing or stepping fails, -1 is returned and no test failure is recorded.
    qint64 n = -1;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return n;
}

QVContactPtr StoreTest::contact(Context &c, const QString &userId, const QString &server)
{
    auto o = c.insert<QVContact>();
    o->setUserId(userId);
    o->setTargetUserIdToSendMsg(userId);
    if (!server.isNull())
        o->setInServerName(server);
    return o;
}

QVConversationPtr StoreTest::conversation(Context &c, const QVContactPtr &local, const QVContactPtr &remote)
{
    auto o = c.insert<QVConversation>();
    o->setLocalContact(local.get());
    o->setRemoteContact(remote.get());
    return o;
}

QVMessagePtr StoreTest::message(Context &c, const QVConversationPtr &conv, const QString &uid, qint64 msecs, bool read)
{
    auto m = c.insert<QVMessage>();
    m->setUid(uid);
    m->setText(QStringLiteral("text of ") + uid);
    // The time is taken as raw epoch milliseconds in UTC.
    m->setTime(QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc()));
    m->setIsRead(read);
    m->setIsIncoming(true);
    m->setState(0);
    m->setInConversation(conv.get());
    auto last = conv->lastMessage();
    // The message becomes the last one only when strictly newer. A message with the same
    // milliseconds keeps the earlier one as last.
    if (!last || last->time().toMSecsSinceEpoch() < msecs)
        conv->setLastMessage(m.get());
    return m;
}

} // namespace tarnel::test
