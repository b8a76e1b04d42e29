/*
 * Holds the voice-mail rows and drives the PBX requests that list, mark read, delete and download
 * messages. fetch numbers each list request through m_lists; listDidArrive reads the reply on the
 * thread pool, then on the main thread drops stale replies, reapplies local changes and replaces
 * the rows. Each action goes through send, which turns failures into requestFailed. The completion
 * handlers update the rows, record each change in m_lists so an older list cannot undo it, and
 * emit the model signals. m_pendingPlay ties a Play press to the end of its download.
 */
#include "ui/voicemail/VoicemailBox.h"

#include "account/QVXUserProfile.h"
#include "calling/CallingEvents.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkError.h"
#include "ui/common/PbxText.h"
#include "ui/common/ScreenEvents.h"
#include "pbx/QVDeleteVoicemailRequest.h"
#include "pbx/QVDownloadVoicemailRequest.h"
#include "pbx/QVGetUserMailboxRequest.h"
#include "pbx/QVViewVoicemailRequest.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

namespace tarnel {
namespace {

const Logger kVoicemailBoxLog("Voicemail");

// Ids are joined in the order of the records; an empty list gives an empty string.
QString joinedIds(const QList<QVVoicemailRecord> &records)
{
    QStringList ids;
    for (const QVVoicemailRecord &record : records)
        ids << record.vmId();
    return ids.join(QLatin1Char(','));
}

} // namespace

// The CallingEvents object is parented to the box, so it lives exactly as long as the box does.
VoicemailBox::VoicemailBox(QObject *parent) : QObject(parent)
{
    // Any NOTIFY of the registrar may be a new message (the message summary): the list is fetched again.
    connect(new CallingEvents(this), &CallingEvents::notifyReceived, this, &VoicemailBox::fetch);
}

VoicemailBox::~VoicemailBox() = default;

void VoicemailBox::setSources(Sources sources)
{
    m_sources = std::move(sources);
    // A new account: whatever the worker still reads belongs to the old one.
    m_lists.reset();
    // An empty list also clears m_pendingPlay, because that message is no longer listed.
    replaceRows({});
}

QString VoicemailBox::token() const { return m_sources.profile ? m_sources.profile->networkToken() : QString(); }
QString VoicemailBox::extension() const { return m_sources.profile ? m_sources.profile->extension() : QString(); }

QString VoicemailBox::mailboxFolder() const
{
    // Without a profile, this is empty, as token() and extension() are.
    return m_sources.profile ? QVVoicemailRecord::mailboxFolder(m_sources.profile->server(), extension()) : QString();
}

int VoicemailBox::rowOf(const QString &vmId) const
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].record.vmId() == vmId)
            return i;
    return -1;
}

QList<QVVoicemailRecord> VoicemailBox::tickedRecords() const
{
    QList<QVVoicemailRecord> ticked;
    for (const Row &row : m_rows)
        if (row.ticked)
            ticked << row.record;
    return ticked;
}

bool VoicemailBox::allTicked() const
{
    // The emptiness check is needed because std::all_of is true on an empty range; with no rows,
    // "Select all" must show unticked.
    return !m_rows.isEmpty() && std::all_of(m_rows.cbegin(), m_rows.cend(), [](const Row &row) { return row.ticked; });
}

QString VoicemailBox::saveFolder(const QString &documents, const QString &home)
{
    // An empty documents path goes straight to the home folder.
    if (!documents.isEmpty() && QFileInfo(documents).isDir())
        return documents;
    return home;
}

QString VoicemailBox::callerText(const QVVoicemailRecord &record)
{
    return record.callerIdName() + QStringLiteral(" <") + record.callerIdNum() + QLatin1Char('>');
}

