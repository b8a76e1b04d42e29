/*
 * Manages a mailbox's four voicemail greetings: it lists them from the server, records new ones
 * into WAV files, uploads, downloads to play, and deletes. GreetingRecorder writes samples from a
 * source opened by a SourceOpener into a private WAV file. It writes a placeholder header at start
 * and the real one at stop(). GreetingManager drives one recording at a time and updates a
 * one-second timer text while it runs. It tracks which rows the server holds, from listed replies
 * and from local uploads and deletes. Local changes, kept in m_lists, win over any list asked
 * before them.
 */
#include "ui/voicemail/GreetingManager.h"

#include "account/QVXNetworkTokenRequest.h"
#include "account/QVXUserProfile.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "pbx/MailGreetingFiles.h"
#include "pbx/QVDeleteMailGreetingRequest.h"
#include "pbx/QVDownloadMailGreetingRequest.h"
#include "pbx/QVGetMailBoxGreetingRequest.h"
#include "pbx/QVUploadMailGreetingRequest.h"
#include "ui/common/PbxText.h"
#include "ui/voicemail/VoicemailBox.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMediaDevices>
#include <QUuid>
#include <algorithm>
#include <iterator>
#include <QtEndian>

namespace tarnel {
namespace {

const Logger kGreetingManagerLog("Greetings");

// Both tables are indexed by row, so row 0 is "busy" with its busy title and row 3 is "greet" with
// the name prompt; typeOf, rowOf and titleOf all rely on this shared order.
const char *const kGreetingTypes[GreetingManager::kRowCount] = {"busy", "unavail", "temp", "greet"};
const char *const kGreetingTitleKeys[GreetingManager::kRowCount] = {
    "com.corvanta.tarnel.greeting.busy", "com.corvanta.tarnel.greeting.unavailable",
    "com.corvanta.tarnel.greeting.temporary", "com.corvanta.tarnel.greeting.namePrompt"};

// Appends the value's bytes lowest first, as the RIFF/WAV format requires on any host byte order.
void putLe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}
void putLe16(QByteArray &out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

} // namespace

// Builds the 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte data chunk header, which
// makes 44 bytes. stop() checks for exactly this length.
QByteArray WavFile::header(quint32 dataBytes)
{
    QByteArray h;
    h.reserve(44);
    h.append("RIFF");
    // The RIFF size counts everything after its own 8 bytes. One second of audio (8000 bytes)
    // gives 36 + 8000 = 8036.
    putLe32(h, 36 + dataBytes);
    h.append("WAVE");
    h.append("fmt ");
    putLe32(h, 16);
    putLe16(h, 1); // linear PCM
    putLe16(h, kChannels);
    putLe32(h, kSampleRate);
    // Byte rate 8000 * 1 * 8 / 8 = 8000 per second; the next field, block align, is 1 byte per
    // sample frame.
    putLe32(h, kSampleRate * kChannels * kBitsPerSample / 8);
    putLe16(h, kChannels * kBitsPerSample / 8);
    putLe16(h, kBitsPerSample);
    h.append("data");
    putLe32(h, dataBytes);
    return h;
}

GreetingRecorder::GreetingRecorder(SourceOpener openSource, QObject *parent)
    : QObject(parent), m_openSource(std::move(openSource))
{}

GreetingRecorder::~GreetingRecorder()
{
    // Deleting the owner takes down the sample source before the file is closed and removed.
    delete m_sourceOwner;
    // The file holds the user's voice: once its recorder is gone nothing reads it any more.
    discard();
}

QString GreetingRecorder::recordingsFolder()
{
    const QString folder = Paths::cacheDir() + QStringLiteral("/greetings");
    // Returns empty when the folder cannot be made private, and record() then fails rather than
    // write elsewhere.
    return Paths::makePrivateFolder(folder) ? folder : QString();
}

int GreetingRecorder::removeLeftovers(const QDateTime &before)
{
    const QString folder = Paths::cacheDir() + QStringLiteral("/greetings");
    int removed = 0;
    // Hidden and system files are included. A file that fails to be removed is not counted.
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("*.wav")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &file : files) {
        // A recording this run has started since is not a leftover.
        if (file.lastModified() < before && QFile::remove(file.filePath()))
            ++removed;
    }
    return removed;
}

void GreetingRecorder::removeLeftoversInBackground()
{
    // The time is taken on the calling thread before the hand-off, so a recording started after
    // this call keeps its file even if the worker runs later.
    runOnThreadPool([before = QDateTime::currentDateTime()] { removeLeftovers(before); });
}

