/*
 * Keeps an in-memory voicemail mailbox and greeting store that the fake voicemail routes read and
 * change. Every public method locks m_mutex, because route handlers run on the server's thread
 * while the test seeds and inspects state on its own. Messages are kept in arrival order with
 * their extension, JSON entry, media bytes and a read flag. That flag, not the stored vm_type,
 * decides what listings report. installVoicemailSite maps each route to one method: the mailbox
 * comes from the first "*" capture, or, for edits, from the extension that setMailboxOfToken tied
 * to the request's app token.
 */
#include "support/FakeVoicemailSite.h"

#include <QMutexLocker>

namespace tarnel::test {

void FakeVoicemailSite::addMessage(const QString &extension, const QJsonObject &entry, const QByteArray &media)
{
    QMutexLocker lock(&m_mutex);
    const QString type = entry.value(QStringLiteral("vm_type")).toString();
    // The read flag starts from the entry's vm_type. For example, "videomail_read" starts read and
    // "mail" starts unread.
    m_messages.append({extension, entry, media, type.endsWith(QStringLiteral("_read"))});
}

QJsonArray FakeVoicemailSite::entries(const QString &extension) const
{
    QMutexLocker lock(&m_mutex);
    QJsonArray list;
    for (const Message &m : m_messages) {
        if (m.extension != extension)
            continue;
        QJsonObject entry = m.entry;
        const bool video = entry.value(QStringLiteral("vm_isVideo")).toBool();
        // vm_type is rebuilt on every listing from vm_isVideo and the current flag. A message
        // marked read therefore lists as "mail_read" even though its stored entry still says
        // "mail".
        entry.insert(QStringLiteral("vm_type"),
                     QString((video ? QStringLiteral("videomail") : QStringLiteral("mail"))
                             + (m.read ? QStringLiteral("_read") : QString())));
        list.append(entry);
    }
    return list;
}

QStringList FakeVoicemailSite::messageIds(const QString &extension) const
{
    QMutexLocker lock(&m_mutex);
    QStringList ids;
    for (const Message &m : m_messages)
        if (m.extension == extension)
            ids.append(m.entry.value(QStringLiteral("vm_id")).toString());
    return ids;
}

bool FakeVoicemailSite::isRead(const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    // An empty extension turns off the mailbox check, so the first message with this id in any
    // mailbox decides.
    const Message *m = find(QString(), id);
    return m && m->read;
}

QJsonObject FakeVoicemailSite::listReply(const QString &extension) const
{
    return QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("list"), entries(extension)}};
}

QByteArray FakeVoicemailSite::download(const QString &extension, const QString &ids, const QString &format) const
{
    QMutexLocker lock(&m_mutex);
    QByteArray body;
    // ids is comma-separated, e.g. "7,9", and the media of each is appended in that order. One
    // unknown id makes the whole result empty, which the route answers with 404.
    for (const QString &id : ids.split(QLatin1Char(','))) {
        const Message *m = find(extension, id);
        if (!m)
            return {};
        const bool video = m->entry.value(QStringLiteral("vm_isVideo")).toBool();
        // A format that matches the message's kind (mp4 for video, mp3 otherwise) gets the media
        // as stored. Any other format gets the media with "/other" appended, so the two cases are
        // distinguishable in assertions.
        const bool own = format == (video ? QStringLiteral("mp4") : QStringLiteral("mp3"));
        body += own ? m->media : m->media + "/other";
    }
    return body;
}

void FakeVoicemailSite::setMailboxOfToken(const QString &token, const QString &extension)
{
    QMutexLocker lock(&m_mutex);
    m_tokenMailboxes.insert(token, extension);
}

QString FakeVoicemailSite::mailboxOfToken(const QString &token) const
{
    QMutexLocker lock(&m_mutex);
    // An unknown token gives an empty extension, which lets markRead and remove match ids in any
    // mailbox.
    return m_tokenMailboxes.value(token);
}

QJsonObject FakeVoicemailSite::markRead(const QString &extension, const QString &ids)
{
    QMutexLocker lock(&m_mutex);
    const QStringList list = ids.split(QLatin1Char(','));
    // This is all-or-nothing: if any listed id is unknown, no message changes and the reply is
    // {"success":false}.
    if (!allKnown(extension, list))
        return successReply(false);
    // Every matching message is marked, including several that share one id.
    for (Message &m : m_messages)
        for (const QString &id : list)
            if (isOf(m, extension, id))
                m.read = true;
    return successReply(true);
}

QJsonObject FakeVoicemailSite::remove(const QString &extension, const QString &ids)
{
    QMutexLocker lock(&m_mutex);
    const QStringList list = ids.split(QLatin1Char(','));
    if (!allKnown(extension, list))
        return successReply(false);
    m_messages.removeIf([&](const Message &m) {
        return std::any_of(list.begin(), list.end(), [&](const QString &id) { return isOf(m, extension, id); });
    });
    return successReply(true);
}

bool FakeVoicemailSite::isOf(const Message &m, const QString &extension, const QString &id)
{
    // An empty extension acts as a wildcard for the mailbox; the id must always match vm_id
    // exactly.
    return (extension.isEmpty() || m.extension == extension) && m.entry.value(QStringLiteral("vm_id")).toString() == id;
}

// find and allKnown take no lock themselves. They are only called with m_mutex already held.
const FakeVoicemailSite::Message *FakeVoicemailSite::find(const QString &extension, const QString &id) const
{
    for (const Message &m : m_messages)
        if (isOf(m, extension, id))
            return &m;
    return nullptr;
}

bool FakeVoicemailSite::allKnown(const QString &extension, const QStringList &ids) const
{
    return std::all_of(ids.begin(), ids.end(), [&](const QString &id) { return find(extension, id) != nullptr; });
}

