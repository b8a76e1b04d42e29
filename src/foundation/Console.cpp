/*
 * Sends diagnostic lines either to a sink installed by tests or to the Console logger, both under
 * one mutex.
 */
#include "foundation/Console.h"

#include "foundation/Log.h"

#include <QMutex>

namespace tarnel::console {
namespace {

const Logger kConsoleLog("Console");

QMutex &mutex()
{
    static QMutex m;
    return m;
}

std::function<void(const QString &)> &sink()
{
    static std::function<void(const QString &)> s;
    return s;
}

} // namespace

void printLine(const QString &text)
{
    // The lock also covers the sink's call, so the sink cannot be replaced while a line is being
    // delivered.
    QMutexLocker lock(&mutex());
    if (sink()) {
        sink()(text);
        return;
    }
    kConsoleLog.info("{}", text);
}

void setOutputForTesting(std::function<void(const QString &line)> s)
{
    QMutexLocker lock(&mutex());
    sink() = std::move(s);
}

} // namespace tarnel::console