void GreetingRecorder::discard()
{
    // Closes the file before removing it, so the removal never acts on a file still open for
    // writing.
    m_file.reset();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

bool GreetingRecorder::record()
{
    if (isRecording() || !m_openSource)
        return false;
    // The path is made once per recorder. A later record() after a cancel truncates and reuses the
    // same file.
    if (m_path.isEmpty()) {
        const QString folder = recordingsFolder();
        if (folder.isEmpty())
            return false;
        m_path = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".wav"));
    }
    m_file = std::make_unique<QFile>(m_path);
    // Private from its creation: the user's voice.
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        discard();
        return false;
    }
    // The permissions passed to open() apply only when it creates the file. This also narrows a
    // file that already existed at the path.
    m_file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_dataBytes = 0;
    // Placeholder header with a zero data size; stop() seeks back and rewrites it with the real
    // count.
    m_file->write(WavFile::header(0));
    // Whatever the opener creates is parented here, so deleting this one object stops and frees
    // the whole source.
    m_sourceOwner = new QObject(this);
    m_source = m_openSource(m_sourceOwner);
    if (!m_source) {
        // No microphone: no header-only file is left behind.
        delete m_sourceOwner;
        m_sourceOwner = nullptr;
        discard();
        return false;
    }
    // Samples arrive only through readyRead; between signals they wait in the source's device.
    connect(m_source, &QIODevice::readyRead, this, &GreetingRecorder::readSamples);
    return true;
}

void GreetingRecorder::readSamples()
{
    if (!m_source || !m_file)
        return;
    const QByteArray samples = m_source->readAll();
    if (samples.isEmpty())
        return;
    m_file->write(samples);
    m_dataBytes += quint32(samples.size());
}

void GreetingRecorder::stop()
{
    if (!isRecording())
        return;
    // Drains samples buffered since the last readyRead before the source is deleted, so the tail
    // of the recording is kept.
    readSamples();
    delete m_sourceOwner; // stops the source
    m_sourceOwner = nullptr;
    m_source = nullptr;
    // A failed seek, a short header write or a failed flush all report false through finished.
    bool ok = m_file->seek(0) && m_file->write(WavFile::header(m_dataBytes)) == 44;
    ok = m_file->flush() && ok;
    m_file->close();
    m_file.reset();
    emit finished(ok);
}

GreetingRecorder::SourceOpener microphoneSource(const QString &deviceName)
{
    return [deviceName](QObject *owner) -> QIODevice * {
        // Falls back to the default input when the name is empty or no input's description
        // contains it. The first case-insensitive match wins.
        QAudioDevice device = QMediaDevices::defaultAudioInput();
        for (const QAudioDevice &input : QMediaDevices::audioInputs())
            if (!deviceName.isEmpty() && input.description().contains(deviceName, Qt::CaseInsensitive)) {
                device = input;
                break;
            }
        if (device.isNull())
            return nullptr;
        QAudioFormat format;
        format.setSampleRate(WavFile::kSampleRate);
        format.setChannelCount(WavFile::kChannels);
        format.setSampleFormat(QAudioFormat::UInt8);
        auto *source = new QAudioSource(device, format, owner);
        // start() without a device gives the QIODevice the source writes samples into, read by the
        // recorder.
        return source->start();
    };
}

GreetingManager::GreetingManager(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &GreetingManager::tick);
}

GreetingManager::~GreetingManager() = default;

void GreetingManager::setSources(Sources sources)
{
    m_sources = std::move(sources);
    // The old recorder's destructor removes any file it was writing.
    delete m_recorder;
    // Another account's lists and changes say nothing of this one's greetings.
    m_lists.reset();
}

QString GreetingManager::typeOf(int row)
{
    return row >= 0 && row < kRowCount ? QString::fromLatin1(kGreetingTypes[row]) : QString();
}

int GreetingManager::rowOf(const QString &type)
{
    for (int row = 0; row < kRowCount; ++row)
        if (type == QLatin1String(kGreetingTypes[row]))
            return row;
    return -1;
}

QString GreetingManager::titleOf(int row)
{
    return row >= 0 && row < kRowCount ? pbxText(QString::fromLatin1(kGreetingTitleKeys[row])) : QString();
}

