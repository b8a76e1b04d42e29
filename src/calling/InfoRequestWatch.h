#pragma once

#include "calling/LinphoneTypes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnel {

// SIP INFO requests the engine sent on calls (the PBX merge requests) whose answer has not come yet.
//
// The SIP library sends a second BYE when the answer to a request of a call arrives after that call's BYE went
// out and before the BYE's own answer, so a hang-up waits for the answer (CallEnds); and it refuses a new
// request in the dialog (a hold's re-INVITE) while that request is the dialog's last, unanswered transaction
// (CallHolds). The library reports no answers to INFO requests, so the answer is heard where the library reads it:
// every message the library reads passes here (heard(), from the SIP stack's reads), and a final answer to an INFO
// on the call's dialog (its Call-ID), newer than any heard before the request went out, is that request's answer,
// whatever the library reads after it in the same turn (the PBX's own re-INVITE as it bridges). Where the reads
// cannot be followed (a transport that does not come through them), the answer also shows as the call's last
// received CSeq turning into one for an INFO after a turn of the core. Main thread only, but heard().
class InfoRequestWatch
{
public:
    // The CSeq of the last message received on the call; read it before the request goes out.
    static std::string lastReceivedCSeq(const std::shared_ptr<linphone::Call> &call);
    // The request went out on the call; cseqBefore is lastReceivedCSeq() from before it was sent.
    static void sent(const std::shared_ptr<linphone::Call> &call, const std::string &cseqBefore);
    // Whether the last request sent on the call still waits for its own final answer; false once the call has
    // ended.
    static bool awaitingAnswer(const std::shared_ptr<linphone::Call> &call);
    // Whether the library would refuse a new request in the call's dialog (a hold's re-INVITE) because of the
    // request sent on it: it refuses one while the last transaction of the dialog is unanswered. The request's
    // answer heard means it is not; so does anything received on the call since the request went out (a request
    // of the other side, such as the PBX's re-INVITE as it bridges, which then is the dialog's last transaction).
    // False once the call has ended.
    static bool blocksRequests(const std::shared_ptr<linphone::Call> &call);
    // Looks at every watched call once (after each turn of the core): ended and answered ones are let go.
    static void look();
    // Whether any call is watched.
    static bool watching();
    // Stops watching the calls of the core (it is stopping).
    static void forgetCallsOf(const std::shared_ptr<linphone::Core> &core);

    // Follows what the SIP library reads from now on (the SIP stack's read watch); idempotent.
    static void listen();
    // What the library read: a datagram whole (stream false), or the next piece of a TLS connection's text
    // (source: the connection; data null: it is gone). Any thread; only the main thread's reads are followed.
    static void heard(const void *source, bool stream, const char *data, size_t length);

    // A final answer to an INFO request: its dialog and its CSeq number.
    struct Answer {
        QByteArray callId;
        quint32 cseq = 0;
        friend bool operator==(const Answer &, const Answer &) = default;
    };
    // The final answer to an INFO that a message (its header block at least) is; none for anything else.
    static std::optional<Answer> infoAnswerIn(QByteArrayView message);
    // The final answers to INFO requests among the whole messages at the start of a connection's text, which are
    // taken off it (what is left waits for the rest). Text that no message the library reads could be (a header
    // block past 64 KiB, a body past 1 MiB) is dropped.
    static std::vector<Answer> takeInfoAnswers(QByteArray &text);
};

} // namespace tarnel
