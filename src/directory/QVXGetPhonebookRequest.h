#pragma once

#include "account/QVXNetworkTokenRequest.h"
#include "directory/QVXPhonebookGroup.h"
#include "directory/QVXPhonebookRecord.h"

#include <QJsonValue>
#include <QList>
#include <QJsonArray>
#include <QPointer>

#include <optional>

namespace tarnel {

class QVXPhonebookManager;

// Downloads the signed-in user's whole server phonebook and merges it into the phonebook manager, which
// alone makes it and is its delegate:
//   auto r = QVXNetworkTokenRequest::create<QVXGetPhonebookRequest>(token, manager, hasGroupHierarchy);
//
// GET "get/app/phonebook/?allfields=1"; from server 5.2 on "v2/get/app/phonebook/?allfields=1", whose reply
// also carries the group hierarchy. The reply is accepted in either of its two shapes:
//   [record, ...]                                          the plain form
//   {"list": [record, ...], "hierarchy": group | [group, ...]}   the hierarchy form
// A reply in neither shape (an object without an array "list": an error object, say), or an object whose
// "success" is false, is refused, so the manager keeps the phonebook it has. Elements of the list that are
// not objects are skipped.
class QVXGetPhonebookRequest : public QVXNetworkTokenRequest
{
public:
    QVXGetPhonebookRequest(const QString &token, QVXPhonebookManager *phonebookManager, bool hasGroupHierarchy);
    ~QVXGetPhonebookRequest() override;

    QString requestURL() const override;
    bool validateResponse() override;

    QVXPhonebookManager *phonebookManager() const;
    bool hasGroupHierarchy() const { return m_hasGroupHierarchy; }

    // After success: the records in reply order, and the top-level groups (nullopt for the plain form or a
    // hierarchy that is neither an object nor a list). The reply's shape is checked when it arrives; its
    // records are made when first asked for (or elsewhere, from recordList(), as the manager does on a worker).
    const QList<QVXPhonebookRecordPtr> &qvx_resultPhonebookRecords() const;
    const std::optional<QList<QVXPhonebookGroupPtr>> &groups() const { return m_groups; }
    // After success: the reply's list of record objects as it came (any thread may read a copy).
    const QJsonArray &recordList() const { return m_list; }
    // The records of a reply's list, in its order; elements that are not objects are skipped. Any thread.
    static QList<QVXPhonebookRecordPtr> recordsFromList(const QJsonArray &list);

    // Merges the fetched records into the manager: new identifiers are appended, identifiers the server no
    // longer lists are removed, and records whose identifier stays are updated in place (same objects).
    // Records of linked servers and chat-only records are never touched. Saves once when `save` is set.
    // Nothing happens when the manager is gone.
    void updatePhonebook(bool save);
    // The merge itself, with any fetched list: two lists sorted by identifier (plain text order, so "10"
    // comes before "9") walked side by side; equal identifiers pair up in order.
    static void merge(QVXPhonebookManager &manager, const QList<QVXPhonebookRecordPtr> &fetched, bool save);

    // The reply parser, on its own for tests and fuzzing. False when the reply is in neither shape.
    struct Parsed {
        QList<QVXPhonebookRecordPtr> records;
        std::optional<QList<QVXPhonebookGroupPtr>> groups;
    };
    static bool parseResponse(const QJsonValue &response, Parsed *out);
    // The shape alone: the list and the groups, no record made. False when the reply is in neither shape.
    static bool parseShape(const QJsonValue &response, QJsonArray *list,
                           std::optional<QList<QVXPhonebookGroupPtr>> *groups);
    // One group object (its subgroups from "included"); "id" is a number or a text of digits.
    static QVXPhonebookGroupPtr groupFromJson(const QJsonObject &json);

private:
    QPointer<QVXPhonebookManager> m_manager;
    bool m_hasGroupHierarchy;
    QJsonArray m_list;
    mutable QList<QVXPhonebookRecordPtr> m_records;
    mutable bool m_recordsMade = false;
    std::optional<QList<QVXPhonebookGroupPtr>> m_groups;
};

} // namespace tarnel
