/*
 * Off the main thread, and also when no QCoreApplication exists, it logs one error and answers
 * false.
 */
#include "foundation/MainThreadCheck.h"

#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"

namespace tarnel {

bool checkMainThread(const Logger &log, const char *operation)
{
    if (isMainThread())
        return true;
    log.error("{} called off the main thread", operation);
    return false;
}

} // namespace tarnel
