/*
 * Turns the program's logging on and off: the file sink always, the SIP library's collection only
 * when asked.
 */
#include "calling/CallLogging.h"

#include "calling/QVKLinphoneWrapper.h"
#include "foundation/LogSetup.h"

namespace tarnel::CallLogging {

void setUpLogger(bool withCallCollection)
{
    logging::setUpFileLogger();
    if (withCallCollection)
        QVKLinphoneWrapper::setUpLogger();
}

void removeLogger()
{
    logging::removeLogger();
    // Turned off here even if the last set-up never turned it on.
    QVKLinphoneWrapper::removeLogger();
}

} // namespace tarnel::CallLogging
