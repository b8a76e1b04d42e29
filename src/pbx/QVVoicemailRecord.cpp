/*
 * Models one voicemail message and maps it to a private on-disk folder: the account's mailbox
 * folder comes from mailboxFolder(), each message gets a subfolder named by its id through
 * messageFolder(), and the constructor derives the media file path from that. Every path piece is
 * checked first, with isUsableFolderName for server and extension and isMessageId for ids, so only
 * checked text reaches the file system. The id-list helpers share the same comma-split rule for
 * request paths and for deleting message folders.
 */
#include "pbx/QVVoicemailRecord.h"

#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/net/UrlEncoding.h"

#include <QDir>
#include <QFileInfo>

namespace tarnel {
namespace {

const Logger kQVVoicemailRecordLog("QVVoicemailRecord");

QString voicemailRoot() { return Paths::dataDir() + QStringLiteral("/Voicemail"); }

// A name counts only if Paths::safeFileName leaves it unchanged, so a name that would need any
// rewriting is refused rather than altered.
bool isUsableFolderName(const QString &name) { return !name.isEmpty() && Paths::safeFileName(name) == name; }

} // namespace

QVVoicemailRecord::QVVoicemailRecord(const QString &callerIdNum, const QString &callerIdName, const QString &duration,
                                     const QString &vmId, const QString &time, bool isRead, bool isVideo,
                                     const QString &mailboxFolder)
    : m_callerIdNum(callerIdNum), m_callerIdName(callerIdName), m_duration(duration), m_vmId(vmId), m_time(time),
      m_isRead(isRead), m_isVideo(isVideo)
{
    const QString folder = messageFolder(mailboxFolder, vmId);
    // With no folder, m_fileURL stays empty and nothing is created.
    if (folder.isEmpty()) {
        kQVVoicemailRecordLog.warn("a voicemail message without a usable identifier or mailbox has no file");
        return;
    }
    m_fileURL = folder + (isVideo ? QStringLiteral("/voicemail.mp4") : QStringLiteral("/voicemail.mp3"));
    // A failure to create the folder is only printed; m_fileURL keeps the path, and the file
    // simply never appears.
    if (!QFileInfo(folder).isDir() && !Paths::makePrivateFolder(folder, voicemailRoot()))
        console::printLine(QStringLiteral("Cannot create directory for voicemail ") + vmId);
}

QString QVVoicemailRecord::mailboxFolder(const QString &server, const QString &extension)
{
    if (!isUsableFolderName(server) || !isUsableFolderName(extension))
        return {};
    const QString root = voicemailRoot();
    const QString folder = root + QLatin1Char('/') + server + QLatin1Char('/') + extension;
    // The path is returned even when creating it failed; only an error is logged.
    if (!Paths::makePrivateFolder(folder, root))
        kQVVoicemailRecordLog.error("cannot make the voicemail folder of the account");
    return folder;
}

QString QVVoicemailRecord::messageFolder(const QString &mailboxFolder, const QString &vmId)
{
    if (mailboxFolder.isEmpty() || !isMessageId(vmId))
        return {};
    return mailboxFolder + QLatin1Char('/') + vmId;
}

bool QVVoicemailRecord::isMessageId(const QString &id)
{
    if (id.isEmpty() || id.size() > 128)
        return false;
    for (qsizetype i = 0; i < id.size(); ++i) {
        const char16_t c = id.at(i).unicode();
        const bool alnum = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        // The first character must be a letter or digit, so "a.b" passes while ".a", "-a" or "a/b"
        // fail; this keeps "." and ".." out of any path.
        if (!alnum && (i == 0 || (c != u'.' && c != u'_' && c != u'-')))
            return false;
    }
    return true;
}

bool QVVoicemailRecord::isMessageIdList(const QString &ids)
{
    // Splitting on "," makes an empty string, "a,,b" or "a," contain an empty part, which
    // isMessageId rejects.
    const QStringList parts = ids.split(QLatin1Char(','));
    return std::all_of(parts.begin(), parts.end(), [](const QString &id) { return isMessageId(id); });
}

QString QVVoicemailRecord::messageIdListPath(const QString &ids)
{
    if (!isMessageIdList(ids))
        return {};
    QStringList segments;
    for (const QString &id : ids.split(QLatin1Char(','))) {
        const QString segment = net::encodePathSegment(id);
        // If any segment fails to encode, the whole list gives a null result rather than a partial
        // path.
        if (segment.isNull())
            return {};
        segments.append(segment);
    }
    return segments.join(QLatin1Char(','));
}

bool QVVoicemailRecord::removeMessageFiles(const QString &mailboxFolder, const QString &ids)
{
    bool ok = true;
    for (const QString &id : ids.split(QLatin1Char(','))) {
        const QString folder = messageFolder(mailboxFolder, id);
        // Invalid ids and folders that are already gone are skipped without counting as failures;
        // with an empty mailboxFolder nothing is touched and the result is true.
        if (folder.isEmpty() || !QFileInfo::exists(folder))
            continue;
        // A failed removal does not stop the loop, so the remaining ids are still tried.
        if (!QDir(folder).removeRecursively()) {
            kQVVoicemailRecordLog.error("cannot remove the files of voicemail message {}", id);
            ok = false;
        }
    }
    return ok;
}

} // namespace tarnel
