#pragma once

#include "calling/LinphoneTypes.h"

#include <QDeadlineTimer>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

// The holds and resumes of one engine's calls, beside the merge request (SIP INFO) the PBX may not have
// answered yet: the SIP library refuses a hold or a resume while that request is the last, unanswered
// transaction of its call's dialog, so such a hold or resume is held back here and goes out as soon as the
// library can send it (the request's own answer is heard, or the PBX's own request came after it). A hold the peer
// refused with 491 (the PBX's own re-INVITE crossing ours) is asked again after the wait RFC 3261 14.1 gives, at
// most kRetries times. Any other failure of a hold is not retried: the call is given back to the user as it was
// (it streams on, and the owner says so); a 408 or 481 to it (the other side never answered, or no longer knows the
// call) means the dialog is gone (RFC 3261 12.2.1.2), and the owner ends the call. A hold that cannot go out within
// the hold wait is refused (the owner says so); a resume goes out then all the same. CallManager owns one and
// drives it on the core's turns (CorePacer).
class CallHolds
{
public:
    static constexpr int kRetries = 3;
    static constexpr int kWaitMs = 40000;

    // What the holds ask of their engine: the fast pace of the core's turns (a hold waits to go out), the word
    // that a hold did not happen (the call goes on streaming), and the end of a call whose dialog the hold found
    // gone.
    struct Owner {
        std::function<void()> noteActivity;
        std::function<void(const std::shared_ptr<linphone::Call> &)> refused;
        std::function<void(const std::shared_ptr<linphone::Call> &)> lost;
    };
    explicit CallHolds(Owner owner) : m_owner(std::move(owner)) {}

    // Holds a streaming call (or holds it back, true); false when the library refused.
    bool hold(const std::shared_ptr<linphone::Call> &call);
    // Takes a held call back (or holds the resume back, true); false when the library refused.
    bool resume(const std::shared_ptr<linphone::Call> &call);
    bool holdPending(const std::shared_ptr<linphone::Call> &call) const;
    bool resumePending(const std::shared_ptr<linphone::Call> &call) const;
    // Drops the hold held back for the call; false when none was.
    bool cancelHold(const std::shared_ptr<linphone::Call> &call);
    // A call's new state, as the core announces it: a hold under way, failed (the failure's code is the call's
    // error information then), or done.
    void noteCallState(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state);
    // A turn of the core: the holds, then the resumes, held back that may go out now go out.
    void sendAnswered();
    // Whether a hold or a resume is held back (the core turns fast meanwhile).
    bool waiting() const { return !m_heldBackHolds.empty() || !m_heldBackResumes.empty(); }
    // The core stops (and ends every call): nothing is held back any more.
    void clear();
    void setWait(int ms) { m_waitMs = ms; }

private:
    struct HeldBack {
        std::shared_ptr<linphone::Call> call;
        QDeadlineTimer deadline;
        // Not sent before (a hold the peer refused waits before it is asked again).
        QDeadlineTimer notBefore = QDeadlineTimer(0);
    };
    // Calls whose hold is under way (Pausing), with how often the peer has refused it so far.
    struct UnderWay {
        std::shared_ptr<linphone::Call> call;
        int refusals = 0;
    };
    void holdAnsweredCalls();
    void resumeAnsweredCalls();

    Owner m_owner;
    std::vector<UnderWay> m_underWay;
    // Holds asked for while the call's request waited for its answer.
    std::vector<HeldBack> m_heldBackHolds;
    // Resumes asked for while the call's request waited for its answer.
    std::vector<HeldBack> m_heldBackResumes;
    int m_waitMs = kWaitMs;
};

} // namespace tarnel
