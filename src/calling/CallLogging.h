#pragma once

namespace tarnel::CallLogging {

// The program's logging as the logging switch turns it on and off at run time: the rolling "Tarnel.log" in
// the logs folder, and, once a SIP engine exists, the SIP library's own messages collected beside it as
// "tarnel_call" files, cleaned of secrets on their way (QVKLinphoneWrapper's bridge). Main thread.

// The file sink (once, however often called) and, with `withCallCollection`, the SIP collection.
void setUpLogger(bool withCallCollection);
// Every file of the logs folder deleted, the SIP collection off, and no sink left (the system log included)
// until the next set-up.
void removeLogger();

} // namespace tarnel::CallLogging
