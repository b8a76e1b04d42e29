#include "chatstore/TextSearch.h"

#include <sqlite3.h>

namespace tarnel::chatstore {

bool containsIgnoringCase(QStringView text, QStringView needle)
{
    if (needle.isEmpty() || text.size() < needle.size())
        return false;
    return text.contains(needle, Qt::CaseInsensitive);
}

namespace {

QStringView utf16Argument(sqlite3_value *value)
{
    const void *data = sqlite3_value_text16(value);
    const int bytes = sqlite3_value_bytes16(value);
    return data ? QStringView(static_cast<const char16_t *>(data), bytes / 2) : QStringView();
}

void containsIgnoringCaseSql(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    // Registered as a UTF-16 function: SQLite hands both arguments over already converted.
    const QStringView needle = utf16Argument(argv[1]);
    const QStringView text = utf16Argument(argv[0]);
    sqlite3_result_int(context, containsIgnoringCase(text, needle) ? 1 : 0);
}

} // namespace

bool registerTextSearchFunctions(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, kContainsIgnoringCaseFunction, 2,
                                      SQLITE_UTF16 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      containsIgnoringCaseSql, nullptr, nullptr, nullptr)
        == SQLITE_OK;
}

} // namespace tarnel::chatstore
