/*
 * Holds back a call's hang-up while its merge request waits for an answer, and sends it later from
 * sendAnswered. end() either terminates the call at once or queues it once with a deadline of
 * m_waitMs and asks the owner for fast turns. Each sendAnswered pass drains the queue: it drops
 * calls already ended, queues again those still waiting within their deadline, and terminates the
 * rest.
 */
#include "calling/CallEnds.h"

#include "calling/InfoRequestWatch.h"
#include "foundation/Log.h"

#include <algorithm>
#include <utility>

namespace tarnel {

namespace {
const Logger kCallEndsLog("CallManager");

bool endedAlready(const std::shared_ptr<linphone::Call> &call)
{
    // End, Error and Released count as ended, so a queued call the library finished meanwhile is
    // not terminated a second time.
    const auto state = call->getState();
    return state == linphone::Call::State::End || state == linphone::Call::State::Error
        || state == linphone::Call::State::Released;
}
} // namespace

void CallEnds::end(const std::shared_ptr<linphone::Call> &call)
{
    if (call && InfoRequestWatch::awaitingAnswer(call)) {
        // A second end() for a queued call adds nothing and keeps the first deadline.
        if (!endPending(call)) {
            kCallEndsLog.info("the call ends once the PBX has answered its merge request");
            m_heldBack.push_back({call, QDeadlineTimer(m_waitMs)});
            m_owner.noteActivity();
        }
        return;
    }
    terminate(call);
}

bool CallEnds::endPending(const std::shared_ptr<linphone::Call> &call) const
{
    return call && std::any_of(m_heldBack.begin(), m_heldBack.end(), [&](const HeldBack &held) {
               return held.call == call;
           });
}

void CallEnds::sendAnswered()
{
    if (m_heldBack.empty())
        return;
    // Ending a call announces its new state, and an observer may end another one meanwhile.
    const std::vector<HeldBack> heldBack = std::exchange(m_heldBack, {});
    for (const HeldBack &held : heldBack) {
        if (endedAlready(held.call))
            continue;
        if (InfoRequestWatch::awaitingAnswer(held.call) && !held.deadline.hasExpired()) {
            m_heldBack.push_back(held);
            continue;
        }
        terminate(held.call);
    }
}

void CallEnds::terminate(const std::shared_ptr<linphone::Call> &call)
{
    if (!call || call->terminate() != 0)
        kCallEndsLog.info("Fail to end Call");
}

} // namespace tarnel
