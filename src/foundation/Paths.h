#pragma once

#include <QString>

namespace tarnel {

// Where the program keeps its files. TARNEL_HOME, when set, replaces the user's home folders so tests
// (and a second instance by hand) get a private tree: $TARNEL_HOME/config, /data, /documents, /logs, /cache.
// Every function creates its folder on first use.
namespace Paths {
QString configDir();    // settings stores
QString dataDir();      // "application support": chat stores, phonebook cache
QString documentsDir(); // attachments, call-log database
QString logsDir();      // "Logs" below application support
QString cacheDir();     // avatars and other caches
}

} // namespace tarnel
