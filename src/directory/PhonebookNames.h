#pragma once

#include <QHash>
#include <QString>
#include <QVarLengthArray>

#include <mutex>

namespace tarnel {

class QVXPhonebookRecord;

// The names the phonebook gives chat users, for threads other than the main one (the stanza parser writing a
// group's notices as it stores them). The records and the manager's indexes are the main thread's and change in
// place; the manager keeps this table in step with them, entry by entry under the table's lock, so a worker
// reads the names as the records have them now without touching a record. Its answers are those of the
// manager's look-ups: the last record added wins. Any thread.
class PhonebookNames
{
public:
    // The display name of the record recordWithImUser(imUser, server) answers, in the user's display order;
    // null when no record has that user, or when its name is only blanks.
    QString nameOfImUser(const QString &imUser, const QString &server) const;
    // The same for the last local record with this SMS user name of its own (externalImUsername); the manager's
    // further match over every formatted number stays with the main thread.
    QString nameOfExternalImUsername(const QString &username) const;

    // ---- the phonebook manager's side (main thread, or a load's worker before the table is handed over)
    struct Entry {
        quint64 seq = 0;
        QString server; // inServerName: null for the user's own server
        bool local = false;
        QString firstName;
        QString lastName;
    };
    using Bucket = QVarLengthArray<Entry, 1>;
    struct Table {
        QHash<QString, Bucket> byImUser;
        QHash<QString, Bucket> byExternalIm;
        void add(const QVXPhonebookRecord &record, quint64 seq);
    };
    // The record's entry under its keys now, and its removal under the keys it had when it was added.
    void add(const QVXPhonebookRecord &record, quint64 seq);
    void remove(const QVXPhonebookRecord &record, quint64 seq);
    void replace(Table table);
    void clear();

private:
    static QString nameOf(const Entry &entry);

    mutable std::mutex m_mutex;
    Table m_table;
};

} // namespace tarnel
