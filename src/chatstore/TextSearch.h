#pragma once

#include <QStringView>

struct sqlite3;

namespace tarnel::chatstore {

// Text search of the chat store. The user's search text never becomes part of an SQL statement or a LIKE
// pattern: it is bound as a value to our own SQL function, which applies exactly the test below, so a row
// matches in SQL exactly when it matches in memory (the twin of a query shape).

// The SQL function: tarnel_contains_ci(text, needle) is 1 when text contains needle apart from letter case
// (Unicode case folding, so "É" finds "é"), 0 otherwise and for a NULL argument.
inline constexpr const char *kContainsIgnoringCaseFunction = "tarnel_contains_ci";

// Whether text contains needle apart from letter case (simple Unicode case folding). Every character of
// needle is literal: "%" and "_" find themselves. An empty needle finds nothing.
bool containsIgnoringCase(QStringView text, QStringView needle);

// Registers the store's SQL functions on a connection; false when SQLite refuses.
bool registerTextSearchFunctions(sqlite3 *db);

} // namespace tarnel::chatstore
