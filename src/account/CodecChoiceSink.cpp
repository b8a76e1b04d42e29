/*
 * Holds the one process-wide sink in a function-local shared pointer guarded by a function-local
 * mutex; installed returns a copy, which keeps the sink alive after a later install replaces it.
 */
#include "account/CodecChoiceSink.h"

#include <QMutex>

namespace tarnel {

namespace {

QMutex &sinkMutex()
{
    static QMutex m;
    return m;
}

std::shared_ptr<CodecChoiceSink> &sinkSlot()
{
    static std::shared_ptr<CodecChoiceSink> s;
    return s;
}

} // namespace

void CodecChoiceSink::install(std::shared_ptr<CodecChoiceSink> sink)
{
    QMutexLocker lock(&sinkMutex());
    sinkSlot() = std::move(sink);
}

std::shared_ptr<CodecChoiceSink> CodecChoiceSink::installed()
{
    QMutexLocker lock(&sinkMutex());
    return sinkSlot();
}

} // namespace tarnel
