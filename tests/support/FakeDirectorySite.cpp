/*
 * Keeps the mutable state of a fake platform directory (phonebook records, corporate directory,
 * favourites upload and avatars) and serves it through routes on a FakePlatformServer. The site is
 * held in a shared pointer that every handler captures, so a test reads and changes the same
 * object the handlers do. Every accessor and every handler takes m_mutex before touching the
 * fields, which lets the server's thread and the test run side by side. Requests change the
 * records and avatars in place and bump counters that the test reads back.
 */
#include "support/FakeDirectorySite.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QMutexLocker>

namespace tarnel::test {

namespace {

// Joins kind and id with a slash, e.g. "user/1001", so user and group avatars with the same id
// stay apart.
QString avatarKey(const QString &kind, const QString &id) { return kind + QLatin1Char('/') + id; }

// A linear scan for the first record whose "id" string equals the id; -1 when none does. Callers
// hold the mutex.
qsizetype indexOfRecord(const QJsonArray &records, const QString &id)
{
    for (qsizetype i = 0; i < records.size(); ++i) {
        if (records.at(i).toObject().value(QLatin1String("id")).toString() == id)
            return i;
    }
    return -1;
}

bool corporateMatch(const QJsonObject &record, const QString &query)
{
    // An empty query matches every record, so a blank search pages through the whole directory.
    if (query.isEmpty())
        return true;
    for (const char *key : {"firstname", "lastname", "company", "phone_number"}) {
        if (record.value(QLatin1String(key)).toString().contains(query, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

void FakeDirectorySite::setRecords(const QJsonArray &records)
{
    QMutexLocker lock(&m_mutex);
    m_records = records;
    // As the platform, never an identifier a record holds already (a phonebook of 20,000 goes past 9001): an
    // added record sharing one would be another record's under its identifier.
    for (const QJsonValue &record : records) {
        bool numeric = false;
        // Ids stored as JSON numbers read as empty text here and are not counted; only string ids
        // that parse as integers are.
        const int id = record.toObject().value(QStringLiteral("id")).toString().toInt(&numeric);
        // The counter is only ever raised: records up to "9050" make the next id 9051, while
        // records "12" and "40" leave the default 9001 in place.
        if (numeric && id >= m_nextId)
            m_nextId = id + 1;
    }
}

QJsonArray FakeDirectorySite::records() const
{
    QMutexLocker lock(&m_mutex);
    return m_records;
}

QJsonObject FakeDirectorySite::record(const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    const qsizetype i = indexOfRecord(m_records, id);
    // An unknown id gives an empty object rather than an error.
    return i < 0 ? QJsonObject() : m_records.at(i).toObject();
}

void FakeDirectorySite::setNextRecordId(int id)
{
    QMutexLocker lock(&m_mutex);
    // Overrides what setRecords derived; a later setRecords can raise it again past the ids it
    // sets.
    m_nextId = id;
}

void FakeDirectorySite::setCorporateDirectory(const QJsonArray &records)
{
    QMutexLocker lock(&m_mutex);
    m_corporate = records;
}

QString FakeDirectorySite::favoriteData() const
{
    QMutexLocker lock(&m_mutex);
    return m_favoriteData;
}

QString FakeDirectorySite::groupData() const
{
    QMutexLocker lock(&m_mutex);
    return m_groupData;
}

int FakeDirectorySite::favoriteUploads() const
{
    QMutexLocker lock(&m_mutex);
    return m_favoriteUploads;
}

void FakeDirectorySite::setAvatar(const QString &kind, const QString &id, const QByteArray &bytes,
                                  const QByteArray &contentType)
{
    QMutexLocker lock(&m_mutex);
    m_avatars.insert(avatarKey(kind, id), Avatar{bytes, contentType});
}

void FakeDirectorySite::removeAvatar(const QString &kind, const QString &id)
{
    QMutexLocker lock(&m_mutex);
    m_avatars.remove(avatarKey(kind, id));
}

std::optional<FakeDirectorySite::Avatar> FakeDirectorySite::avatar(const QString &kind, const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_avatars.constFind(avatarKey(kind, id));
    if (it == m_avatars.cend())
        return std::nullopt;
    // Returns a copy of the stored avatar, so a caller's result is unaffected by later changes.
    return *it;
}

int FakeDirectorySite::avatarBodiesSent() const
{
    QMutexLocker lock(&m_mutex);
    return m_avatarBodies;
}

int FakeDirectorySite::avatarsUnchanged() const
{
    QMutexLocker lock(&m_mutex);
    return m_avatarsUnchanged;
}

void installDirectorySite(FakePlatformServer &server, const std::shared_ptr<FakeDirectorySite> &site)
{
    server.rest("POST", "put/app/phonebook/*", [site](const RecordedRequest &r) {
        QMutexLocker lock(&site->m_mutex);
        const qsizetype i = indexOfRecord(site->m_records, r.captures.value(0));
        if (i < 0)
            return FakeResponse::json(successReply(false));
        QJsonObject record = site->m_records.at(i).toObject();
        // Posted fields overwrite or add to the stored ones; fields not posted keep their old
        // values.
        for (const auto &[name, value] : r.form)
            record.insert(name, value);
        // The id is set back from the path after the merge, so a form field named "id" cannot move
        // a record to another identifier.
        record.insert(QStringLiteral("id"), r.captures.value(0));
        site->m_records.replace(i, record);
        return FakeResponse::json(successReply(true));
    });
    server.rest("POST", "post/app/phonebook/", [site](const RecordedRequest &r) {
        QMutexLocker lock(&site->m_mutex);
        QJsonObject record;
        for (const auto &[name, value] : r.form)
            record.insert(name, value);
        // As the platform does: what a user adds is a personal entry, of the type "User", whatever was posted.
        record.insert(QStringLiteral("recordType"), QStringLiteral("User"));
        // The id is assigned after the form's fields and the counter advances, so a posted id is
        // overwritten and two adds never share one.
        record.insert(QStringLiteral("id"), QString::number(site->m_nextId++));
        site->m_records.append(record);
        return FakeResponse::json(QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("record"), record}});
    });
    server.rest("POST", "delete/app/phonebook/*", [site](const RecordedRequest &r) {
        QMutexLocker lock(&site->m_mutex);
        const qsizetype i = indexOfRecord(site->m_records, r.captures.value(0));
        if (i >= 0)
            site->m_records.removeAt(i);
        // The reply reports whether a record was found and removed.
        return FakeResponse::json(successReply(i >= 0));
    });
    server.rest("GET", "get/phonebook/corporatephonebook/view/list", [site](const RecordedRequest &r) {
        QMutexLocker lock(&site->m_mutex);
        const QString query = r.parameter(QStringLiteral("query"));
        // A missing or non-numeric start or limit reads as 0, and a limit of 0 yields an empty
        // page while the count is still given.
        const qsizetype start = r.parameter(QStringLiteral("start")).toLongLong();
        const qsizetype limit = r.parameter(QStringLiteral("limit")).toLongLong();
        QJsonArray page;
        int count = 0;
        for (const QJsonValue &value : std::as_const(site->m_corporate)) {
            if (!corporateMatch(value.toObject(), query))
                continue;
            // count is the index among matches only: with start 10 and limit 5 the page holds the
            // 11th to 15th matching records, and count ends at the total number of matches.
            if (count >= start && count - start < limit)
                page.append(value);
            ++count;
        }
        return FakeResponse::json(QJsonObject{
            {QStringLiteral("success"), true}, {QStringLiteral("list"), page}, {QStringLiteral("count"), count}});
    });
    server.rest("POST", "put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies", [site](const RecordedRequest &r) {
        QMutexLocker lock(&site->m_mutex);
        site->m_favoriteData = r.parameter(QStringLiteral("favoriteData"));
        site->m_groupData = r.parameter(QStringLiteral("groupData"));
        // Each upload replaces both texts and adds one to the counter, so a test can check both
        // the latest content and how many uploads happened.
        ++site->m_favoriteUploads;
        return FakeResponse::json(successReply(true));
    });
    // Makes one handler per kind, the kind fixed in the closure, so the user and group avatar
    // routes share this code.
    auto avatarRoute = [site](const QString &kind) {
        return [site, kind](const RecordedRequest &r) {
            QMutexLocker lock(&site->m_mutex);
            const auto it = site->m_avatars.constFind(avatarKey(kind, r.captures.value(0)));
            if (it == site->m_avatars.cend())
                return FakeResponse::status(404);
            const QString md5 =
                QString::fromLatin1(QCryptographicHash::hash(it->bytes, QCryptographicHash::Md5).toHex());
            if (r.findParameter(QStringLiteral("md5")) == md5) {
                ++site->m_avatarsUnchanged;
                // A 304 counts as unchanged and a 200 as a body sent; a 404 for a missing avatar
                // counts as neither.
                return FakeResponse::status(304);
            }
            ++site->m_avatarBodies;
            return FakeResponse::file(it->bytes, it->contentType);
        };
    };
    server.rest("GET", "get/im/user/*/avatar", avatarRoute(QStringLiteral("user")));
    server.rest("GET", "get/im/group/*/avatar", avatarRoute(QStringLiteral("group")));
    server.rest("POST", "put/im/user/*/avatar", [site](const RecordedRequest &r) {
        // The part is looked up before the lock; without a "change_avatar" part the reply is
        // failure and the avatar is untouched.
        const RecordedPart *part = r.part(QStringLiteral("change_avatar"));
        if (!part)
            return FakeResponse::json(successReply(false));
        QMutexLocker lock(&site->m_mutex);
        site->m_avatars.insert(avatarKey(QStringLiteral("user"), r.captures.value(0)),
                               FakeDirectorySite::Avatar{part->data, part->contentType.toUtf8()});
        return FakeResponse::json(successReply(true));
    });
}

QByteArray testPicture(int side, int seed)
{
    QImage image(side, side, QImage::Format_RGB32);
    // Each seed starts the generator from a different state; the pattern is fully determined by
    // side and seed.
    quint32 state = 2166136261u ^ quint32(seed);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Each pixel advances the state once, and its upper 24 bits become the pixel's RGB, so
            // neighbouring pixels differ.
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, state >> 8);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The picture is encoded as PNG into memory; the returned bytes are the file's contents.
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace tarnel::test
