#include "calling/InfoRequestWatch.h"

#include <map>

namespace tarnel {
namespace {

struct Sent {
    std::shared_ptr<linphone::Call> call; // keeps the call's address from being reused while it is watched
    std::string cseqBefore;
};

// Keyed by the library's own call object, which outlives the C++ wrappers handed out for it.
std::map<const void *, Sent> &watched()
{
    static std::map<const void *, Sent> calls;
    return calls;
}

bool hasEnded(const std::shared_ptr<linphone::Call> &call)
{
    using State = linphone::Call::State;
    const State state = call->getState();
    return state == State::Error || state == State::End || state == State::Released;
}

bool isInfoCSeq(const std::string &cseq)
{
    // "21 INFO"
    const auto space = cseq.find_last_of(' ');
    return space != std::string::npos && cseq.compare(space + 1, std::string::npos, "INFO") == 0;
}

} // namespace

std::string InfoRequestWatch::lastReceivedCSeq(const std::shared_ptr<linphone::Call> &call)
{
    const auto remote = call ? call->getRemoteParams() : nullptr;
    return remote ? remote->getCustomHeader("CSeq") : std::string();
}

void InfoRequestWatch::sent(const std::shared_ptr<linphone::Call> &call, const std::string &cseqBefore)
{
    if (!call)
        return;
    auto &calls = watched();
    for (auto it = calls.begin(); it != calls.end();)
        it = hasEnded(it->second.call) ? calls.erase(it) : std::next(it);
    calls[call->cPtr()] = Sent{call, cseqBefore};
}

bool InfoRequestWatch::awaitingAnswer(const std::shared_ptr<linphone::Call> &call)
{
    if (!call)
        return false;
    auto &calls = watched();
    const auto it = calls.find(call->cPtr());
    if (it == calls.end())
        return false;
    const std::string now = lastReceivedCSeq(call);
    if (hasEnded(call) || (now != it->second.cseqBefore && isInfoCSeq(now))) {
        calls.erase(it);
        return false;
    }
    return true;
}

void InfoRequestWatch::look()
{
    auto &calls = watched();
    for (auto it = calls.begin(); it != calls.end();) {
        const std::string now = lastReceivedCSeq(it->second.call);
        const bool answered = now != it->second.cseqBefore && isInfoCSeq(now);
        it = hasEnded(it->second.call) || answered ? calls.erase(it) : std::next(it);
    }
}

bool InfoRequestWatch::watching() { return !watched().empty(); }

bool InfoRequestWatch::blocksRequests(const std::shared_ptr<linphone::Call> &call)
{
    if (!call || hasEnded(call))
        return false;
    const auto &calls = watched();
    const auto it = calls.find(call->cPtr());
    return it != calls.end() && lastReceivedCSeq(call) == it->second.cseqBefore;
}

void InfoRequestWatch::forgetCallsOf(const std::shared_ptr<linphone::Core> &core)
{
    auto &calls = watched();
    for (auto it = calls.begin(); it != calls.end();)
        it = it->second.call->getCore() == core ? calls.erase(it) : std::next(it);
}

} // namespace tarnel
