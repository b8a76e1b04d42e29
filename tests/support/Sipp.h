#pragma once

#include <QString>

namespace tarnel::test {

// Sends one raw SIP request over UDP with sipp (package sip-tester), for tests that need a request no SIP core
// would write: forged headers, a sender of the test's choosing. The text may use sipp's keywords ([branch],
// [call_id], [local_ip], [local_port], [len], ...); lines end in CRLF on the wire.
class Sipp
{
public:
    struct Request {
        QString text;
        QString target;                            // host:port it is sent to
        QString localIp = QStringLiteral("127.0.0.1"); // the address it is sent from
    };

    static bool isAvailable();
    // Sends it and runs the event loop until sipp has ended; true when sipp sent it. The answer is not awaited
    // (it goes wherever the request's Via says).
    static bool send(const Request &request, QString *output = nullptr);
};

} // namespace tarnel::test
