/*
 * The ManagerTest fixture runs a full chat database manager for user 1001 over a real store file
 * and fills that store through the manager's main context. The entity helpers are contact,
 * conversation, group, message and attach. They insert without saving, and the test calls save()
 * when it wants rows on disk. rowsOnDisk reads the file on its own read-only connection, so it
 * sees only what has been saved. NotificationRecorder subscribes to one notification name for its
 * own lifetime and keeps every post together with the thread that delivered it.
 */
#include "ManagerFixture.h"

#include "foundation/Paths.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <sqlite3.h>

namespace tarnel::test {

using namespace chatstore;

void ManagerTest::SetUp()
{
    // The manager creates its local contact, and the assertion stops the test if that contact is
    // missing.
    m_manager = std::make_unique<QVChatDatabaseManager>(QLatin1String(kServer), QStringLiteral("1001"));
    m_local = m_manager->localContact();
    ASSERT_TRUE(m_local);
}

void ManagerTest::TearDown()
{
    // The contact pointer is released before the manager that owns its context. drainEvents() runs
    // only after both are gone.
    m_local.reset();
    m_manager.reset();
    drainEvents();
}

void ManagerTest::recreate(const QString &userId)
{
    // The old manager is torn down fully before the new one opens the same store file, so two
    // managers never hold it at once.
    m_local.reset();
    m_manager.reset();
    drainEvents();
    m_manager = std::make_unique<QVChatDatabaseManager>(QLatin1String(kServer), userId);
    m_local = m_manager->localContact();
}

QVContactPtr ManagerTest::contact(const QString &userId, const QString &server)
{
    auto c = main().insert<QVContact>();
    c->setUserId(userId);
    // The target user for sending is the same as the user id. A null server leaves the server name
    // unset.
    c->setTargetUserIdToSendMsg(userId);
    if (!server.isNull())
        c->setInServerName(server);
    return c;
}

QVConversationPtr ManagerTest::conversation(const QVContactPtr &remote, const QVContactPtr &owner)
{
    auto c = main().insert<QVConversation>();
    // With no owner given, the conversation belongs to the fixture's local contact.
    c->setLocalContact((owner ? owner : m_local).get());
    c->setRemoteContact(remote.get());
    return c;
}

QVGroupConversationPtr ManagerTest::group(const QString &groupId, const QString &server, const QVContactPtr &owner,
                                          bool member)
{
    // The owner defaults to the local contact. With member set, that contact is also added as a
    // participant.
    const QVContactPtr &me = owner ? owner : m_local;
    auto g = main().insert<QVGroupConversation>();
    g->setLocalContact(me.get());
    g->setGroupId(groupId);
    if (!server.isNull())
        g->setInServerName(server);
    if (member)
        g->addParticipant(me.get());
    return g;
}

QDateTime ManagerTest::at(qint64 seconds)
{
    // The result is a fixed epoch moment plus the given seconds, in UTC. For example, at(5) is
    // 5000 ms after that moment.
    return QDateTime::fromMSecsSinceEpoch(1700000000000 + seconds * 1000, QTimeZone::utc());
}

QVMessagePtr ManagerTest::message(const QVConversationPtr &conversation, const QString &uid, qint64 seconds,
                                  bool incoming, int state, bool read, const QString &text)
{
    auto m = main().insert<QVMessage>();
    m->setUid(uid);
    // A null text becomes "text of <uid>", so each message has a distinct body.
    m->setText(text.isNull() ? QStringLiteral("text of ") + uid : text);
    m->setTime(at(seconds));
    m->setIsIncoming(incoming);
    m->setState(state);
    m->setIsRead(read);
    m->setInConversation(conversation.get());
    auto last = conversation->lastMessage();
    // The message replaces the last message only when it is strictly newer. A message at the same
    // time as the current last one leaves it in place.
    if (!last || last->time() < m->time())
        conversation->setLastMessage(m.get());
    return m;
}

QVAttachmentPtr ManagerTest::attach(const QVMessagePtr &message, const QString &fileName, const QByteArray &bytes,
                                    bool writeFiles)
{
    auto a = main().insert<QVAttachment>();
    a->setFileName(fileName);
    // The file size is the byte count. The same bytes are then written to both the file path and
    // the thumbnail path.
    a->setFileSize(qint64(bytes.size()));
    message->setAttachment(a.get());
    if (writeFiles) {
        for (const QString &path : {a->localFileURL(), a->thumbnailFileURL()}) {
            QFile f(path);
            // EXPECT rather than ASSERT lets the loop try the second path even if the first one
            // fails to open.
            EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
            f.write(bytes);
        }
    }
    return a;
}

QString ManagerTest::storePath() const { return m_manager->persistenceController()->storePath(); }

qint64 ManagerTest::rowsOnDisk(const QString &sql)
{
    sqlite3 *db = nullptr;
    // The file is read on a separate read-only connection, so only saved rows count.
    sqlite3_open_v2(storePath().toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    qint64 n = -1;
    // The result is the first column of the first row. If preparing or stepping fails, it stays -1
    // and the SQLite error is recorded as a test failure.
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    else
        ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql.toStdString();
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return n;
}

NotificationRecorder::NotificationRecorder(const char *name)
{
    // The observer is keyed by m_context's address. Its lambda captures this, so the destructor
    // must remove it before the vectors go away.
    NotificationCenter::defaultCenter().addObserver(QLatin1String(name), &m_context, [this](const Notification &n) {
        posts.push_back(n);
        // The delivering thread's id is stored next to each post, so a test can check which thread
        // notifications arrive on.
        threads.push_back(std::this_thread::get_id());
    });
}

NotificationRecorder::~NotificationRecorder() { NotificationCenter::defaultCenter().removeObserver(&m_context); }

} // namespace tarnel::test
