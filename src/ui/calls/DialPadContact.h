#pragma once

#include "directory/QVXPhonebookRecord.h"
#include "foundation/net/QVXRequestRunner.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace tarnel {

class ExitWait;
class QVXAddPhonebookRecordRequest;
class QVXPhonebookManager;
class QVXUserProfile;

// The dial pad's add-to-phonebook without a window: the record the edit form made from the typed number goes
// to the server phonebook (one attempt); the server's copy joins the phonebook (saved) and the phonebook
// screens hear of it. A refusal changes nothing and says so (`failed`). Main thread only.
class DialPadContactSaver : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<const QVXUserProfile> userProfile;
        QPointer<QVXPhonebookManager> phonebookManager;
    };
    explicit DialPadContactSaver(QObject *parent = nullptr);
    void setSources(Sources sources) { m_sources = std::move(sources); }

    // The account may add entries to the server phonebook (the server still judges).
    bool canAdd() const;
    // Sends the record; false when nothing was sent (not allowed, no record, no token).
    bool save(const QVXPhonebookRecordPtr &record);
    int requestsInFlight() const { return m_requests.inFlight(); }
    // An app-wide exit (quit, sign-out) while an add is on its way waits for its answer, as the phonebook tab's
    // changes do: `answer(true)` at once when none is, else once it was taken; a refusal has been told (`failed`)
    // and stops the exit. Bounded, and the user may leave it (exitWait()).
    void askToEnd(std::function<void(bool proceed)> answer);
    ExitWait &exitWait() { return *m_endWait; }

signals:
    // The server's copy, now in the phonebook.
    void saved(const tarnel::QVXPhonebookRecordPtr &record);
    // The text the screen shows.
    void failed(const QString &text);

private:
    void didAdd(const QVXAddPhonebookRecordRequest &request);
    // After an answer: an exit waiting goes on (or stops, after a refusal) once nothing else is on its way.
    void answered(bool taken);

    Sources m_sources;
    QVXRequestRunner m_requests;
    ExitWait *m_endWait;
    bool m_endRefused = false;
};

} // namespace tarnel
