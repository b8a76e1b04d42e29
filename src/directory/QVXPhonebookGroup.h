#pragma once

#include "directory/QVXPhonebookRecord.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tarnel {

class QVXPhonebookGroup;
using QVXPhonebookGroupPtr = std::shared_ptr<QVXPhonebookGroup>;

// One node of the phonebook's group hierarchy: the server's groups and subgroups. Shared by reference like
// records. The manager's root group has the identifier -1; `records` is filled by the manager and never
// stored with the group.
class QVXPhonebookGroup
{
public:
    QVXPhonebookGroup() = default;
    static QVXPhonebookGroupPtr create() { return std::make_shared<QVXPhonebookGroup>(); }

    const QString &name() const { return m_name; }
    void setName(const QString &v) { m_name = v; }
    qint64 groupId() const { return m_groupId; }
    void setGroupId(qint64 v) { m_groupId = v; }
    // Absent (nullopt) when the server listed none.
    const std::optional<QList<QVXPhonebookGroupPtr>> &subgroups() const { return m_subgroups; }
    void setSubgroups(std::optional<QList<QVXPhonebookGroupPtr>> v) { m_subgroups = std::move(v); }
    const std::optional<QList<QVXPhonebookRecordPtr>> &records() const { return m_records; }
    void setRecords(std::optional<QList<QVXPhonebookRecordPtr>> v) { m_records = std::move(v); }

    // A new group with the same identifier, name and lists; the lists are new, the groups and records in
    // them are shared.
    QVXPhonebookGroupPtr copy() const;

    // Same name, identifier and subgroups, all the way down (records are not compared).
    static bool sameTree(const QVXPhonebookGroup &a, const QVXPhonebookGroup &b);

private:
    QString m_name;
    qint64 m_groupId = 0;
    std::optional<QList<QVXPhonebookGroupPtr>> m_subgroups;
    std::optional<QList<QVXPhonebookRecordPtr>> m_records;
};

} // namespace tarnel
