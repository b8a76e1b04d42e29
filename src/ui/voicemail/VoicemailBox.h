#pragma once

#include "foundation/Error.h"
#include "foundation/net/ListReplies.h"
#include "foundation/net/QVXRequestRunner.h"
#include "pbx/QVVoicemailRecord.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tarnel {

class QVDeleteVoicemailRequest;
class QVDownloadVoicemailRequest;
class QVViewVoicemailRequest;
class QVXUserProfile;

// Where a message (or a greeting) plays: the program's player window, a recording sink in tests.
class AudioPlayback
{
public:
    virtual ~AudioPlayback() = default;
    // Plays the local file in a window titled `title`, starting at once; the window's own controls pause,
    // seek and play it again.
    virtual void play(const QString &file, const QString &title) = 0;
};

// The voice-mail tab's state: the mailbox as last fetched (in the server's order), which rows are ticked,
// which have their file on disk or a download running, and the requests that list, download, mark read and
// delete messages. The list is fetched again whenever the tab appears and on every SIP NOTIFY. A reload of
// the list, a mark-read and a delete clear every tick.
class VoicemailBox : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        // The signed-in account: its token authorises, its extension names the mailbox, its server and
        // extension name the folder the messages are downloaded into.
        std::shared_ptr<const QVXUserProfile> profile;
        // Places a call to the caller (number, display name, with video).
        std::function<void(const QString &, const QString &, bool)> placeCall;
        AudioPlayback *playback = nullptr;
    };
    struct Row {
        QVVoicemailRecord record;
        bool ticked = false;
        bool hasFile = false;
        bool downloading = false;
    };
    static inline const QString kPlayerTitle = QStringLiteral("Voicemail");

    explicit VoicemailBox(QObject *parent = nullptr);
    ~VoicemailBox() override;

    void setSources(Sources sources);
    const Sources &sources() const { return m_sources; }

    int count() const { return int(m_rows.size()); }
    const Row &row(int index) const { return m_rows.at(index); }
    int rowOf(const QString &vmId) const;
    QString mailboxFolder() const;
    // The records of the ticked rows, in row order.
    QList<QVVoicemailRecord> tickedRecords() const;
    // Every row is ticked (and there is one): what the bar's "Select all" box shows.
    bool allTicked() const;
    // Where the save panel opens: the documents folder when it exists, otherwise the home folder (never the
    // program's working folder, where a missing documents folder left the panel).
    static QString saveFolder(const QString &documents, const QString &home);

    // "Name <number>", as the row shows the caller.
    static QString callerText(const QVVoicemailRecord &record);
    // The duration in seconds as "mm:ss" within the hour; "00:00" for a text that is no whole number.
    static QString durationText(const QString &duration);
    // The file name the save panel suggests for the ticked messages: "Voicemail.mp4" for one video message,
    // "Voicemail.mp3" for one audio message, "Voicemail.zip" for several; empty for none.
    static QString suggestedSaveName(const QList<QVVoicemailRecord> &ticked);
    // What the user is told of a failed request: what really happened (no answer in time, no way to the
    // server, the server's refusal with its status, the file not stored here), never "did not answer" for a
    // server that answered.
    static QString failureText(const Error &error);

    // Asks the server for the list. The reply is read, and the messages' folders and files looked at, on a
    // worker thread; the rows are replaced on the main thread once that is done. Replies replace the list
    // in the order they arrived: one whose reading finishes after a later one's changes nothing.
    void fetch();
    // The worker's part: the reply's records with their file state (any thread).
    static QList<Row> readRows(const QJsonValue &reply, const QString &mailboxFolder);
    // The main thread's part.
    void replaceRows(const QList<Row> &rows);
    void setTicked(int index, bool ticked);
    void toggleTicked(int index);
    void setAllTicked(bool ticked);
    // The bar's actions on the ticked messages; false (nothing sent) when none is ticked.
    bool markTickedAsRead();
    // Asks for the confirmation of the ticked messages' deletion (`deleteConfirmationRequested`).
    bool deleteTicked();
    // Saves the ticked messages into `path` (replacing a file there): one message in its own kind, several
    // as one archive.
    bool saveTickedTo(const QString &path);
    // Per row.
    void deleteRow(int index);
    void confirmDelete(const QString &ids);
    void download(int index);
    // Plays the message; one whose file is not here yet is downloaded first and played once it has arrived
    // (pressing Play again meanwhile changes nothing). Marks an unread message read either way.
    void play(int index);
    // The message waiting for its download to be played (empty for none).
    QString pendingPlay() const { return m_pendingPlay; }
    // The messages of the list not read yet.
    int unreadCount() const;
    void callBack(int index, bool video);

signals:
    void aboutToReset();
    void didReset();
    void aboutToRemoveRow(int index);
    void rowRemoved();
    void rowsChanged(int first, int last);
    // The user must confirm deleting these ids (joined by ","); answer with confirmDelete(ids).
    void deleteConfirmationRequested(const QString &ids);
    // A request failed (`text` says how, for the user); the list stays as it was.
    void requestFailed(const QString &text);
    // A save into a file of the user's finished (`ok`: written).
    void saveFinished(bool ok);

private:
    QString token() const;
    QString extension() const;
    // Every failure is logged and told (`requestFailed`), after `failed` when one is given.
    template<typename R>
    void send(const std::shared_ptr<R> &request, QVXRequestRunner::Completion<R> succeeded,
              QVXRequestRunner::Completion<R> failed = {});
    void downloadDidEnd(const QVDownloadVoicemailRequest &download, bool ok);
    void didDelete(const QVDeleteVoicemailRequest &removal);
    void didMarkRead(const QVViewVoicemailRequest &view);
    void listDidArrive(const QJsonValue &reply, quint64 asked);
    // What this program changed of the messages that the list just taken does not know of yet.
    void keepLocalChanges(QList<Row> &rows) const;
    void clearTicks();
    void changed(int index);
    bool startDownload(int index);
    void announceUnreadCount();

    Sources m_sources;
    QList<Row> m_rows;
    // A message heard, deleted or fetched here while lists asked before it were on their way: such a list
    // describes the mailbox before the change and must not undo it.
    struct LocalChange {
        bool read = false;
        bool deleted = false;
        bool hasFile = false;
    };
    ListReplies<QString, LocalChange> m_lists;
    QString m_pendingPlay; // the message Play is waiting to download
    QVXRequestRunner m_requests;
};

} // namespace tarnel
