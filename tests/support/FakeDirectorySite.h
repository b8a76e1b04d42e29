#pragma once

#include "support/FakePlatformServer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <memory>

namespace tarnel::test {

// The directory side of a fake platform site: the personal phonebook records the edit requests change, the
// corporate directory the search pages through, the favourites upload, and the avatars of users and groups.
// Handlers run on the server's thread; everything here is safe to read and change from the test meanwhile.
class FakeDirectorySite
{
public:
    struct Avatar {
        QByteArray bytes;
        QByteArray contentType;
    };

    // Phonebook records by their "id" (JSON objects in the platform's record form).
    void setRecords(const QJsonArray &records);
    QJsonArray records() const;
    QJsonObject record(const QString &id) const;
    // The identifier the next added record gets ("9001", "9002", … unless set; past every numeric identifier
    // of the records set).
    void setNextRecordId(int id);

    // The corporate directory: records the search filters by "query" (case-insensitive, in the first and
    // last name, company and phone number; empty matches all) and pages by "start" and "limit".
    void setCorporateDirectory(const QJsonArray &records);

    // The last favourites upload: its "favoriteData" and "groupData" texts, and how many there were.
    QString favoriteData() const;
    QString groupData() const;
    int favoriteUploads() const;

    // Avatars by kind ("user" or "group") and identifier.
    void setAvatar(const QString &kind, const QString &id, const QByteArray &bytes,
                   const QByteArray &contentType = QByteArrayLiteral("image/png"));
    void removeAvatar(const QString &kind, const QString &id);
    std::optional<Avatar> avatar(const QString &kind, const QString &id) const;
    // How often an avatar was answered with its bytes, and with "unchanged" (304).
    int avatarBodiesSent() const;
    int avatarsUnchanged() const;

private:
    friend void installDirectorySite(FakePlatformServer &, const std::shared_ptr<FakeDirectorySite> &);

    mutable QMutex m_mutex;
    QJsonArray m_records;
    QJsonArray m_corporate;
    int m_nextId = 9001;
    QString m_favoriteData;
    QString m_groupData;
    int m_favoriteUploads = 0;
    QHash<QString, Avatar> m_avatars; // "<kind>/<id>"
    int m_avatarBodies = 0;
    int m_avatarsUnchanged = 0;
};

// Installs on the server (added to its routes; a test can override any afterwards):
//  - POST put/app/phonebook/*     the record's fields from the form → {"success": true}; unknown id → false
//  - POST post/app/phonebook/     a new record with the next id and the type "User" (a personal entry, as the
//                                 platform files it) → {"success": true, "record": {…}}
//  - POST delete/app/phonebook/*  removes the record → {"success": true}; unknown id → false
//  - GET  get/phonebook/corporatephonebook/view/list   {"success": true, "list": [page], "count": matches}
//  - POST put/ziduzazadarodizi/ziduzazadarodizi/favoritebuddies   keeps the texts → {"success": true}
//  - GET  get/im/user/*/avatar, get/im/group/*/avatar   404 when there is none; 304 with no body when the
//         query's "md5" is the MD5 of the stored bytes; else 200 with the bytes
//  - POST put/im/user/*/avatar    the "change_avatar" part becomes that user's avatar → {"success": true}
void installDirectorySite(FakePlatformServer &server, const std::shared_ptr<FakeDirectorySite> &site);

// A PNG picture of the given size, filled with a pattern the seed chooses (distinct seeds, distinct bytes).
QByteArray testPicture(int side = 16, int seed = 0);

} // namespace tarnel::test