QString VoicemailBox::durationText(const QString &duration)
{
    bool ok = false;
    const qlonglong seconds = duration.toLongLong(&ok, 10);
    // Text with spaces around it, such as " 90", is refused as well as non-numbers and negatives.
    if (!ok || seconds < 0 || duration.trimmed() != duration)
        return QStringLiteral("00:00");
    // Hours are dropped: 3725 s gives 62 - 60 = 2 minutes and 5 seconds, "02:05".
    const qlonglong minutes = seconds / 60 - 60 * (seconds / 3600);
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VoicemailBox::suggestedSaveName(const QList<QVVoicemailRecord> &ticked)
{
    if (ticked.isEmpty())
        return QString();
    if (ticked.size() > 1)
        return QStringLiteral("Voicemail.zip");
    return ticked.first().isVideo() ? QStringLiteral("Voicemail.mp4") : QStringLiteral("Voicemail.mp3");
}

QString VoicemailBox::failureText(const Error &error)
{
    if (error.domain == QVXNetworkRequestErrorDomain) {
        switch (error.code) {
        case QVXNetworkErrorTimedOut: return pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.error.timedOut"));
        case QVXNetworkErrorCannotFindHost:
        case QVXNetworkErrorCannotConnectToHost:
        case QVXNetworkErrorConnectionLost:
        case QVXNetworkErrorNetworkFailure:
        case QVXNetworkErrorSecureConnectionFailed:
        case QVXNetworkErrorServerCertificateUntrusted:
            return pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.error.failed"));
        case QVXNetworkErrorCannotWriteToFile:
            return pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.error.store"));
        default: break;
        }
    }
    // Any status of 300 or more is shown with its number; with no status (0) or a lower one, the
    // generic refusal text is shown.
    if (error.httpStatus >= 300)
        return pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.error.status")).arg(error.httpStatus);
    return pbxText(QStringLiteral("com.corvanta.tarnel.voicemail.error.refused"));
}

template<typename R>
void VoicemailBox::send(const std::shared_ptr<R> &request, QVXRequestRunner::Completion<R> succeeded,
                        QVXRequestRunner::Completion<R> failed)
{
    // The caller's own failure handler runs before requestFailed, so row state (an indicator, a
    // pending play) is already settled when the user is told. A missing status in the error is
    // filled from the reply's status code.
    m_requests.start(request, std::move(succeeded), [this, failed = std::move(failed)](R &answered) {
        kVoicemailBoxLog.info("Fail");
        if (failed)
            failed(answered);
        Error error = answered.responseError();
        if (!error.httpStatus)
            error.httpStatus = answered.responseStatusCode();
        emit requestFailed(failureText(error));
    });
}

void VoicemailBox::fetch()
{
    if (!m_sources.profile)
        return;
    // Numbered as sent: a reply that overtakes a later one, or was sent before a change made here, is known.
    const quint64 asked = m_lists.ask();
    send(QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>(token(), extension()),
         [this, asked](QVGetUserMailboxRequest &list) {
             kVoicemailBoxLog.info("QVGetUserMailboxRequest Sucess");
             listDidArrive(list.responseJSON(), asked);
         });
}

QList<VoicemailBox::Row> VoicemailBox::readRows(const QJsonValue &reply, const QString &mailboxFolder)
{
    QList<Row> rows;
    const QList<QVVoicemailRecord> records = QVGetUserMailboxRequest::voicemailRecordsFromReply(reply, mailboxFolder);
    rows.reserve(records.size());
    for (const QVVoicemailRecord &record : records) {
        Row row{record};
        // hasFile is set only when a file exists at the record's path at read time.
        row.hasFile = !record.fileURL().isEmpty() && QFileInfo(record.fileURL()).isFile();
        rows << row;
    }
    return rows;
}

void VoicemailBox::replaceRows(const QList<Row> &rows)
{
    // A download still running keeps its row's indicator (and Play waiting for it) in the new list.
    QSet<QString> downloading;
    // Ids are collected before the rows are replaced, because m_rows is overwritten below.
    for (const Row &row : std::as_const(m_rows))
        if (row.downloading)
            downloading.insert(row.record.vmId());
    QList<Row> fresh = rows;
    bool pendingListed = false;
    for (Row &row : fresh) {
        // The indicator is carried over only while the file is still missing; a file already on
        // disk means that download has landed.
        if (downloading.contains(row.record.vmId()) && !row.hasFile)
            row.downloading = true;
        pendingListed = pendingListed || row.record.vmId() == m_pendingPlay;
    }
    if (!pendingListed)
        m_pendingPlay.clear();
    // The two signals bracket the swap, so a model can reset its views around it.
    emit aboutToReset();
    m_rows = std::move(fresh);
    emit didReset();
}

void VoicemailBox::listDidArrive(const QJsonValue &reply, quint64 asked)
{
    // Reading the records makes each message's folder and looks for its file: disk work, off the main thread.
    QPointer<VoicemailBox> self = this;
    const QString folder = mailboxFolder();
    runOnThreadPool([self, asked, reply, folder] {
        QList<Row> rows = readRows(reply, folder);
        runOnMainThread([self, asked, rows = std::move(rows)]() mutable {
            // take() refuses a reply that a later one has already replaced or that was asked
            // before setSources reset m_lists.
            if (!self || !self->m_lists.take(asked))
                return;
            self->keepLocalChanges(rows);
            self->replaceRows(rows);
        });
    });
}

void VoicemailBox::keepLocalChanges(QList<Row> &rows) const
{
    if (!m_lists.hasChanges())
        return;
    // Walking backwards keeps removeAt from shifting rows not yet visited.
    for (int i = int(rows.size()) - 1; i >= 0; --i) {
        const LocalChange *change = m_lists.change(rows[i].record.vmId());
        if (!change)
            continue;
        if (change->deleted) {
            rows.removeAt(i);
            continue;
        }
        if (change->read)
            rows[i].record.setIsRead(true);
        if (change->hasFile)
            rows[i].hasFile = true;
    }
}

void VoicemailBox::changed(int index) { emit rowsChanged(index, index); }

void VoicemailBox::clearTicks()
{
    for (Row &row : m_rows)
        row.ticked = false;
}

void VoicemailBox::setTicked(int index, bool ticked)
{
    // An out-of-range index or an unchanged tick does nothing and emits nothing.
    if (index < 0 || index >= m_rows.size() || m_rows[index].ticked == ticked)
        return;
    m_rows[index].ticked = ticked;
    changed(index);
}

void VoicemailBox::toggleTicked(int index)
{
    if (index >= 0 && index < m_rows.size())
        setTicked(index, !m_rows[index].ticked);
}

void VoicemailBox::setAllTicked(bool ticked)
{
    if (m_rows.isEmpty())
        return;
    for (Row &row : m_rows)
        row.ticked = ticked;
    // One signal covers every row rather than one per row.
    emit rowsChanged(0, int(m_rows.size()) - 1);
}

bool VoicemailBox::markTickedAsRead()
{
    const QList<QVVoicemailRecord> ticked = tickedRecords();
    if (ticked.isEmpty()) {
        kVoicemailBoxLog.info("No selected records");
        return false;
    }
    send(QVXNetworkTokenRequest::create<QVViewVoicemailRequest>(token(), joinedIds(ticked)),
         [this](QVViewVoicemailRequest &view) { didMarkRead(view); });
    return true;
}

bool VoicemailBox::deleteTicked()
{
    const QList<QVVoicemailRecord> ticked = tickedRecords();
    if (ticked.isEmpty()) {
        kVoicemailBoxLog.info("No selected records");
        return false;
    }
    // Nothing is sent yet; the delete request goes out only from confirmDelete.
    emit deleteConfirmationRequested(joinedIds(ticked));
    return true;
}

void VoicemailBox::deleteRow(int index)
{
    if (index >= 0 && index < m_rows.size())
        emit deleteConfirmationRequested(m_rows[index].record.vmId());
}

void VoicemailBox::confirmDelete(const QString &ids)
{
    send(QVXNetworkTokenRequest::create<QVDeleteVoicemailRequest>(token(), ids, mailboxFolder()),
         [this](QVDeleteVoicemailRequest &removal) { didDelete(removal); });
}

bool VoicemailBox::saveTickedTo(const QString &path)
{
    const QList<QVVoicemailRecord> ticked = tickedRecords();
    if (ticked.isEmpty()) {
        kVoicemailBoxLog.info("No selected records");
        return false;
    }
    // An existing file is removed first; when that fails, saveFinished(false) is emitted at once
    // and no request is sent.
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        kVoicemailBoxLog.info("fail to copy file");
        emit saveFinished(false);
        return false;
    }
    send(
        QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(token(), extension(), joinedIds(ticked), path,
                                                                   QVDownloadVoicemailRequest::savesAsVideo(ticked)),
        [this](QVDownloadVoicemailRequest &done) { downloadDidEnd(done, true); },
        [this](QVDownloadVoicemailRequest &done) { downloadDidEnd(done, false); });
    return true;
}

