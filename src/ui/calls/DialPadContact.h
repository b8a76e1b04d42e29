#pragma once

#include "directory/QVXPhonebookRecord.h"
#include "foundation/net/QVXNetworkRequest.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace tarnel {

class QVXPhonebookManager;
class QVXUserProfile;

// The dial pad's add-to-phonebook without a window: the record the edit form made from the typed number goes
// to the server phonebook (one attempt); the server's copy joins the phonebook (saved) and the phonebook
// screens hear of it. A refusal changes nothing and says so (`failed`). Main thread only.
class DialPadContactSaver : public QObject, public QVXNetworkRequestDelegate
{
    Q_OBJECT
public:
    struct Sources {
        std::shared_ptr<const QVXUserProfile> userProfile;
        QPointer<QVXPhonebookManager> phonebookManager;
    };
    explicit DialPadContactSaver(QObject *parent = nullptr) : QObject(parent) {}
    void setSources(Sources sources) { m_sources = std::move(sources); }

    // The account may add entries to the server phonebook (the server still judges).
    bool canAdd() const;
    // Sends the record; false when nothing was sent (not allowed, no record, no token).
    bool save(const QVXPhonebookRecordPtr &record);
    int requestsInFlight() const { return int(m_requests.size()); }

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;

signals:
    // The server's copy, now in the phonebook.
    void saved(const tarnel::QVXPhonebookRecordPtr &record);
    // The text the screen shows.
    void failed(const QString &text);

private:
    bool take(QVXNetworkRequest *request);

    Sources m_sources;
    std::vector<std::shared_ptr<QVXNetworkRequest>> m_requests;
};

} // namespace tarnel
