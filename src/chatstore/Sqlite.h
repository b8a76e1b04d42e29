#pragma once

#include "chatstore/Schema.h"
#include "chatstore/StoreTypes.h"

#include <QHash>
#include <QString>

#include <memory>

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace tarnel::chatstore {

// One SQLite connection with a cache of prepared statements. Used by one thread at a time.
class SqliteConnection
{
public:
    enum class Mode { ReadWrite, ReadWriteCreate, ReadOnly };
    static std::unique_ptr<SqliteConnection> open(const QString &path, Mode mode, QString *error);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    sqlite3 *handle() const { return m_db; }
    QString path() const { return m_path; }
    // Runs one or more statements without results.
    bool exec(const QString &sql, QString *error = nullptr);
    // A prepared statement from the cache, reset and with its bindings cleared; nullptr on a prepare error.
    sqlite3_stmt *prepare(const QString &sql, QString *error = nullptr);
    QString errorMessage() const;
    int errorCode() const;
    qint64 changes() const;
    // Single-value helpers for pragmas and counts; fallback when the query fails or returns no row.
    qint64 queryInt(const QString &sql, qint64 fallback = -1);
    // Whether the file holds its text as UTF-8 (asked once).
    bool storesUtf8();

private:
    explicit SqliteConnection(sqlite3 *db, QString path) : m_db(db), m_path(std::move(path)) {}
    sqlite3 *m_db;
    QString m_path;
    QHash<QString, sqlite3_stmt *> m_cache;
    int m_utf8 = -1;
};

// Reads the start of text values of one table without the rest: SQLite's incremental reads visit only the
// pages of the part asked for, where a SELECT of the column (even with substr) assembles the whole value.
// Used inside the connection's current read transaction; one handle per column, moved from row to row.
class TextStartReader
{
public:
    TextStartReader(SqliteConnection &connection, Table table);
    ~TextStartReader();
    TextStartReader(const TextStartReader &) = delete;
    TextStartReader &operator=(const TextStartReader &) = delete;

    // The value of `column` in row `rowid`: whole when it holds at most maxBytes bytes of UTF-8 (*cut false),
    // else its first maxBytes bytes less a character left incomplete (*cut true). False when the value cannot be
    // read this way (no such row, not a text); the caller then reads it whole.
    bool read(qint64 rowid, int column, int maxBytes, Value *value, bool *cut);

private:
    SqliteConnection &m_conn;
    const Table m_table;
    QHash<int, sqlite3_blob *> m_handles;
};

// The longest start of `bytes` (UTF-8) that does not end inside a character's byte sequence.
qsizetype completeUtf8Prefix(const char *bytes, qsizetype size);

// A cached statement in use: binds values, steps, reads columns, and resets itself when it goes away so the
// next user finds it clean. Every outside value reaches SQL through bind(), never through the text.
class Statement
{
public:
    Statement(SqliteConnection &connection, const QString &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool isValid() const { return m_stmt != nullptr; }
    // Makes the statement ready for the next run (bindings are then overwritten one by one).
    void reset();
    QString error() const { return m_error; }

    void bind(int index, const Value &value); // 1-based
    void bind(int index, qint64 value);
    void bindAll(const std::vector<Value> &values, int first = 1);
    // true for a row, false when done or on an error (see failed()).
    bool next();
    // Runs to completion; false on an error.
    bool run();
    bool failed() const { return m_failed; }

    bool isNullAt(int column) const;
    qint64 intAt(int column) const;
    Value valueAt(int column) const;                  // by the stored type
    Value valueAt(int column, ColumnType type) const; // converted to the model's type of the column

private:
    SqliteConnection &m_conn;
    sqlite3_stmt *m_stmt = nullptr;
    QString m_error;
    bool m_failed = false;
};

} // namespace tarnel::chatstore
