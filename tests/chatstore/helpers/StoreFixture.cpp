#include "StoreFixture.h"

#include "foundation/Log.h"
#include "support/TestKit.h"

#include <QDir>
#include <QTimeZone>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <sqlite3.h>

namespace tarnel::test {

using namespace chatstore;

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    QStringList lines;
    mutable std::mutex read;
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        std::lock_guard lock(read);
        lines << QString::fromUtf8(msg.payload.data(), qsizetype(msg.payload.size()));
    }
    void flush_() override {}
};

LogCapture::LogCapture() : m_sink(std::make_shared<Sink>())
{
    logging::addSink(m_sink);
    logging::setLevel(spdlog::level::debug);
}

LogCapture::~LogCapture()
{
    auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logging::logger()->sinks().front());
    if (dist)
        dist->remove_sink(m_sink);
    logging::setLevel(spdlog::level::warn);
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_sink->read);
    return m_sink->lines;
}

bool LogCapture::contains(const QString &text) const
{
    for (const QString &l : lines())
        if (l.contains(text))
            return true;
    return false;
}

void StoreTest::SetUp()
{
    m_path = QDir(home()).filePath(QStringLiteral("store.sqlite"));
    QString error;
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
    qint64 n = -1;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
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
    m->setTime(QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc()));
    m->setIsRead(read);
    m->setIsIncoming(true);
    m->setState(0);
    m->setInConversation(conv.get());
    auto last = conv->lastMessage();
    if (!last || last->time().toMSecsSinceEpoch() < msecs)
        conv->setLastMessage(m.get());
    return m;
}

} // namespace tarnel::test
