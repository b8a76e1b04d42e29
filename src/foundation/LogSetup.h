#pragma once

#include "foundation/LogFiles.h"

#include <QString>

#include <memory>

namespace tarnel::logging {

// The logging switch the logging settings screen keeps: 0 (or no value) is on, anything else off. It lives in
// the secure suite, and the start of the program, the SIP engine and the screen all read it there.
inline const QString kLoggingSettingsKey = QStringLiteral("QVKLoggingSettingsKey");
bool loggingSwitchOn();

// The system log (syslog, hence the journal) as a sink of the shared logger; added once however often called,
// and only where the system log listens on `socket` (with none, the C library tries to connect again for every
// line: 13 us each, on the thread that logs). True when the sink is in place.
bool addSystemLogSink(const QString &socket = QStringLiteral("/dev/log"));

// The rolling "Tarnel.log" in `folder` (the logs folder when empty). A second call while a file sink is
// installed adds nothing and answers the installed one, so no line is ever written twice.
std::shared_ptr<RollingFileSink> setUpFileLogger(const QString &folder = QString(),
                                                 const RollingFileSink::Settings &settings = {});
// The installed file sink, or none.
std::shared_ptr<RollingFileSink> fileLogger();

// Deletes every entry of the file sink's folder (when one is installed) and removes every sink, the system log
// included; nothing is logged anywhere until the next set-up. The first entry that cannot be deleted ends the
// deletion with the line "Could not clear temp folder: <reason>"; the sinks are removed all the same.
void removeLogger();

} // namespace tarnel::logging
