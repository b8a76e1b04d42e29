#pragma once

#include "chatstore/Schema.h"
#include "chatstore/StoreTypes.h"

#include <QHash>
#include <QString>

#include <memory>

struct sqlite3;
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

private:
    explicit SqliteConnection(sqlite3 *db, QString path) : m_db(db), m_path(std::move(path)) {}
    sqlite3 *m_db;
    QString m_path;
    QHash<QString, sqlite3_stmt *> m_cache;
};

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
