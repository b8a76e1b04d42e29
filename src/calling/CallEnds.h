#pragma once

#include "calling/LinphoneTypes.h"

#include <QDeadlineTimer>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

// The hang-ups of one engine's calls, beside the merge request (SIP INFO) the PBX may not have answered yet: the
// SIP library sends a second BYE when the answer to a request of a call arrives after that call's BYE went out
// and before the BYE's own answer, so the BYE of a call whose request waits for its own answer
// (InfoRequestWatch::awaitingAnswer, the one rule for "answered") is held back here and goes out as soon as that
// answer is heard, or once the wait is over (the PBX never answers). Any other hang-up goes out at once.
// CallManager owns one and drives it on the core's turns (CorePacer).
class CallEnds
{
public:
    static constexpr int kWaitMs = 4000;

    // What the hang-ups ask of their engine: the fast pace of the core's turns (a hang-up waits to go out).
    struct Owner {
        std::function<void()> noteActivity;
    };
    explicit CallEnds(Owner owner) : m_owner(std::move(owner)) {}

    // Ends the call whatever its state, or holds its BYE back until its request is answered.
    void end(const std::shared_ptr<linphone::Call> &call);
    // Whether the call's hang-up waits for its request's answer.
    bool endPending(const std::shared_ptr<linphone::Call> &call) const;
    // A turn of the core: the hang-ups held back whose request is answered (or waited for long enough) go out.
    void sendAnswered();
    // Whether a hang-up is held back (the core turns fast meanwhile).
    bool waiting() const { return !m_heldBack.empty(); }
    // The core stops (and ends every call): nothing is held back any more.
    void clear() { m_heldBack.clear(); }
    void setWait(int ms) { m_waitMs = ms; }

private:
    struct HeldBack {
        std::shared_ptr<linphone::Call> call;
        QDeadlineTimer deadline;
    };
    static void terminate(const std::shared_ptr<linphone::Call> &call);

    Owner m_owner;
    std::vector<HeldBack> m_heldBack;
    int m_waitMs = kWaitMs;
};

} // namespace tarnel