QString GreetingManager::recordingTimeText(qint64 seconds)
{
    // Example: 125 seconds gives "02:05", and 3605 seconds gives "00:05" because the minutes wrap
    // at 60.
    return QStringLiteral("%1:%2")
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString GreetingManager::fileName(int row) const
{
    return hasGreeting(row) ? typeOf(row) + QStringLiteral(".mp3") : QString();
}

QString GreetingManager::token() const { return m_sources.profile ? m_sources.profile->networkToken() : QString(); }
QString GreetingManager::extension() const { return m_sources.profile ? m_sources.profile->extension() : QString(); }
QString GreetingManager::folder() const
{
    return m_sources.profile ? MailGreetingFiles::folder(m_sources.profile->server(), extension()) : QString();
}

template<typename R>
void GreetingManager::send(const std::shared_ptr<R> &request, QVXRequestRunner::Completion<R> succeeded,
                           bool quietFailure)
{
    // The failure handler always logs. Only the user-facing message is optional.
    m_requests.start(request, std::move(succeeded), [this, quietFailure](R &) {
        kGreetingManagerLog.info("Fail");
        if (!quietFailure)
            emit failed(pbxText(QStringLiteral("com.corvanta.tarnel.greeting.error.failed")));
    });
}

void GreetingManager::load()
{
    // Rows are cleared before asking, so a failed or missing request leaves every row empty.
    for (bool &has : m_hasGreeting)
        has = false;
    auto request = QVXNetworkTokenRequest::create<QVGetMailBoxGreetingRequest>(token(), extension());
    // Without a token request nothing is loading. With one, loading stays true until a well-formed
    // list arrives.
    m_loading = request != nullptr;
    emit changed();
    if (!request)
        return;
    // Numbered as sent: an answer overtaken by a later one's, or asked before a change made here, is known.
    const quint64 asked = m_lists.ask();
    // A failed list leaves the rows loading, as nothing is known of them.
    send(
        request, [this, asked](QVGetMailBoxGreetingRequest &list) { listDidArrive(list.responseJSON(), asked); },
        true);
}

bool GreetingManager::record(int row)
{
    // A row that already holds a greeting must be deleted before it can be recorded again.
    if (m_recordingRow || row < 0 || row >= kRowCount || hasGreeting(row))
        return false;
    // The recorder is made lazily and kept across cancels, so its file name is reused.
    if (!m_recorder)
        m_recorder = new GreetingRecorder(m_sources.openSource, this);
    if (!m_recorder->record()) {
        // No microphone (or no file): the row stays as it was and says why.
        kGreetingManagerLog.info("fail to set up recorder");
        emit failed(pbxText(QStringLiteral("com.corvanta.tarnel.greeting.error.noMicrophone")));
        return false;
    }
    m_recordingRow = row;
    m_cancel = false;
    // Holds the start time in milliseconds since the epoch; tick() turns the difference into whole
    // seconds.
    m_recordingSeconds = QDateTime::currentMSecsSinceEpoch();
    m_recordingTime = recordingTimeText(0);
    m_timer.start();
    kGreetingManagerLog.info("start recorder");
    emit changed();
    return true;
}

void GreetingManager::tick()
{
    // Example: 65,400 ms elapsed gives 65 seconds, shown as "01:05".
    m_recordingTime = recordingTimeText((QDateTime::currentMSecsSinceEpoch() - m_recordingSeconds) / 1000);
    emit changed();
}

void GreetingManager::finishRecording(bool cancel)
{
    if (!m_recordingRow || !m_recorder)
        return;
    m_cancel = cancel;
    m_timer.stop();
    m_recordingTime = recordingTimeText(0);
    const int row = *m_recordingRow;
    QPointer<GreetingRecorder> recorder = m_recorder;
    bool ok = false;
    {
        // The recorder and this object share the main thread, so finished is delivered directly
        // inside stop(). ok is therefore set before the connection is dropped. If stop() returns
        // early, ok stays false.
        QMetaObject::Connection c =
            connect(recorder, &GreetingRecorder::finished, this, [&ok](bool done) { ok = done; });
        recorder->stop();
        disconnect(c);
    }
    m_recordingRow.reset();
    kGreetingManagerLog.info("audioRecorderDidFinishRecording, cancel = {}", cancel ? "true" : "false");
    // A failed or cancelled recording is discarded and the recorder kept, so the next record()
    // writes over the same path.
    if (!ok || cancel) {
        // Nothing the user cancelled stays on disk; the recorder records over the same name next time.
        recorder->discard();
    } else {
        QFile file(recorder->filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            kGreetingManagerLog.info("Fail to send audio record");
            recorder->discard();
        } else {
            const QByteArray data = file.readAll();
            file.close();
            // The upload gets the recorded bytes in memory, so the file can be removed right away.
            // Deleting the recorder then clears m_recorder through the QPointer.
            upload(row, data, QFileInfo(recorder->filePath()).fileName());
            // The next recording gets a new recorder and file; this one's file goes once read.
            QFile::remove(recorder->filePath());
            delete m_recorder;
        }
    }
    emit changed();
}

bool GreetingManager::uploadFile(int row, const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        kGreetingManagerLog.info("unable to get data");
        emit failed(pbxText(QStringLiteral("com.corvanta.tarnel.greeting.error.unreadable")));
        return false;
    }
    return upload(row, file.readAll(), QFileInfo(path).fileName());
}

