#pragma once

#include <QString>
#include <QStringList>

namespace tarnel {

// One message of the user's voice-mail box, as the mailbox list gives it. Only `isRead` changes after
// creation; nothing persists records.
//
// The message's media lives in a folder of its own inside the mailbox folder of the account
// (mailboxFolder(server, extension)/<vmId>/voicemail.mp3, or .mp4 for a video message); the folders are the
// user's alone (0700). The record makes its folder but no file: the file exists only once a download has
// completely arrived, which is what "downloaded" means. A message whose identifier is no message id (see
// isMessageId) or that has no mailbox folder gets an empty `fileURL` and never counts as downloaded.
class QVVoicemailRecord
{
public:
    QVVoicemailRecord(const QString &callerIdNum, const QString &callerIdName, const QString &duration,
                      const QString &vmId, const QString &time, bool isRead, bool isVideo,
                      const QString &mailboxFolder);

    const QString &callerIdNum() const { return m_callerIdNum; }
    const QString &callerIdName() const { return m_callerIdName; }
    const QString &duration() const { return m_duration; }
    const QString &vmId() const { return m_vmId; }
    const QString &time() const { return m_time; }
    const QString &fileURL() const { return m_fileURL; }
    bool isRead() const { return m_isRead; }
    void setIsRead(bool v) { m_isRead = v; }
    bool isVideo() const { return m_isVideo; }

    // The folder of one account's voicemail below the program's data folder: "Voicemail/<server>/<extension>",
    // made 0700 when missing. Empty (and nothing made) when the server or extension cannot be a folder name
    // as it is, so two accounts never share a folder.
    static QString mailboxFolder(const QString &server, const QString &extension);
    // The folder of one message inside a mailbox folder; empty when either is unusable.
    static QString messageFolder(const QString &mailboxFolder, const QString &vmId);

    // The form of the platform's message identifiers: an ASCII letter or digit, then letters, digits, ".",
    // "_" or "-", at most 128 in all. Nothing else reaches a path or a file name.
    static bool isMessageId(const QString &id);
    // One message id, or several joined by "," with nothing between them.
    static bool isMessageIdList(const QString &ids);
    // An id list as it stands in a request path: every id encoded as a segment of its own, joined by a
    // literal "," (the platform splits the segment at its commas, an encoded one it takes as part of an id).
    // Null when `ids` is no id list.
    static QString messageIdListPath(const QString &ids);

    // Removes the media folders of the listed messages (ids as isMessageIdList takes them) from a mailbox
    // folder; ids that are no message ids are left alone. False when a folder could not be removed.
    static bool removeMessageFiles(const QString &mailboxFolder, const QString &ids);

private:
    QString m_callerIdNum;
    QString m_callerIdName;
    QString m_duration;
    QString m_vmId;
    QString m_time;
    QString m_fileURL;
    bool m_isRead = false;
    bool m_isVideo = false;
};

} // namespace tarnel
