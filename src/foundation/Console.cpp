#include "foundation/Console.h"

#include <QMutex>

#include <cstdio>

namespace tarnel::console {
namespace {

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
    QMutexLocker lock(&mutex());
    if (sink()) {
        sink()(text);
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void setOutputForTesting(std::function<void(const QString &line)> s)
{
    QMutexLocker lock(&mutex());
    sink() = std::move(s);
}

} // namespace tarnel::console
