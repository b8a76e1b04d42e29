#pragma once

#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVMessage.h"

#include <QAudioDevice>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class QAudioSource;
class QIODevice;

namespace tarnel {

namespace chatstore {
class Context;
}

// Something that records sound into a file: the microphone in the program, a double in tests where there is
// none. `stop` ends the recording; `finished` follows (at once or later), saying whether a file was
// completed.
class VoiceRecorder : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // Sets the recorder up to write `path`; false when it cannot be.
    virtual bool prepare(const QString &path) = 0;
    virtual void record() = 0;
    virtual void stop() = 0;
    virtual QString filePath() const = 0;

signals:
    void finished(bool successfully);
};

// What a take of `takeMs` keeps of the 16-bit samples the microphone handed over: at most the take's length,
// the newest of them, in whole frames.
QByteArray samplesOfTake(const QByteArray &received, qint64 takeMs, int sampleRate, int channels);

// The microphone through Qt Multimedia, 8 kHz, one channel (the sound server converts whatever the
// microphone gives), encoded on a worker thread when the recording stops as AAC in an MPEG-4 audio (".m4a")
// file. The samples stay in memory until then, so no part of a clip is on disk while it records. The
// microphone is the one whose name contains `deviceName` (the call settings' choice), else the desktop's
// default input.
class QtVoiceRecorder : public VoiceRecorder
{
    Q_OBJECT
public:
    explicit QtVoiceRecorder(const QString &deviceName, QObject *parent = nullptr);
    ~QtVoiceRecorder() override;

    static constexpr int kSampleRate = 8000;
    static constexpr int kChannels = 1;

    bool prepare(const QString &path) override;
    void record() override;
    void stop() override;
    QString filePath() const override { return m_path; }
    // How long the last take lasted, from the microphone's start to stop(): the clip is never longer.
    qint64 takeMilliseconds() const { return m_takeMs; }

private:
    void readSamples();

    QString m_deviceName;
    QString m_path;
    QAudioDevice m_device;
    std::unique_ptr<QAudioSource> m_source;
    QPointer<QIODevice> m_input;
    QByteArray m_samples;
    QElapsedTimer m_take;
    qint64 m_takeMs = 0;
    std::shared_ptr<bool> m_alive;
};

// Keeps the length of every voice clip with its attachment (QVAttachment::duration): a clip recorded here once
// its file is in place, a received one once its download ends. The file is read off the main thread; the
// length is stored through the attachment's own context. A clip whose length is known is not read again.
// Main thread.
class ClipLengthKeeper : public QObject
{
    Q_OBJECT
public:
    explicit ClipLengthKeeper(QObject *parent = nullptr);
    ~ClipLengthKeeper() override;

    // Reads and stores the length of a voice clip whose file is on disk (anything else: nothing).
    void measure(const chatstore::QVAttachmentPtr &attachment);
    // Readings still on their way.
    int pendingCount() const { return int(m_pending.size()); }

signals:
    void measured(const QString &messageUid, qint64 milliseconds);

private:
    // The clips being read, by message uid; the store's objects never leave the main thread.
    QHash<QString, chatstore::QVAttachmentPtr> m_pending;
    std::shared_ptr<bool> m_alive;
};

// The chat room's voice clips: the send button records when nothing is typed or pending, the recording bar
// shows the elapsed time, and send turns the clip into an outgoing "[audio clip]" message with one
// "audio/mp4" attachment (type 1), stored on the main context, its file moved into the attachment's place and
// uploaded (the chat engine sends the message once the upload succeeds). Recordings are written into a
// folder of the user's alone and never outlive their clip: a cancelled recording is deleted, a sent one
// moved away. A clip whose file cannot be moved into place leaves its message failed, for the user to see.
// Main thread.
class VoiceClipSession : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::function<std::unique_ptr<VoiceRecorder>()> makeRecorder;
        std::function<chatstore::Context *()> mainContext;
        std::function<chatstore::QVContactPtr()> localContact;
        std::function<chatstore::QVConversationPtr()> conversation;
        // The message the user is answering (none: not replying); `replySent` closes the reply.
        std::function<chatstore::QVMessagePtr()> replyMessage;
        std::function<void()> replySent;
        // Defaults: rename (copy and remove across file systems), QVAttachment::uploadToServer, the clock,
        // privateComposerFolder("voice").
        std::function<bool(const QString &from, const QString &to)> moveFile;
        std::function<void(chatstore::QVAttachment &attachment)> upload;
        std::function<QDateTime()> now;
        QString folder;
    };

    static inline const QString kClipText = QStringLiteral("[audio clip]");
    static inline const QString kClipMIMEType = QStringLiteral("audio/mp4");

    explicit VoiceClipSession(QObject *parent = nullptr);
    ~VoiceClipSession() override;
    void setSources(Sources sources);

    bool isRecording() const { return m_recording; }
    // The elapsed time of the running recording as "mm:ss" ("00:00" when none runs).
    QString durationText() const;
    // Seconds as "mm:ss"; the minutes wrap after 59 (an hour shows "00:00").
    static QString durationText(qint64 seconds);
    // The recording file of the current recorder (empty when none was set up).
    QString recordingPath() const;
    // The lengths of the clips sent from here and of those downloaded while the room is open.
    ClipLengthKeeper &clipLengths() { return m_lengths; }

    void start();
    // Stops the recording and sends it (cancelled: discards it).
    void send() { stop(false); }
    void cancel() { stop(true); }

signals:
    void recordingChanged(bool recording);
    void durationChanged(const QString &text);
    // A clip became a message (stored; its upload started unless the move failed).
    void clipStored(const chatstore::QVMessagePtr &message);

private:
    void stop(bool cancelled);
    void recorderFinished(bool successfully);
    QDateTime now() const;

    Sources m_sources;
    ClipLengthKeeper m_lengths;
    std::unique_ptr<VoiceRecorder> m_recorder;
    QTimer m_timer;
    QDateTime m_startTime;
    bool m_recording = false;
    QList<bool> m_stops; // cancelled or not, one per stop not yet answered by the recorder
};

} // namespace tarnel
