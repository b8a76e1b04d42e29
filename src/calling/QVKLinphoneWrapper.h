#pragma once

#include <QString>

#include <string>
#include <string_view>

struct _LinphoneCore;

namespace tarnel {

// What the calling engine does with the SIP library's plain C interface and its process-wide logging.
//
// The SIP library's own messages (whole SIP requests and SDP bodies at the debug level) are caught through its
// logging service, cleaned of secrets (Authorization headers, SRTP keys, passwords) and then
//  - written to the collected files "tarnel_call*.log" in the logs folder while collection is on (at most
//    52428800 bytes a file), and
//  - passed to the program's log (its debug level for library chatter, warn/error for the library's own).
// The library's built-in collection is never switched on: it would write the messages uncleaned.
class QVKLinphoneWrapper
{
public:
    static inline const QString kLogCollectionPrefix = QStringLiteral("tarnel_call");
    static constexpr qint64 kLogCollectionMaxFileSize = 52428800;

    // Enables the OpenH264 encoder and decoder filters on the core's media factory. The plug-in itself is
    // loaded by the core at creation; loading it a second time would register its filters twice.
    static void customizeCore(_LinphoneCore *core);

    // The folder the library loads its media plug-ins from: the program's own, holding only the plug-ins the
    // program uses (the OpenH264 codec). The library's default folder holds every plug-in the system has, and
    // one of them (a Qt 5 OpenGL display) maps Qt 5 into this Qt 6 process. An installed program's folder
    // (lib/tarnel/mediastreamer-plugins beside its bin/) if there is one, else the build's.
    static QString mediaPluginsDir();
    // Points the library's factory at that folder; called before any core is made (the plug-ins a core loads
    // stay mapped in the process).
    static void useProgramMediaPlugins();

    // Library messages at every level, collection on in the logs folder.
    static void setUpLogger();
    // Collection off, the collected files deleted, the library back to warnings and errors.
    static void removeLogger();
    // The collection switch alone (the library's messages keep their level).
    static void setLogCollectionEnabled(bool enabled);
    static bool logCollectionEnabled();
    // The folder the collection writes to (empty before the first set-up).
    static QString logCollectionPath();
    // Writes out what the collection has buffered.
    static void flushLogCollection();

    // Catches the library's messages (once per process); without setUpLogger() only warnings and errors pass.
    static void installLogBridge();

    // A library message with its secrets replaced by "<redacted>".
    static std::string redact(std::string_view message);
};

} // namespace tarnel
