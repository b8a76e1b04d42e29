#pragma once

#include <QString>

#include <functional>

namespace tarnel::console {

// Diagnostics written as the lines they are: through the logger (info level, tag "Console"), so they reach
// the console and the log file with a time like every other line. Safe from any thread.
void printLine(const QString &text);

// Tests replace the destination to read what was printed; an empty function restores standard output.
void setOutputForTesting(std::function<void(const QString &line)> sink);

} // namespace tarnel::console