void FakeVoicemailSite::setGreeting(const QString &extension, const QString &type, const QByteArray &audio)
{
    QMutexLocker lock(&m_mutex);
    // operator[] creates the extension's map when it is absent.
    m_greetings[extension].insert(type, audio);
}

QByteArray FakeVoicemailSite::greeting(const QString &extension, const QString &type) const
{
    QMutexLocker lock(&m_mutex);
    // A missing extension or type yields an empty QByteArray, and hasGreeting tells this apart
    // from a stored empty greeting.
    return m_greetings.value(extension).value(type);
}

bool FakeVoicemailSite::hasGreeting(const QString &extension, const QString &type) const
{
    QMutexLocker lock(&m_mutex);
    return m_greetings.value(extension).contains(type);
}

QJsonObject FakeVoicemailSite::greetingListReply(const QString &extension) const
{
    QMutexLocker lock(&m_mutex);
    QJsonArray data;
    // Greetings are listed in the fixed order busy, unavail, temp, greet, whatever order they were
    // stored in. Only stored types appear.
    for (const char *type : {"busy", "unavail", "temp", "greet"})
        if (m_greetings.value(extension).contains(QLatin1String(type)))
            data.append(QJsonObject{{QStringLiteral("filename"), QLatin1String(type)}});
    return QJsonObject{{QStringLiteral("success"), true}, {QStringLiteral("data"), data}};
}

QJsonObject FakeVoicemailSite::removeGreeting(const QString &extension, const QString &type)
{
    QMutexLocker lock(&m_mutex);
    // The reply is false when the type was not stored. operator[] also leaves an empty map behind
    // for an unknown extension.
    return successReply(m_greetings[extension].remove(type) > 0);
}

void installVoicemailSite(FakePlatformServer &server, std::shared_ptr<FakeVoicemailSite> site)
{
    server.rest("GET", "get/user/mailbox/*/message/view/list",
                [site](const RecordedRequest &r) { return FakeResponse::json(site->listReply(r.captures.value(0))); });
    server.rest("GET", "get/user/mailbox/*/message/*/download", [site](const RecordedRequest &r) {
        const QByteArray media = site->download(r.captures.value(0), r.captures.value(1), r.parameter("format"));
        // An empty download result, from an unknown id or empty media, becomes 404.
        return media.isEmpty() ? FakeResponse::status(404) : FakeResponse::file(media, "audio/mpeg");
    });
    server.rest("POST", "v1/put/user/mailbox/message/*", [site](const RecordedRequest &r) {
        const RecordedPart *read = r.part(QStringLiteral("read"));
        // The multipart field "read" must be exactly "true". Anything else gets status 200 with
        // {"success":false}.
        if (!read || read->data != "true")
            return FakeResponse::json(successReply(false));
        return FakeResponse::json(
            site->markRead(site->mailboxOfToken(r.header("X-zelvo-App-Token")), r.captures.value(0)));
    });
    server.rest("POST", "delete/user/mailbox/message/*", [site](const RecordedRequest &r) {
        return FakeResponse::json(
            site->remove(site->mailboxOfToken(r.header("X-zelvo-App-Token")), r.captures.value(0)));
    });
    server.rest("GET", "get/user/mailboxgreeting/*", [site](const RecordedRequest &r) {
        return FakeResponse::json(site->greetingListReply(r.captures.value(0)));
    });
    server.rest("GET", "get/user/mailboxgreeting/*/*/download", [site](const RecordedRequest &r) {
        if (!site->hasGreeting(r.captures.value(0), r.captures.value(1)))
            return FakeResponse::status(404);
        return FakeResponse::file(site->greeting(r.captures.value(0), r.captures.value(1)), "audio/mpeg");
    });
    server.rest("POST", "post/user/mailboxgreeting/*", [site](const RecordedRequest &r) {
        // An upload is accepted only when all four "greet_add_method_<type>" fields say "upload"
        // and the first part that carries a filename is named after one of these types. That
        // part's data becomes the greeting.
        static const QStringList types{"busy", "unavail", "temp", "greet"};
        const auto file =
            std::find_if(r.parts.begin(), r.parts.end(), [](const RecordedPart &p) { return !p.fileName.isEmpty(); });
        const bool methods = std::all_of(types.begin(), types.end(), [&](const QString &t) {
            const RecordedPart *p = r.part("greet_add_method_" + t);
            return p && p->data == "upload";
        });
        if (file == r.parts.end() || !types.contains(file->name) || !methods)
            return FakeResponse::json(successReply(false));
        site->setGreeting(r.captures.value(0), file->name, file->data);
        return FakeResponse::json(successReply(true));
    });
    server.rest("POST", "delete/user/mailboxgreeting/*/*", [site](const RecordedRequest &r) {
        return FakeResponse::json(site->removeGreeting(r.captures.value(0), r.captures.value(1)));
    });
}

// Builds an entry shaped like those a listing returns, with vm_type derived the same way as in
// entries().
QJsonObject voicemailEntryJson(const QString &id, const QString &number, const QString &name, const QString &duration,
                               const QString &time, bool video, bool read)
{
    return QJsonObject{{QStringLiteral("vm_id"), id},
                       {QStringLiteral("vm_calleridnum"), number},
                       {QStringLiteral("vm_calleridname"), name},
                       {QStringLiteral("vm_duration"), duration},
                       {QStringLiteral("vm_time"), time},
                       {QStringLiteral("vm_isVideo"), video},
                       {QStringLiteral("vm_type"),
                        QString((video ? QStringLiteral("videomail") : QStringLiteral("mail"))
                                + (read ? QStringLiteral("_read") : QString()))}};
}

} // namespace tarnel::test
