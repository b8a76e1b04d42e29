/*
 * Plays the PBX's side of a merge for tests: a listener added to each attached SIP core passes
 * every non-empty INFO body to received(). received() reads the action, the host flag and the
 * conference uuid, then keeps one Merge per upper-cased uuid. A leg is bridged at once if its host
 * has already asked; otherwise it waits until the host asks. Bridging counts the leg, hangs it up
 * on a later event loop turn and can start a 50 ms poll that re-INVITEs the host call and then
 * waits for it to stream again. Calls are kept as Leg (core plus Call-ID) and looked up again each
 * time; weak copies of m_alive stop pending timers once the bridge is gone.
 */
#include "helpers/MergeBridge.h"

#include <QRegularExpression>
#include <QTimer>

#include <linphone++/linphone.hh>

namespace tarnel::test {
namespace {

// The party whose core holds the call (its own side of it).
QString partyOf(const std::shared_ptr<linphone::Call> &call)
{
    const auto log = call->getCallLog();
    // The own side is the From of an outgoing call and the To of an incoming one; with no call log
    // or no address the party is written as "?".
    const auto own =
        log ? (log->getDir() == linphone::Call::Dir::Outgoing ? log->getFromAddress() : log->getToAddress()) : nullptr;
    return own ? QString::fromStdString(own->getUsername()) : QStringLiteral("?");
}

} // namespace

class MergeBridge::Listener : public linphone::CoreListener
{
public:
    explicit Listener(MergeBridge *bridge) : m_bridge(bridge) {}
    // Called first by the bridge's destructor, so a callback the core still delivers finds
    // m_bridge null and returns before touching the bridge.
    void forget() { m_bridge = nullptr; }

