#include "ui/chat/composer/VoiceClips.h"

#include "chatstore/Context.h"
#include "chatstore/StoreEvents.h"
#include "foundation/HandOver.h"
#include "foundation/Log.h"
#include "ui/chat/composer/AacFile.h"
#include "ui/chat/composer/PendingAttachments.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QThreadPool>
#include <QUuid>

namespace tarnel {

using namespace chatstore;

namespace {

const Logger kVoiceClipsLog("VoiceClips");

bool voiceClipMove(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (QFile::rename(from, to))
        return true;
    // Another file system: copied, then the recording removed.
    if (!QFile::copy(from, to))
        return false;
    QFile::remove(from);
    return true;
}

} // namespace

QByteArray samplesOfTake(const QByteArray &received, qint64 takeMs, int sampleRate, int channels)
{
    // A sound server may hand over more than the take: what its source had buffered before the take began
    // (a silent or virtual microphone gives it out in bursts). The clip is the take's length of the newest
    // samples, so its stored length is the one the user recorded.
    const qint64 frameBytes = qint64(channels) * qint64(sizeof(qint16));
    const qint64 takeBytes = std::max<qint64>(0, takeMs) * sampleRate / 1000 * frameBytes;
    const qint64 whole = received.size() - received.size() % frameBytes;
    return received.first(whole).last(qMin(whole, takeBytes));
}

QtVoiceRecorder::QtVoiceRecorder(const QString &deviceName, QObject *parent)
    : VoiceRecorder(parent), m_deviceName(deviceName), m_alive(std::make_shared<bool>(true))
{}

QtVoiceRecorder::~QtVoiceRecorder()
{
    *m_alive = false;
    if (m_source)
        m_source->stop();
    // Whoever wanted the clip has taken it by now (moved away); a clip still being encoded when its room
    // closes is removed here, or by the worker once it sees the recorder gone.
    m_alive.reset();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

bool QtVoiceRecorder::prepare(const QString &path)
{
    m_device = QMediaDevices::defaultAudioInput();
    if (!m_deviceName.isEmpty())
        for (const QAudioDevice &input : QMediaDevices::audioInputs())
            if (input.description().contains(m_deviceName, Qt::CaseInsensitive)) {
                m_device = input;
                break;
            }
    if (m_device.isNull())
        return false;
    m_path = path;
    return true;
}

void QtVoiceRecorder::record()
{
    if (m_device.isNull() || m_source)
        return;
    // A cancelled recording left nothing behind: the next one starts a new file under the same name.
    QFile::remove(m_path);
    m_samples.clear();
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(kChannels);
    format.setSampleFormat(QAudioFormat::Int16);
    m_source = std::make_unique<QAudioSource>(m_device, format);
    m_input = m_source->start();
    if (!m_input) {
        kVoiceClipsLog.warn("the microphone could not be opened");
        m_source.reset();
        return;
    }
    connect(m_input, &QIODevice::readyRead, this, &QtVoiceRecorder::readSamples);
    m_take.start();
    m_takeMs = 0;
}

void QtVoiceRecorder::readSamples()
{
    if (m_input)
        m_samples += m_input->readAll();
}

void QtVoiceRecorder::stop()
{
    if (!m_source) {
        emit finished(false);
        return;
    }
    readSamples();
    m_takeMs = m_take.elapsed();
    m_source->stop();
    m_source.reset();
    m_input.clear();
    const QByteArray samples = samplesOfTake(std::exchange(m_samples, QByteArray()), m_takeMs, kSampleRate, kChannels);
    const QString path = m_path;
    const std::weak_ptr<bool> alive = m_alive;
    QPointer<QtVoiceRecorder> self(this);
    // Encoding a long clip takes longer than a frame: a worker writes the file, the main thread hears back.
    runOnThreadPool([samples, path, alive, self] {
        QString error;
        const bool ok = writeAacFile(samples, kSampleRate, path, &error);
        if (!ok) {
            kVoiceClipsLog.warn("the voice clip could not be written: {}", error);
            QFile::remove(path);
        }
        if (alive.expired()) {
            // Nobody is left to take the clip: the user's voice is not left behind.
            QFile::remove(path);
            return;
        }
        runInThreadOf(self.data(), [self, ok] {
            if (self)
                emit self->finished(ok);
        });
    });
}

ClipLengthKeeper::ClipLengthKeeper(QObject *parent) : QObject(parent), m_alive(std::make_shared<bool>(true))
{
    // A received clip is measured when its download ends, whoever asked for the download.
    connect(new StoreEvents(this), &StoreEvents::attachmentDownloaded, this, [this](const QVAttachmentPtr &a) {
        if (a)
            measure(a);
    });
}

ClipLengthKeeper::~ClipLengthKeeper()
{
    *m_alive = false;
}

void ClipLengthKeeper::measure(const QVAttachmentPtr &attachment)
{
    if (!attachment || attachment->isGone() || attachment->isDeleted()
        || attachment->attachmentType().integerValue() != AttachmentType::AudioClip || attachment->duration().hasValue())
        return;
    const QVMessagePtr message = attachment->inMessage();
    const QString uid = message ? message->uid() : QString();
    if (uid.isEmpty() || m_pending.contains(uid))
        return;
    // Built without making folders: a clip that is not on disk is simply not measured.
    const QString path = QVAttachment::attachmentFilePath(uid, attachment->fileName());
    m_pending.insert(uid, attachment);
    QPointer<ClipLengthKeeper> self(this);
    const std::weak_ptr<bool> alive = m_alive;
    runOnThreadPool([self, alive, uid, path] {
        if (alive.expired())
            return;
        const std::optional<qint64> ms = audioFileMilliseconds(path);
        runInThreadOf(self.data(), [self, uid, ms] {
            if (!self)
                return;
            const QVAttachmentPtr clip = self->m_pending.take(uid);
            if (!ms || !clip || clip->isGone() || clip->isDeleted())
                return;
            clip->setDuration(*ms);
            QString error;
            if (Context *context = clip->managedObjectContext(); context && !context->save(&error))
                kVoiceClipsLog.error("saving the length of voice clip {}: {}", uid, error);
            emit self->measured(uid, *ms);
        });
    });
}

VoiceClipSession::VoiceClipSession(QObject *parent) : QObject(parent)
{
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, [this] { emit durationChanged(durationText()); });
}

VoiceClipSession::~VoiceClipSession()
{
    if (m_recorder) {
        m_recorder->disconnect(this);
        m_recorder->stop();
        QFile::remove(m_recorder->filePath());
    }
}

void VoiceClipSession::setSources(Sources sources)
{
    m_sources = std::move(sources);
    if (!m_sources.moveFile)
        m_sources.moveFile = voiceClipMove;
    if (!m_sources.upload)
        m_sources.upload = [](QVAttachment &attachment) { attachment.uploadToServer(); };
}

QDateTime VoiceClipSession::now() const { return m_sources.now ? m_sources.now() : QDateTime::currentDateTimeUtc(); }

QString VoiceClipSession::durationText(qint64 seconds)
{
    seconds = std::max<qint64>(0, seconds) % 3600;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VoiceClipSession::durationText() const
{
    return m_startTime.isValid() ? durationText(m_startTime.secsTo(now())) : durationText(0);
}

QString VoiceClipSession::recordingPath() const { return m_recorder ? m_recorder->filePath() : QString(); }

void VoiceClipSession::start()
{
    if (m_recording)
        return;
    if (!m_recorder && m_sources.makeRecorder) {
        const QString folder =
            m_sources.folder.isEmpty() ? privateComposerFolder(QStringLiteral("voice")) : m_sources.folder;
        std::unique_ptr<VoiceRecorder> recorder = m_sources.makeRecorder();
        const QString path =
            folder + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".m4a");
        if (folder.isEmpty() || !recorder || !recorder->prepare(path)) {
            kVoiceClipsLog.warn("fail to set up recorder");
        } else {
            connect(recorder.get(), &VoiceRecorder::finished, this, &VoiceClipSession::recorderFinished);
            m_recorder = std::move(recorder);
        }
    }
    m_recording = true;
    if (m_recorder)
        m_recorder->record();
    m_startTime = now();
    m_timer.start();
    emit recordingChanged(true);
    emit durationChanged(durationText());
}

void VoiceClipSession::stop(bool cancelled)
{
    if (!m_recording)
        return;
    // Each stop is answered by one finish, which may come later: it is judged by how its own recording ended.
    m_stops << cancelled;
    m_recording = false;
    m_timer.stop();
    m_startTime = QDateTime();
    emit recordingChanged(false);
    emit durationChanged(durationText());
    if (m_recorder)
        m_recorder->stop();
}

void VoiceClipSession::recorderFinished(bool successfully)
{
    if (!m_recorder)
        return;
    const bool cancelled = m_stops.isEmpty() || m_stops.takeFirst();
    const QString path = m_recorder->filePath();
    if (!QFileInfo::exists(path)) {
        kVoiceClipsLog.warn("Fail to send audio record");
        return;
    }
    if (!successfully || cancelled) {
        // The recorder stays for the next recording; what it recorded goes now.
        QFile::remove(path);
        return;
    }
    Context *main = m_sources.mainContext ? m_sources.mainContext() : nullptr;
    const QVConversationPtr conversation = m_sources.conversation ? m_sources.conversation() : nullptr;
    const QVContactPtr local = m_sources.localContact ? m_sources.localContact() : nullptr;
    const QString fileName =
        QString::number(double(now().toMSecsSinceEpoch()) / 1000.0, 'f', 3) + QStringLiteral(".m4a");
    const auto attachment = main && conversation
        ? QVAttachment::attachmentWithFileName(fileName, kClipMIMEType, AttachmentType::AudioClip, main)
        : nullptr;
    if (!attachment) {
        kVoiceClipsLog.warn("Fail to create attachment");
        QFile::remove(path);
        return;
    }
    const QVMessagePtr reply = m_sources.replyMessage ? m_sources.replyMessage() : nullptr;
    const QVMessagePtr message =
        QVMessage::newMessageWithUid(QString(), kClipText, attachment.get(), local.get(), false, now(), true, 0,
                                     reply ? reply->uid() : QString(), conversation.get(), main, false);
    if (!message) {
        kVoiceClipsLog.warn("Fail to create attachment");
        QFile::remove(path);
        return;
    }
    if (reply && m_sources.replySent)
        m_sources.replySent();
    attachment->setInMessage(message.get());
    QString error;
    if (!main->save(&error))
        kVoiceClipsLog.error("saving voice clip {}: {}", message->uid(), error);
    const QString target = attachment->localFileURL();
    if (target.isEmpty() || !m_sources.moveFile(path, target)) {
        // Never "sending" for ever: without its file the clip cannot go, and the user sees it failed.
        kVoiceClipsLog.warn("Fail to send audio record");
        QFile::remove(path);
        message->markAsFailInManagedObjectContext(main);
        if (main->hasChanges() && !main->save(&error))
            kVoiceClipsLog.error("saving failed voice clip {}: {}", message->uid(), error);
        emit clipStored(message);
        return;
    }
    kVoiceClipsLog.info("uploading voice clip {}", message->uid());
    m_sources.upload(*attachment);
    m_lengths.measure(attachment);
    // The next clip gets a recorder and a file of its own (this one is still reporting: it goes later).
    m_recorder->disconnect(this);
    m_recorder.release()->deleteLater();
    emit clipStored(message);
}

} // namespace tarnel
