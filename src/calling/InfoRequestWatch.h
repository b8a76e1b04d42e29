#pragma once

#include "calling/LinphoneTypes.h"

#include <memory>
#include <string>

namespace tarnel {

// SIP INFO requests the engine sent on calls (the PBX merge requests) whose answer has not come yet.
//
// The SIP library sends a second BYE when the answer to a request of a call arrives after that call's BYE went
// out and before the BYE's own answer, so CallManager::end() holds back the BYE of a call until its request
// is answered. The library reports no answers to INFO requests; each message it receives on a call replaces
// the headers it keeps for the call, so the answer shows as the call's last received CSeq turning into one
// for an INFO. Main thread only.
class InfoRequestWatch
{
public:
    // The CSeq of the last message received on the call; read it before the request goes out.
    static std::string lastReceivedCSeq(const std::shared_ptr<linphone::Call> &call);
    // The request went out on the call; cseqBefore is lastReceivedCSeq() from before it was sent.
    static void sent(const std::shared_ptr<linphone::Call> &call, const std::string &cseqBefore);
    // Whether the last request sent on the call still waits for its answer; false once the call has ended.
    static bool awaitingAnswer(const std::shared_ptr<linphone::Call> &call);
    // Whether the library would refuse a new request in the call's dialog (a hold's re-INVITE) because of the
    // request sent on it: it refuses one while the last transaction of the dialog is unanswered. Nothing received
    // since the request went out means it still is; anything received since (its answer, or a request of the
    // other side, such as the PBX's re-INVITE as it bridges, which then is the dialog's last transaction) means
    // it is not. False once the call has ended.
    static bool blocksRequests(const std::shared_ptr<linphone::Call> &call);
    // Looks at every watched call once (after each turn of the core): an answer is seen as it comes in, before
    // a request of the other side that follows it takes the call's last CSeq.
    static void look();
    // Whether any call is watched.
    static bool watching();
    // Stops watching the calls of the core (it is stopping).
    static void forgetCallsOf(const std::shared_ptr<linphone::Core> &core);
};

} // namespace tarnel
