#pragma once

#include "support/FakePlatformServer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnel::test {

// The voice-mail boxes of a fake platform site, one per extension: their messages (list entries in the
// platform's shape and the media each format downloads as), which the mark-read and delete routes change,
// and their greetings, which the upload and delete routes change.
// The server thread reads it, so every member locks.
//
//   auto site = std::make_shared<FakeVoicemailSite>();
//   site->addMessage("201", voicemailEntryJson("17", "0301", "Ann", "12", "2024-06-03 10:00", false, false), "AUDIO");
//   installVoicemailSite(server, site);
class FakeVoicemailSite
{
public:
    // A message; `media` is what a download in the message's own kind gives ("mp3" for audio, "mp4" for video);
    // the other format gives `media` with "/other" appended, so a test sees which format was asked.
    void addMessage(const QString &extension, const QJsonObject &entry, const QByteArray &media);
    // The list entries as the mailbox gives them ("vm_type" follows the read state).
    QJsonArray entries(const QString &extension) const;
    QStringList messageIds(const QString &extension) const;
    bool isRead(const QString &id) const;

    QJsonObject listReply(const QString &extension) const;
    // One id: that message's media in `format`; several (joined by ","): their media one after the other.
    // Empty when any id is unknown.
    QByteArray download(const QString &extension, const QString &ids, const QString &format) const;
    // Mark-read and delete name no mailbox: the platform takes it from the token. A token given here stands
    // for that extension's mailbox; any other token reaches every mailbox.
    void setMailboxOfToken(const QString &token, const QString &extension);
    QString mailboxOfToken(const QString &token) const;
    // Every id must be a message of the mailbox (any mailbox when `extension` is empty); otherwise nothing
    // changes and "success" is false.
    QJsonObject markRead(const QString &extension, const QString &ids);
    QJsonObject remove(const QString &extension, const QString &ids);

    // Greetings of a mailbox by type ("busy", "unavail", "temp", "greet").
    void setGreeting(const QString &extension, const QString &type, const QByteArray &audio);
    QByteArray greeting(const QString &extension, const QString &type) const;
    bool hasGreeting(const QString &extension, const QString &type) const;
    // {"success": true, "data": [{"filename": type}, ...]} in the order busy, unavail, temp, greet.
    QJsonObject greetingListReply(const QString &extension) const;
    // "success" false when the mailbox has no such greeting.
    QJsonObject removeGreeting(const QString &extension, const QString &type);

private:
    struct Message {
        QString extension;
        QJsonObject entry;
        QByteArray media;
        bool read = false;
    };
    static bool isOf(const Message &m, const QString &extension, const QString &id);
    const Message *find(const QString &extension, const QString &id) const;
    bool allKnown(const QString &extension, const QStringList &ids) const;

    mutable QMutex m_mutex;
    QList<Message> m_messages;
    QMap<QString, QString> m_tokenMailboxes;
    QMap<QString, QMap<QString, QByteArray>> m_greetings; // extension → type → audio
};

// Installs on the server (a test can override any route afterwards):
//  - GET get/user/mailbox/*/message/view/list → site->listReply(extension)
//  - GET get/user/mailbox/*/message/*/download → site->download(extension, ids, "format"), 404 when empty
//  - POST v1/put/user/mailbox/message/* → site->markRead(the token's mailbox, ids) when the form part "read"
//    is "true"
//  - POST delete/user/mailbox/message/* → site->remove(the token's mailbox, ids)
//  - GET get/user/mailboxgreeting/* → site->greetingListReply(extension)
//  - GET get/user/mailboxgreeting/*/*/download → the greeting's audio, 404 when the mailbox has none
//  - POST post/user/mailboxgreeting/* → the first file part becomes the greeting its name gives (one of the
//    four types, with all four "greet_add_method_*" parts "upload"); else "success" false
//  - POST delete/user/mailboxgreeting/*/* → site->removeGreeting(extension, type)
void installVoicemailSite(FakePlatformServer &server, std::shared_ptr<FakeVoicemailSite> site);

// A mailbox list entry in the platform's shape; "vm_type" is "mail"/"mail_read" or "videomail"/"videomail_read".
QJsonObject voicemailEntryJson(const QString &id, const QString &number, const QString &name, const QString &duration,
                               const QString &time, bool video, bool read);

} // namespace tarnel::test