bool GreetingManager::upload(int row, const QByteArray &data, const QString &fileName)
{
    auto request =
        QVXNetworkTokenRequest::create<QVUploadMailGreetingRequest>(token(), extension(), data, typeOf(row), fileName);
    if (!request)
        return false;
    send(request, [this](QVUploadMailGreetingRequest &uploaded) {
        kGreetingManagerLog.info("Upload sucess");
        const int row = rowOf(uploaded.greetingType());
        // The change is stored in m_lists as well, so a list asked before this upload cannot mark
        // the row empty again.
        if (row >= 0)
            m_hasGreeting[row] = m_lists.changedHere(row).held = true;
        emit changed();
    });
    return true;
}

void GreetingManager::play(int row)
{
    const QString type = typeOf(row);
    const QString dir = folder();
    if (type.isEmpty() || dir.isEmpty() || !QDir().mkpath(dir)) {
        kGreetingManagerLog.info("Cannot create directory for voicemail {}", type.toStdString());
        return;
    }
    const QString file = MailGreetingFiles::file(dir, type);
    // The download writes to this same path, so removing it first means an old copy is never
    // played.
    QFile::remove(file); // every play downloads afresh
    send(QVXNetworkTokenRequest::create<QVDownloadMailGreetingRequest>(token(), extension(), type, file),
         [this](QVDownloadMailGreetingRequest &download) {
             kGreetingManagerLog.info("Download sucess");
             if (m_sources.playback)
                 m_sources.playback->play(download.writeToURL(), VoicemailBox::kPlayerTitle);
         });
}

void GreetingManager::deleteRow(int row)
{
    // Only a row that holds a greeting asks for confirmation; confirmDelete itself does not check.
    if (hasGreeting(row))
        emit deleteConfirmationRequested(row);
}

void GreetingManager::confirmDelete(int row)
{
    const QString type = typeOf(row);
    if (!type.isEmpty())
        send(QVXNetworkTokenRequest::create<QVDeleteMailGreetingRequest>(token(), type, extension(), folder()),
             [this](QVDeleteMailGreetingRequest &removal) {
                 kGreetingManagerLog.info("Delete sucess");
                 const int row = rowOf(removal.greetingType());
                 if (row >= 0)
                     m_hasGreeting[row] = m_lists.changedHere(row).held = false;
                 emit changed();
             });
}

void GreetingManager::listDidArrive(const QJsonValue &reply, quint64 asked)
{
    const QJsonObject object = reply.toObject();
    // A malformed reply is dropped before its number is taken, so a well-formed reply to the same
    // request is still accepted.
    if (!reply.isObject() || object.isEmpty() || !object.value(QLatin1String("data")).isArray())
        return;
    if (!m_lists.take(asked))
        return; // a list asked after this one is shown already
    bool held[kRowCount] = {false, false, false, false};
    bool whole = true;
    for (const QJsonValue &entry : object.value(QLatin1String("data")).toArray()) {
        const QJsonValue name = entry.toObject().value(QLatin1String("filename"));
        // A non-object entry yields an empty object here, so the string check rejects it too. Rows
        // held by entries read so far are still kept.
        if (!entry.isObject() || !name.isString()) {
            whole = false;
            break;
        }
        const int row = rowOf(name.toString());
        if (row >= 0)
            held[row] = true;
    }
    // What was recorded, chosen or deleted here since the list was asked is newer than the list.
    m_lists.forEachChange([&held](int row, const GreetingChange &change) { held[row] = change.held; });
    std::copy(std::begin(held), std::end(held), std::begin(m_hasGreeting));
    // An incomplete list updates the rows but keeps loading true and emits no change.
    if (!whole)
        return;
    m_loading = false;
    emit changed();
}

} // namespace tarnel