    void onInfoReceived(const std::shared_ptr<linphone::Core> &, const std::shared_ptr<linphone::Call> &call,
                        const std::shared_ptr<const linphone::InfoMessage> &message) override
    {
        const auto content = message ? message->getContent() : nullptr;
        // A missing call, a missing or empty body, or a forgotten bridge drops the INFO before any
        // parsing.
        if (!m_bridge || !call || !content || content->getSize() == 0)
            return;
        m_bridge->received(
            call, QByteArray(reinterpret_cast<const char *>(content->getBuffer()), qsizetype(content->getSize())));
    }

private:
    MergeBridge *m_bridge;
};

MergeBridge::Leg MergeBridge::Leg::of(const std::shared_ptr<linphone::Call> &call)
{
    const auto log = call->getCallLog();
    // With no call log the Call-ID is empty, and find() then returns null without searching.
    return Leg{call->getCore(), log ? log->getCallId() : std::string()};
}

std::shared_ptr<linphone::Call> MergeBridge::Leg::find() const
{
    const auto owner = core.lock();
    if (!owner || callId.empty())
        return nullptr;
    // Searches the core's current calls for the saved Call-ID; it gives null once the core is gone
    // or the call has left the core's list.
    for (const auto &call : owner->getCalls())
        if (const auto log = call->getCallLog(); log && log->getCallId() == callId)
            return call;
    return nullptr;
}

MergeBridge::MergeBridge() : m_listener(std::make_shared<Listener>(this)) {}

MergeBridge::~MergeBridge()
{
    // Forgetting comes before removal, so a callback delivered while listeners are removed cannot
    // reach this half-destroyed object; cores that are already gone fail the lock and are skipped.
    m_listener->forget();
    for (const auto &weak : m_cores)
        if (const auto core = weak.lock())
            core->removeListener(m_listener);
}

void MergeBridge::attach(const std::shared_ptr<linphone::Core> &core)
{
    if (!core)
        return;
    core->addListener(m_listener);
    // detach() does not remove the core from m_cores, so the destructor calls removeListener again
    // on every attached core that is still alive.
    m_cores.push_back(core);
}

void MergeBridge::detach(const std::shared_ptr<linphone::Core> &core)
{
    if (core)
        core->removeListener(m_listener);
}

void MergeBridge::received(const std::shared_ptr<linphone::Call> &call, const QByteArray &body)
{
    // The patterns are compiled once for all bridges. The uuid must be exactly 36 hex digits or
    // dashes, and the body is read as Latin-1.
    static const QRegularExpression host(QStringLiteral("<host>(yes|no)</host>"));
    static const QRegularExpression uuid(QStringLiteral("<uuid>([0-9A-Fa-f-]{36})</uuid>"));
    const QString text = QString::fromLatin1(body);
    const auto isHost = host.match(text);
    const auto id = uuid.match(text);
    // A body without the merge action, the host flag or a well-formed uuid is ignored and leaves
    // no line in the story.
    if (!text.contains(QStringLiteral("<action>merge</action>")) || !isHost.hasMatch() || !id.hasMatch())
        return;
    // operator[] creates the merge on its first request. Upper-casing lets ids that differ only in
    // case share one merge; the story shows only the first 8 characters, as received.
    Merge &merge = m_merges[id.captured(1).toUpper()];
    m_story << QStringLiteral("%1 asks%2 in %3")
                   .arg(partyOf(call),
                        isHost.captured(1) == QStringLiteral("yes") ? QStringLiteral(" as host") : QString(),
                        id.captured(1).left(8));
    // A host request bridges every leg that waited for it and empties the list. A waiting leg
    // whose call is gone is only written to the story. A later host request for the same uuid
    // replaces the host Leg.
    if (isHost.captured(1) == QStringLiteral("yes")) {
        merge.hostAsked = true;
        merge.host = Leg::of(call);
        for (const Leg &leg : merge.waiting) {
            if (const auto other = leg.find())
                bridge(other, merge.host);
            else
                m_story << QStringLiteral("finds no call %1").arg(QString::fromStdString(leg.callId));
        }
        merge.waiting.clear();
    } else if (merge.hostAsked) {
        // The host is already known, so this leg is bridged straight away onto the saved host Leg.
        bridge(call, merge.host);
    } else {
        // The host has not asked yet, so the leg waits; if the host never asks, the leg is never
        // bridged.
        merge.waiting.push_back(Leg::of(call));
    }
}

void MergeBridge::bridge(const std::shared_ptr<linphone::Call> &call, const Leg &host)
{
    // The count rises when the hang-up is scheduled, before the timer runs, so bridgedLegs()
    // includes legs that had already ended on their own.
    ++m_bridgedLegs;
    m_story << QStringLiteral("ends the leg of %1").arg(partyOf(call));
    // Each bridged leg starts its own poll of the host: up to 400 ticks of 50 ms, about 20 s,
    // before the re-INVITE is sent.
    if (m_reInviteHost)
        reInvite(host, 400);
    // Not from inside the library's own callback: the INFO is answered first.
    QTimer::singleShot(0, [call] {
        // The lambda holds its own reference to the call object. The state check skips a call that
        // has already ended, failed or been released by the time the timer fires.
        const auto state = call->getState();
        if (state != linphone::Call::State::End && state != linphone::Call::State::Released
            && state != linphone::Call::State::Error)
            call->terminate();
    });
}

void MergeBridge::reInvite(const Leg &host, int triesLeft)
{
    using State = linphone::Call::State;
    // `this` is used only after the weak copy of m_alive has been checked, so a tick that fires
    // after the bridge is destroyed returns without touching it.
    QTimer::singleShot(50, [this, alive = std::weak_ptr<bool>(m_alive), host, triesLeft] {
        const auto call = host.find();
        // Each tick uses one try, whether the call was not streaming yet or update() failed; at
        // zero the poll stops without counting.
        if (alive.expired() || !call || triesLeft <= 0)
            return;
        const State state = call->getState();
        if (state == State::End || state == State::Released || state == State::Error)
            return;
        // Once the other side took the host call back from its hold (it streams again), the re-INVITE goes out;
        // it is done when the call streams once more after it.
        if (state != State::StreamsRunning) {
            reInvite(host, triesLeft - 1);
            return;
        }
        // The re-INVITE carries parameters built from the call itself; a nonzero result tries
        // again on the next tick with one try fewer.
        if (call->update(call->getCore()->createCallParams(call)) != 0) {
            reInvite(host, triesLeft - 1);
            return;
        }
        // Waiting for the answer starts with a fresh budget of 400 ticks, separate from the tries
        // used before sending.
        awaitReInviteAnswer(host, 400);
    });
}

void MergeBridge::awaitReInviteAnswer(const Leg &host, int triesLeft)
{
    QTimer::singleShot(50, [this, alive = std::weak_ptr<bool>(m_alive), host, triesLeft] {
        const auto call = host.find();
        if (alive.expired() || !call || triesLeft <= 0)
            return;
        // A host is counted once, on the first tick that sees StreamsRunning; if the tries run out
        // first, reInvitedHosts() does not change.
        if (call->getState() == linphone::Call::State::StreamsRunning)
            ++m_reInvitedHosts;
        else
            awaitReInviteAnswer(host, triesLeft - 1);
    });
}

} // namespace tarnel::test
