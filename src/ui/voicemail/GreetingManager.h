#pragma once

#include "foundation/net/ListReplies.h"
#include "foundation/net/QVXRequestRunner.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QJsonValue>
#include <QList>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace tarnel {

class AudioPlayback;
class QVXUserProfile;

// The WAV file a greeting is recorded into: 8 kHz, 8-bit unsigned, mono PCM. The header is written at the
// start and completed when the recording ends.
class WavFile
{
public:
    static constexpr int kSampleRate = 8000;
    static constexpr int kBitsPerSample = 8;
    static constexpr int kChannels = 1;
    // The 44-byte header for `dataBytes` bytes of samples.
    static QByteArray header(quint32 dataBytes);
};

// Records a greeting from a source of 8 kHz 8-bit mono samples (the chosen microphone in the program, a test
// source in tests) into a WAV file in the program's own private folder (recordingsFolder()), removed with
// the recorder (or when a recording is cancelled or fails). A session ended by a signal runs no destructor:
// what it left there is removed at the next start (removeLeftoversInBackground()). Main thread.
class GreetingRecorder : public QObject
{
    Q_OBJECT
public:
    // Opens the sample source (the recorder reads it whenever it has data); null when it cannot be opened.
    using SourceOpener = std::function<QIODevice *(QObject *owner)>;
    explicit GreetingRecorder(SourceOpener openSource, QObject *parent = nullptr);
    ~GreetingRecorder() override;

    // The file the recorder writes ("<recordingsFolder>/<unique>.wav"), made once per recorder.
    const QString &filePath() const { return m_path; }
    // "<cache>/greetings": 0700, the user's alone, never the shared temporary folder.
    static QString recordingsFolder();
    // The start of a session: the recordings an earlier run of the program left (written before now) go, on a
    // worker.
    static void removeLeftoversInBackground();
    // The same at once (tests); answers how many files went.
    static int removeLeftovers(const QDateTime &before);
    bool isRecording() const { return m_source != nullptr; }
    // Starts a recording over the file (a cancelled one is overwritten); false when the file or the source
    // cannot be opened.
    bool record();
    // Ends the recording: the rest of the source is read, the header completed; `finished` follows.
    void stop();
    // Removes the file (a cancelled or failed recording). The recorder removes it too when it goes.
    void discard();

signals:
    void finished(bool ok);

private:
    void readSamples();

    SourceOpener m_openSource;
    QString m_path;
    std::unique_ptr<QFile> m_file;
    QPointer<QIODevice> m_source;
    QObject *m_sourceOwner = nullptr;
    quint32 m_dataBytes = 0;
};

// The microphone as a sample source: the default input, or the one whose description is `deviceName`.
GreetingRecorder::SourceOpener microphoneSource(const QString &deviceName = QString());

// The greeting screen's state: the four greetings (busy, unavailable, temporary, name prompt), which the
// server holds, the one being recorded and for how long, and the requests that list, upload, download (to
// play) and delete them.
class GreetingManager : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<const QVXUserProfile> profile;
        AudioPlayback *playback = nullptr;
        GreetingRecorder::SourceOpener openSource;
    };
    static constexpr int kRowCount = 4;

    explicit GreetingManager(QObject *parent = nullptr);
    ~GreetingManager() override;
    void setSources(Sources sources);

    // The wire type of a row ("busy", "unavail", "temp", "greet") and its title; -1 for another type.
    static QString typeOf(int row);
    static int rowOf(const QString &type);
    static QString titleOf(int row);
    // Seconds as "mm:ss", the minutes wrapping after 59.
    static QString recordingTimeText(qint64 seconds);

    bool isLoading() const { return m_loading; }
    bool hasGreeting(int row) const { return row >= 0 && row < kRowCount && m_hasGreeting[row]; }
    // "busy.mp3" for a greeting on the server; empty otherwise.
    QString fileName(int row) const;
    std::optional<int> recordingRow() const { return m_recordingRow; }
    QString recordingTime() const { return m_recordingTime; }
    GreetingRecorder *recorder() const { return m_recorder; }

    // Asks the server which greetings it holds.
    void load();
    // Recording: one row at a time; Done uploads the file, Cancel drops it.
    bool record(int row);
    void finishRecording(bool cancel);
    // Uploads the file at `path` as the row's greeting.
    bool uploadFile(int row, const QString &path);
    // Downloads the row's greeting afresh and plays it.
    void play(int row);
    // Asks for the confirmation of a deletion (`deleteConfirmationRequested`), then confirmDelete(row).
    void deleteRow(int row);
    void confirmDelete(int row);
    // The server's list of the greetings it holds: the answer to the load() numbered `asked` (the loads are
    // numbered from 1 as sent). It replaces the rows, unless the answer to a later load came first (then it
    // changes nothing); a greeting recorded, chosen or deleted here since it was asked stays as it is now
    // until the answer to a load asked after that. A list not as expected changes nothing after its first
    // wrong entry.
    void listDidArrive(const QJsonValue &reply, quint64 asked);

signals:
    void changed();
    void deleteConfirmationRequested(int row);
    void failed(const QString &text);

private:
    QString token() const;
    QString extension() const;
    QString folder() const;
    bool upload(int row, const QByteArray &data, const QString &fileName);
    // A failure is told to the user (`failed`) unless `quietFailure`.
    template<typename R>
    void send(const std::shared_ptr<R> &request, QVXRequestRunner::Completion<R> succeeded, bool quietFailure = false);
    void tick();
    void recorderFinished(bool ok);

    Sources m_sources;
    bool m_hasGreeting[kRowCount] = {false, false, false, false};
    bool m_loading = false;
    std::optional<int> m_recordingRow;
    bool m_cancel = false;
    QPointer<GreetingRecorder> m_recorder;
    QTimer m_timer;
    qint64 m_recordingSeconds = 0;
    QString m_recordingTime;
    QVXRequestRunner m_requests;
    // Whether the server holds the row's greeting, as this program made it so (an upload or a delete that
    // succeeded).
    struct GreetingChange {
        bool held = false;
    };
    ListReplies<int, GreetingChange> m_lists;
};

} // namespace tarnel
