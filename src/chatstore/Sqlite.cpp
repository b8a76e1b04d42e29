/*
 * Wraps SQLite's C API in three pieces. SqliteConnection::open sets up a handle with extended
 * result codes, a ten-second busy wait and the text search functions. prepare compiles each
 * distinct SQL text once per connection and keeps it in a cache. Statement borrows a cached
 * statement, binds and steps it, converts columns into Value, and resets it on destruction so the
 * next borrower finds it clean. Because the cache returns the same sqlite3_stmt for the same text,
 * two Statements with identical SQL must not be alive at once on one connection. TextStartReader
 * reads only the start of long text values through incremental blob handles, and
 * completeUtf8Prefix trims that start so it never ends mid-character.
 */
#include "chatstore/Sqlite.h"

#include "chatstore/TextSearch.h"
#include "foundation/Log.h"
#include "foundation/TextNumbers.h"

#include <sqlite3.h>

#include <algorithm>

namespace tarnel::chatstore {

namespace {
const Logger kSqliteLog("ChatStore");
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString &path, Mode mode, QString *error)
{
    int flags = SQLITE_OPEN_NOMUTEX; // each connection is used by one thread at a time
    switch (mode) {
    case Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    // On failure SQLite may still have made a handle; it then carries the better message and must
    // be closed. Without a handle, only the result code can be turned into text.
    if (rc != SQLITE_OK) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2")
                         .arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        if (db)
            sqlite3_close_v2(db);
        return nullptr;
    }
    // With extended codes on, results carry the finer codes that errorCode() reports, such as the
    // one openAndPrepare compares with SQLITE_NOTADB.
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 10000 ms for a lock held by another connection before a statement gives up with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    // A failed registration is only logged; the connection is still returned.
    if (!registerTextSearchFunctions(db))
        kSqliteLog.error("cannot register the text search functions on {}", path);
    return std::unique_ptr<SqliteConnection>(new SqliteConnection(db, path));
}

SqliteConnection::~SqliteConnection()
{
    // Cached statements are finalized first. Otherwise sqlite3_close_v2 would leave the handle
    // open until they were finalized.
    for (sqlite3_stmt *s : std::as_const(m_cache))
        sqlite3_finalize(s);
    sqlite3_close_v2(m_db);
}

bool SqliteConnection::exec(const QString &sql, QString *error)
{
    char *msg = nullptr;
    // Every statement in the text runs in turn, stopping at the first error. SQLite allocates msg,
    // so it must be released with sqlite3_free.
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        const QString text = msg ? QString::fromUtf8(msg) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_free(msg);
        if (error)
            *error = text;
        return false;
    }
    return true;
}

sqlite3_stmt *SqliteConnection::prepare(const QString &sql, QString *error)
{
    // The key is the exact SQL text. A hit returns the statement as the previous Statement's
    // destructor left it: reset and with its bindings cleared.
    auto it = m_cache.constFind(sql);
    if (it != m_cache.constEnd())
        return it.value();
    sqlite3_stmt *stmt = nullptr;
    const QByteArray utf8 = sql.toUtf8();
    const int rc =
        sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (error)
            *error = errorMessage();
        // A failed prepare is not cached, so the next call with the same text tries again.
        sqlite3_finalize(stmt);
        return nullptr;
    }
    m_cache.insert(sql, stmt);
    return stmt;
}

QString SqliteConnection::errorMessage() const { return QString::fromUtf8(sqlite3_errmsg(m_db)); }
int SqliteConnection::errorCode() const { return sqlite3_extended_errcode(m_db); }
qint64 SqliteConnection::changes() const { return sqlite3_changes64(m_db); }

qint64 SqliteConnection::queryInt(const QString &sql, qint64 fallback)
{
    Statement st(*this, sql);
    if (!st.isValid() || !st.next())
        return fallback;
    // A NULL in the first column reads as 0 here, not as the fallback.
    return st.intAt(0);
}

Statement::Statement(SqliteConnection &connection, const QString &sql) : m_conn(connection)
{
    m_stmt = connection.prepare(sql, &m_error);
    // An unprepared statement turns every bind into a no-op and every next() into false. m_failed
    // is set here, so run() reports the failure.
    if (!m_stmt) {
        m_failed = true;
        kSqliteLog.error("cannot prepare statement: {} ({})", m_error, sql);
    }
}

