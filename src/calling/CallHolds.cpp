#include "calling/CallHolds.h"

#include "calling/InfoRequestWatch.h"
#include "foundation/Log.h"

#include <QRandomGenerator>

#include <algorithm>
#include <utility>

namespace tarnel {

namespace {
const Logger kCallHoldsLog("CallManager");
} // namespace

bool CallHolds::hold(const std::shared_ptr<linphone::Call> &call)
{
    if (!call || call->getState() != linphone::Call::State::StreamsRunning)
        return false;
    if (InfoRequestWatch::blocksRequests(call)) {
        if (!holdPending(call)) {
            kCallHoldsLog.info("the call is held once the library can send the hold after its merge request");
            m_heldBackHolds.push_back({call, QDeadlineTimer(m_waitMs)});
            m_owner.noteActivity();
        }
        return true;
    }
    return call->pause() == 0;
}

bool CallHolds::resume(const std::shared_ptr<linphone::Call> &call)
{
    if (!call || call->getState() != linphone::Call::State::Paused)
        return false;
    if (InfoRequestWatch::blocksRequests(call)) {
        if (!resumePending(call)) {
            kCallHoldsLog.info("the call is resumed once the library can send it after its merge request");
            m_heldBackResumes.push_back({call, QDeadlineTimer(m_waitMs)});
            m_owner.noteActivity();
        }
        return true;
    }
    return call->resume() == 0;
}

bool CallHolds::resumePending(const std::shared_ptr<linphone::Call> &call) const
{
    return call && std::any_of(m_heldBackResumes.begin(), m_heldBackResumes.end(), [&](const HeldBack &held) {
               return held.call == call;
           });
}

bool CallHolds::holdPending(const std::shared_ptr<linphone::Call> &call) const
{
    return call && std::any_of(m_heldBackHolds.begin(), m_heldBackHolds.end(), [&](const HeldBack &held) {
               return held.call == call;
           });
}

bool CallHolds::cancelHold(const std::shared_ptr<linphone::Call> &call)
{
    const auto before = m_heldBackHolds.size();
    std::erase_if(m_heldBackHolds, [&](const HeldBack &held) { return held.call == call; });
    if (m_heldBackHolds.size() == before)
        return false;
    std::erase_if(m_underWay, [&](const UnderWay &hold) { return hold.call == call; });
    return true;
}

void CallHolds::noteCallState(const std::shared_ptr<linphone::Call> &call, linphone::Call::State state)
{
    using State = linphone::Call::State;
    if (!call)
        return;
    const auto underWay =
        std::find_if(m_underWay.begin(), m_underWay.end(), [&](const UnderWay &hold) { return hold.call == call; });
    switch (state) {
    case State::Pausing:
        // Asked by the user, by the program or by the engine itself (it holds the talking call when another is
        // answered or resumed).
        if (underWay == m_underWay.end())
            m_underWay.push_back({call, 0});
        return;
    case State::StreamsRunning: {
        if (underWay == m_underWay.end() || holdPending(call))
            return;
        // The hold failed; the engine gives up on it and the call streams on beside the one that was meant to take
        // its place. Only two requests crossing (491) is worth asking again.
        const auto error = call->getErrorInfo();
        const int code = error ? error->getProtocolCode() : 0;
        if (code == 408 || code == 481) {
            kCallHoldsLog.info("cannot hold the call: the other side is gone ({}); the call ends", code);
            m_underWay.erase(underWay);
            m_owner.lost(call);
            return;
        }
        if (code != 491) {
            kCallHoldsLog.info("cannot hold the call: the peer refused the hold ({}); the call goes on", code);
            m_underWay.erase(underWay);
            m_owner.refused(call);
            return;
        }
        if (++underWay->refusals > kRetries) {
            kCallHoldsLog.info("cannot hold the call: the peer refused the hold {} times", underWay->refusals);
            m_underWay.erase(underWay);
            m_owner.refused(call);
            return;
        }
        // RFC 3261 14.1: the side that made the dialog's Call-ID waits 2.1 to 4 s, the other side up to 2 s, in
        // steps of 10 ms, so that two crossing requests do not cross again.
        const bool ownsCallId = call->getDir() == linphone::Call::Dir::Outgoing;
        const int wait = 10 * QRandomGenerator::global()->bounded(ownsCallId ? 210 : 0, ownsCallId ? 401 : 201);
        kCallHoldsLog.info("the peer refused the hold: asked again in {} ms", wait);
        m_heldBackHolds.push_back({call, QDeadlineTimer(m_waitMs), QDeadlineTimer(wait)});
        m_owner.noteActivity();
        return;
    }
    case State::Error:
    case State::End:
    case State::Released: {
        // The library ends the call itself when the other side no longer knows it (481 to the hold): said so.
        if (underWay == m_underWay.end())
            return;
        m_underWay.erase(underWay);
        const auto error = call->getErrorInfo();
        const int code = error ? error->getProtocolCode() : 0;
        if (code == 408 || code == 481) {
            kCallHoldsLog.info("cannot hold the call: the other side is gone ({}); the call ended", code);
            m_owner.lost(call);
        }
        return;
    }
    case State::Paused:
    case State::PausedByRemote:
        // Held (by the user's side or the peer's meanwhile): nothing under way any more.
        if (underWay != m_underWay.end())
            m_underWay.erase(underWay);
        return;
    default: return;
    }
}

void CallHolds::sendAnswered()
{
    if (!m_heldBackHolds.empty())
        holdAnsweredCalls();
    if (!m_heldBackResumes.empty())
        resumeAnsweredCalls();
}

void CallHolds::clear()
{
    m_heldBackHolds.clear();
    m_heldBackResumes.clear();
}

void CallHolds::holdAnsweredCalls()
{
    using State = linphone::Call::State;
    // Holding a call announces its new state, and an observer may ask for another hold meanwhile.
    const std::vector<HeldBack> heldBack = std::exchange(m_heldBackHolds, {});
    for (const HeldBack &held : heldBack) {
        const State state = held.call->getState();
        // Ended, or held some other way meanwhile: nothing left to do.
        if (state == State::End || state == State::Error || state == State::Released || state == State::Paused
            || state == State::Pausing)
            continue;
        // The library can send the hold once its dialog is free and the call steady (not in the middle of the
        // PBX's own re-INVITE). Sent while it cannot, the hold would be refused and the call left half held.
        const bool steady = state == State::StreamsRunning || state == State::PausedByRemote;
        if (!steady || !held.notBefore.hasExpired() || InfoRequestWatch::blocksRequests(held.call)) {
            if (!held.deadline.hasExpired()) {
                m_heldBackHolds.push_back(held);
                continue;
            }
            kCallHoldsLog.info("cannot hold the call: its merge request was never answered");
            m_owner.refused(held.call);
            continue;
        }
        if (held.call->pause() != 0) {
            kCallHoldsLog.info("cannot hold the call after its merge request");
            m_owner.refused(held.call);
        }
    }
}

void CallHolds::resumeAnsweredCalls()
{
    // Resuming a call announces its new state, and an observer may ask for another resume meanwhile.
    const std::vector<HeldBack> heldBack = std::exchange(m_heldBackResumes, {});
    for (const HeldBack &held : heldBack) {
        // Ended, resumed or held again some other way meanwhile: nothing left to do.
        if (held.call->getState() != linphone::Call::State::Paused)
            continue;
        if (InfoRequestWatch::blocksRequests(held.call) && !held.deadline.hasExpired()) {
            m_heldBackResumes.push_back(held);
            continue;
        }
        // Past the request's own time-out the library has given up on it: the resume goes out all the same.
        if (held.call->resume() != 0)
            kCallHoldsLog.info("cannot resume the call after its merge request");
    }
}

} // namespace tarnel