bool VoicemailBox::startDownload(int index)
{
    // Callers check the index first; this takes the row unchecked.
    Row &row = m_rows[index];
    auto request = QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(
        token(), extension(), row.record.vmId(), row.record.fileURL(), row.record.isVideo());
    // When no request could be made, the row is left untouched and false is returned.
    if (!request)
        return false;
    row.downloading = true;
    changed(index);
    send(
        request, [this](QVDownloadVoicemailRequest &done) { downloadDidEnd(done, true); },
        [this](QVDownloadVoicemailRequest &done) { downloadDidEnd(done, false); });
    return true;
}

void VoicemailBox::download(int index)
{
    if (index < 0 || index >= m_rows.size())
        return;
    Row &row = m_rows[index];
    // A running download, or a message with no local path, needs nothing more.
    if (row.downloading || row.record.fileURL().isEmpty())
        return;
    // The file is already on disk: only the flag is synchronised, and no request is sent.
    if (QFileInfo(row.record.fileURL()).isFile()) {
        if (!row.hasFile) {
            row.hasFile = true;
            changed(index);
        }
        return;
    }
    startDownload(index);
}

void VoicemailBox::play(int index)
{
    if (index < 0 || index >= m_rows.size())
        return;
    Row &row = m_rows[index];
    // Marking read is sent independently of playing, whether or not the file is here.
    if (!row.record.isRead())
        send(QVXNetworkTokenRequest::create<QVViewVoicemailRequest>(token(), row.record.vmId()),
             [this](QVViewVoicemailRequest &view) { didMarkRead(view); });
    if (QFileInfo(row.record.fileURL()).isFile()) {
        m_pendingPlay.clear();
        if (m_sources.playback)
            m_sources.playback->play(row.record.fileURL(), kPlayerTitle);
        return;
    }
    // Not here (yet, or any more): fetched first, then played.
    kVoicemailBoxLog.info("File not exist");
    // The row claimed a file that is gone, so its flag is cleared for the view.
    if (row.hasFile) {
        row.hasFile = false;
        changed(index);
    }
    if (row.record.fileURL().isEmpty())
        return;
    m_pendingPlay = row.record.vmId();
    // When a download is already running, only the pending id is set and its end starts playback;
    // when no download could be started, nothing is left waiting.
    if (!row.downloading && !startDownload(index))
        m_pendingPlay.clear();
}

