// The values a chat store file holds are read back as they are: a file damaged or edited by hand may hold
// any value of any type in any column (a date of NaN or 1e300, text where a number belongs, an unknown
// entity code). Reading every object and every attribute of such a file, and the texts made from them,
// never crashes and never does anything undefined (the fuzzing build checks with UBSan).
//
// Input: records of [table][column][kind][payload], each setting that column of every row of the table.
//
// One store stays open for the whole run, so an input costs a few statements rather than opening a store:
// each input puts the pattern's rows back (from the pattern file, attached), writes its values over them on a
// connection of its own, and reads everything through a fresh context (one that has seen nothing before).
#include "fuzz/ChatStoreFuzz.h"

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/Schema.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

using namespace tarnel::chatstore;

namespace {

// A store with one object of every entity, linked the usual way, kept as the pattern each input starts from.
QString pristineStore()
{
    static const QString path = [] {
        ChatStoreFuzz &s = chatStore();
        Context *c = s.main;
        auto remote = c->insert<QVContact>();
        remote->setUserId(QStringLiteral("bob"));
        remote->setInServerName(QStringLiteral("site-b"));
        auto conversation = c->insert<QVConversation>();
        auto group = c->insert<QVGroupConversation>();
        group->setGroupId(QStringLiteral("g1"));
        group->setParticipants({s.local, remote});
        auto message = c->insert<QVMessage>();
        message->setUid(QStringLiteral("m1"));
        message->setTime(QDateTime::fromMSecsSinceEpoch(1700000000000));
        message->setText(QStringLiteral("hello"));
        auto attachment =
            QVAttachment::attachmentWithFileName(QStringLiteral("a.jpg"), QStringLiteral("image/jpeg"), 1, c);
        attachment->setInMessage(message.get());
        for (int e = 1; e <= int(Entity::BlockAllItem); ++e)
            c->insertObject(Entity(e));
        storeFuzzCheck(c->save(), "cannot save the pattern store");
        // A copy through SQLite's backup, so the pattern is one complete file.
        const QString copy = QDir(s.home.path()).filePath(QStringLiteral("pattern.sqlite"));
        sqlite3 *from = nullptr, *to = nullptr;
        sqlite3_open_v2(s.controller->storePath().toUtf8().constData(), &from, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open(copy.toUtf8().constData(), &to);
        sqlite3_backup *b = sqlite3_backup_init(to, "main", from, "main");
        storeFuzzCheck(b && sqlite3_backup_step(b, -1) == SQLITE_DONE, "cannot copy the pattern store");
        sqlite3_backup_finish(b);
        sqlite3_close(to);
        sqlite3_close(from);
        return copy;
    }();
    return path;
}

struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    bool has(size_t n) const { return size_t(end - p) >= n; }
    uint8_t byte() { return has(1) ? *p++ : 0; }
    QByteArray bytes(size_t n)
    {
        n = std::min(n, size_t(end - p));
        QByteArray out(reinterpret_cast<const char *>(p), qsizetype(n));
        p += n;
        return out;
    }
};

void bindValue(sqlite3_stmt *st, Reader &in)
{
    switch (in.byte() % 6) {
    case 0: sqlite3_bind_null(st, 1); break;
    case 1: {
        qint64 v = 0;
        const QByteArray b = in.bytes(8);
        std::memcpy(&v, b.constData(), size_t(b.size()));
        sqlite3_bind_int64(st, 1, v);
        break;
    }
    case 2: {
        double v = 0;
        const QByteArray b = in.bytes(8);
        std::memcpy(&v, b.constData(), size_t(b.size()));
        sqlite3_bind_double(st, 1, v);
        break;
    }
    case 3: {
        const QByteArray b = in.bytes(in.byte());
        sqlite3_bind_text(st, 1, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        break;
    }
    case 4: {
        const QByteArray b = in.bytes(in.byte());
        sqlite3_bind_blob(st, 1, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        static const double edges[] = {std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       1e300,
                                       -1e300,
                                       9.3e18,
                                       -9.3e18,
                                       9223372036854775807.0,
                                       1.7976931348623157e308,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       4.9e-324,
                                       -0.0,
                                       1e15};
        sqlite3_bind_double(st, 1, edges[in.byte() % (sizeof edges / sizeof *edges)]);
        break;
    }
    }
}

void readEverything(Context &c)
{
    for (int e = 1; e <= int(Entity::BlockAllItem); ++e) {
        FetchRequest request{Entity(e)};
        request.includesSubentities = false;
        for (const auto &o : c.fetch(request)) {
            for (const ColumnDef &column : tarnel::chatstore::schema::table(o->table()).columns) {
                const QVariant v = o->valueForKey(QString::fromLatin1(column.name));
                if (v.typeId() == QMetaType::QDateTime) {
                    const QDateTime d = v.toDateTime();
                    (void)d.toMSecsSinceEpoch(), (void)d.toString(Qt::ISODateWithMs), (void)d.date().year();
                    (void)d.toLocalTime().toString(), (void)d.secsTo(QDateTime::currentDateTimeUtc());
                }
                (void)v.toString();
            }
            if (auto m = std::dynamic_pointer_cast<QVMessage>(o)) {
                (void)m->sectionIdentifier(), (void)m->sender(), (void)m->fileName(), (void)m->date();
            } else if (auto g = std::dynamic_pointer_cast<QVGroupConversation>(o)) {
                (void)g->displayGroupName(), (void)g->mainText(), (void)g->detailText(), (void)g->lastMessageTime();
            } else if (auto conv = std::dynamic_pointer_cast<QVConversation>(o)) {
                (void)conv->mainText(), (void)conv->detailText(), (void)conv->lastMessageTime();
                (void)conv->conversationKey(), (void)conv->draftText();
            } else if (auto contact = std::dynamic_pointer_cast<QVContact>(o)) {
                (void)contact->displayName(), (void)contact->formattedDetail(), (void)contact->userIdToSendMessages();
            } else if (auto a = std::dynamic_pointer_cast<QVAttachment>(o)) {
                storeFuzzCheck(staysInside(QVAttachment::attachmentFilePath(
                                               a->inMessage() ? a->inMessage()->uid() : QString(), a->fileName()),
                                           QVAttachment::attachmentRootDirectory()),
                               "a stored name leads outside the attachment folder");
            }
        }
    }
}

// The store the inputs are read through and the connection that writes them, open for the whole run.
struct WorkStore {
    WorkStore()
    {
        const QString pattern = pristineStore();
        path = QDir(chatStore().home.path()).filePath(QStringLiteral("work.sqlite"));
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        storeFuzzCheck(QFile::copy(pattern, path), "cannot copy the pattern");
        QString error;
        container = PersistentContainer::open(QStringLiteral("fuzz"), path, &error);
        storeFuzzCheck(container != nullptr, "cannot open the work store");
        storeFuzzCheck(sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK, "cannot open the work file");
        sqlite3_busy_timeout(db, 5000);
        const QByteArray attach = "ATTACH DATABASE '" + pattern.toUtf8().replace('\'', "''") + "' AS pattern";
        storeFuzzCheck(sqlite3_exec(db, attach.constData(), nullptr, nullptr, nullptr) == SQLITE_OK,
                       "cannot attach the pattern");
        for (int t = 0; t < int(kTableCount); ++t) {
            const QByteArray name = "\"" + QByteArray(tarnel::chatstore::schema::table(Table(t)).name) + "\"";
            restore += "DELETE FROM main." + name + "; INSERT INTO main." + name + " SELECT * FROM pattern." + name
                + "; ";
        }
    }

    QString path;
    std::shared_ptr<PersistentContainer> container;
    sqlite3 *db = nullptr;
    QByteArray restore;
};

WorkStore &workStore()
{
    static WorkStore store;
    return store;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    withFuzzerDefaults(argc, argv, {"-detect_leaks=0"});
    setUpChatStoreFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    WorkStore &work = workStore();
    sqlite3 *db = work.db;
    storeFuzzCheck(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "cannot begin");
    storeFuzzCheck(sqlite3_exec(db, work.restore.constData(), nullptr, nullptr, nullptr) == SQLITE_OK,
                   "cannot put the pattern back");
    Reader in{data, data + size};
    for (int records = 0; in.has(3) && records < 32; ++records) {
        const TableDef &table = tarnel::chatstore::schema::table(Table(in.byte() % kTableCount));
        const uint8_t columnByte = in.byte();
        // One past the attributes: the row's entity code.
        const size_t column = columnByte % (table.columns.size() + 1);
        const QByteArray name =
            column == table.columns.size() ? QByteArray("entity") : QByteArray(table.columns[column].name);
        const QByteArray sql = "UPDATE main.\"" + QByteArray(table.name) + "\" SET \"" + name + "\" = ?";
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr) != SQLITE_OK)
            continue;
        bindValue(st, in);
        sqlite3_step(st); // a value the column refuses (NOT NULL) just stays as it was
        sqlite3_finalize(st);
    }
    storeFuzzCheck(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "cannot commit");

    // A context that holds nothing yet reads every value as the file has it now.
    const std::shared_ptr<Context> fresh = Context::createMain(work.container->store(), QStringLiteral("fuzz-read"));
    readEverything(*fresh);
    return 0;
}