Statement::~Statement()
{
    if (m_stmt) {
        // Resetting also ends the statement's read of the file when its rows were not all stepped
        // through. Clearing the bindings keeps one use's values from leaking into the next.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

void Statement::reset()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
}

void Statement::bind(int index, qint64 value)
{
    if (m_stmt)
        sqlite3_bind_int64(m_stmt, index, value);
}

void Statement::bind(int index, const Value &value)
{
    if (!m_stmt)
        return;
    switch (value.index()) {
    // Each case number is the Value alternative its std::get reads: 0 null, 1 qint64, 2 double, 3
    // QString, 4 QByteArray.
    case 0: sqlite3_bind_null(m_stmt, index); break;
    case 1: sqlite3_bind_int64(m_stmt, index, std::get<qint64>(value)); break;
    case 2: sqlite3_bind_double(m_stmt, index, std::get<double>(value)); break;
    case 3: {
        // The file's text is UTF-8: converted here by Qt's vectorised codec, not character by character by
        // SQLite's (a 10 MiB message body spent most of its save there).
        const QByteArray utf8 = std::get<QString>(value).toUtf8();
        // A null pointer would bind NULL, so an empty string is passed as "" and stays empty text.
        // SQLITE_TRANSIENT makes SQLite copy the bytes, since utf8 is freed at the end of this
        // block.
        sqlite3_bind_text64(m_stmt, index, utf8.isNull() ? "" : utf8.constData(), sqlite3_uint64(utf8.size()),
                            SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    case 4: {
        const QByteArray &b = std::get<QByteArray>(value);
        // The same "" substitution keeps an empty blob from being bound as NULL.
        sqlite3_bind_blob64(m_stmt, index, b.isNull() ? "" : b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT);
        break;
    }
    }
}

void Statement::bindAll(const std::vector<Value> &values, int first)
{
    // Values take consecutive parameters starting at first. Callers that build one list must order
    // it the way the placeholders appear in the SQL.
    for (size_t i = 0; i < values.size(); ++i)
        bind(first + int(i), values[i]);
}

bool Statement::next()
{
    if (!m_stmt)
        return false;
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    // SQLITE_DONE ends the run normally. Any other code marks the statement failed and keeps the
    // connection's message.
    if (rc != SQLITE_DONE) {
        m_failed = true;
        m_error = m_conn.errorMessage();
    }
    return false;
}

bool Statement::run()
{
    while (next()) {}
    return !m_failed;
}

// Both readers assume a valid statement on which next() has just returned true.
bool Statement::isNullAt(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
qint64 Statement::intAt(int column) const { return sqlite3_column_int64(m_stmt, column); }

bool SqliteConnection::storesUtf8()
{
    if (m_utf8 < 0) {
        Statement st(*this, QStringLiteral("PRAGMA encoding"));
        const Value v = st.next() ? st.valueAt(0) : Value{};
        const auto *name = std::get_if<QString>(&v);
        m_utf8 = name && name->compare(QLatin1String("UTF-8"), Qt::CaseInsensitive) == 0 ? 1 : 0;
    }
    return m_utf8 == 1;
}

// Example: the bytes 'a', 0xE2, 0x82 (size 3). lead steps back over 0x82 to 2. The lead byte 0xE2
// needs 3 bytes, but only 3-1 = 2 remain, so the result is 1, keeping "a". With 0xAC added (size
// 4), 4-1 = 3 ≥ 3 and all four bytes are kept.
qsizetype completeUtf8Prefix(const char *bytes, qsizetype size)
{
    // Back over the continuation bytes (at most three) to the lead byte of the last sequence.
    qsizetype lead = size;
    while (lead > 0 && size - lead < 4 && (uchar(bytes[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return size; // no lead byte: not UTF-8 the decoder could mend either
    const uchar b = uchar(bytes[lead - 1]);
    // A byte that starts no known sequence counts as length 1, so the prefix is kept as it is.
    const qsizetype length = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    return size - (lead - 1) >= length ? size : lead - 1;
}

TextStartReader::TextStartReader(SqliteConnection &connection, Table table) : m_conn(connection), m_table(table) {}

TextStartReader::~TextStartReader()
{
    for (sqlite3_blob *b : std::as_const(m_handles))
        if (b)
            sqlite3_blob_close(b);
}

bool TextStartReader::read(qint64 rowid, int column, int maxBytes, Value *value, bool *cut)
{
    if (!m_conn.storesUtf8())
        return false;
    // operator[] inserts a null handle for a column seen for the first time. The reference lets
    // the code below store the opened handle straight into the hash.
    sqlite3_blob *&handle = m_handles[column];
    // Moved to the row when it has a handle; a failed move leaves the handle unusable, so it is made again.
    if (handle && sqlite3_blob_reopen(handle, rowid) != SQLITE_OK) {
        sqlite3_blob_close(handle);
        handle = nullptr;
        return false;
    }
    if (!handle) {
        const TableDef &td = schema::table(m_table);
        // The final 0 opens the handle read-only. SQLite refuses to open a value that is neither
        // text nor blob, such as NULL, which is how those values end up read whole by the caller.
        if (sqlite3_blob_open(m_conn.handle(), "main", td.name, td.columns[size_t(column)].name, rowid, 0, &handle)
            != SQLITE_OK) {
            if (handle)
                sqlite3_blob_close(handle);
            handle = nullptr;
            return false;
        }
    }
    const int total = sqlite3_blob_bytes(handle);
    // A negative maxBytes reads nothing. Example: a 5000-byte value with maxBytes 4096 gives n =
    // 4096 and *cut true.
    const int n = std::min(total, std::max(0, maxBytes));
    QByteArray bytes(n, Qt::Uninitialized);
    // On a failed read, *value and *cut are left untouched.
    if (n > 0 && sqlite3_blob_read(handle, bytes.data(), n, 0) != SQLITE_OK)
        return false;
    *cut = total > n;
    const qsizetype kept = *cut ? completeUtf8Prefix(bytes.constData(), n) : n;
    *value = kept > 0 ? QString::fromUtf8(bytes.constData(), kept) : QString(QLatin1String(""));
    return true;
}

Value Statement::valueAt(int column) const
{
    // Each value is read by the storage class of this row's value, not by the column's declared
    // type. Empty text and blobs become non-null empty values; only SQL NULL falls through to an
    // empty Value.
    switch (sqlite3_column_type(m_stmt, column)) {
    case SQLITE_INTEGER: return qint64(sqlite3_column_int64(m_stmt, column));
    case SQLITE_FLOAT: return sqlite3_column_double(m_stmt, column);
    case SQLITE_TEXT: {
        const unsigned char *p = sqlite3_column_text(m_stmt, column);
        const int bytes = sqlite3_column_bytes(m_stmt, column);
        if (!p || bytes == 0)
            return QString(QLatin1String(""));
        return QString::fromUtf8(reinterpret_cast<const char *>(p), bytes);
    }
    case SQLITE_BLOB: {
        const void *p = sqlite3_column_blob(m_stmt, column);
        const int bytes = sqlite3_column_bytes(m_stmt, column);
        if (!p || bytes == 0)
            return QByteArray("");
        return QByteArray(static_cast<const char *>(p), bytes);
    }
    default: return {};
    }
}

Value Statement::valueAt(int column, ColumnType type) const
{
    Value v = valueAt(column);
    if (isNull(v))
        return v;
    // Values are brought to one alternative per model type. Integer-like columns holding a real
    // are turned into integers, Real columns holding an integer become doubles, and text, blob and
    // JSON values stay as stored.
    switch (type) {
    case ColumnType::Bool:
    case ColumnType::Integer:
    case ColumnType::Date:
    case ColumnType::Ref:
        // A file edited by hand may hold any real here (1e300, an infinity).
        if (const auto *d = std::get_if<double>(&v))
            return integerValueOfDouble(*d);
        return v;
    case ColumnType::Real:
        if (const auto *i = std::get_if<qint64>(&v))
            return double(*i);
        return v;
    default: return v;
    }
}

} // namespace tarnel::chatstore