int VoicemailBox::unreadCount() const
{
    // Counts only the rows in the current list.
    return int(std::count_if(m_rows.begin(), m_rows.end(), [](const Row &row) { return !row.record.isRead(); }));
}

void VoicemailBox::announceUnreadCount()
{
    if (!m_sources.profile)
        return;
    emit ScreenEvents::shared().voicemailUnreadCountDidChange(m_sources.profile->server(), extension(),
                                                              qint64(unreadCount()));
}

void VoicemailBox::callBack(int index, bool video)
{
    if (index < 0 || index >= m_rows.size() || !m_sources.placeCall)
        return;
    const QVVoicemailRecord &record = m_rows[index].record;
    m_sources.placeCall(record.callerIdNum(), record.callerIdName(), video);
}

void VoicemailBox::downloadDidEnd(const QVDownloadVoicemailRequest &download, bool ok)
{
    const int index = rowOf(download.voicemailId());
    // A row's own download writes to its fileURL. A save writes to the user's path, or names
    // several joined ids that match no row, so rowOf gives -1.
    if (index < 0 || m_rows[index].record.fileURL() != download.writeToURL()) {
        // Not a row's own file: a save into a file of the user's.
        emit saveFinished(ok);
        return;
    }
    Row &row = m_rows[index];
    row.downloading = false;
    // On failure, the pending play of this message is dropped, so nothing starts playing later.
    if (!ok) {
        // The row offers its download again rather than an indicator that never stops.
        if (m_pendingPlay == row.record.vmId())
            m_pendingPlay.clear();
        changed(index);
        return;
    }
    // The disk is checked rather than trusting the reply. The change is recorded so a list asked
    // earlier cannot clear hasFile again.
    row.hasFile = QFileInfo(row.record.fileURL()).isFile();
    if (row.hasFile)
        m_lists.changedHere(row.record.vmId()).hasFile = true;
    changed(index);
    if (m_pendingPlay == row.record.vmId()) {
        m_pendingPlay.clear();
        if (row.hasFile && m_sources.playback)
            m_sources.playback->play(row.record.fileURL(), kPlayerTitle);
    }
}

void VoicemailBox::didDelete(const QVDeleteVoicemailRequest &removal)
{
    kVoicemailBoxLog.info("Delete sucessfully");
    // The ids come back from the request as sent (comma-joined). Each is marked deleted, so lists
    // still in flight drop it.
    const QStringList ids = removal.voicemailId().split(QLatin1Char(','));
    for (const QString &id : ids)
        m_lists.changedHere(id).deleted = true;
    // Rows are removed backwards, one signal pair per row, so indexes stay valid for the model.
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (!ids.contains(m_rows[i].record.vmId()))
            continue;
        emit aboutToRemoveRow(i);
        m_rows.removeAt(i);
        emit rowRemoved();
    }
    // Ticks are cleared after the removals; the single rowsChanged below repaints every remaining
    // row, and the unread count is announced afterwards.
    clearTicks();
    if (!m_rows.isEmpty())
        emit rowsChanged(0, int(m_rows.size()) - 1);
    announceUnreadCount();
}

void VoicemailBox::didMarkRead(const QVViewVoicemailRequest &view)
{
    kVoicemailBoxLog.info("mark as read sucessfully");
    // Each id is recorded as read, so a list asked before this reply does not show it unread
    // again.
    const QStringList ids = view.voicemailId().split(QLatin1Char(','));
    for (const QString &id : ids)
        m_lists.changedHere(id).read = true;
    for (Row &row : m_rows)
        if (ids.contains(row.record.vmId()))
            row.record.setIsRead(true);
    // As after a delete, every tick is cleared and one signal covers all rows.
    clearTicks();
    if (!m_rows.isEmpty())
        emit rowsChanged(0, int(m_rows.size()) - 1);
    announceUnreadCount();
}

} // namespace tarnel
