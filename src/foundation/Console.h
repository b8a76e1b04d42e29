#pragma once

#include <QString>

#include <functional>

namespace tarnel::console {

// Diagnostics that go to standard output as plain lines, without a log level or a tag of the logger.
// One narrow UTF-8 stream for every caller: a wide and a narrow writer on the same standard output would
// fight over its orientation and silently lose lines. Safe from any thread; lines never interleave.
void printLine(const QString &text);

// Tests replace the destination to read what was printed; an empty function restores standard output.
void setOutputForTesting(std::function<void(const QString &line)> sink);

} // namespace tarnel::console
