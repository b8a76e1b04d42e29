#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace linphone {
class Call;
class Core;
} // namespace linphone

namespace tarnel::test {

// The PBX's part of a merge, played by the other parties' SIP cores (a test's, or the demo site's extensions):
// each core answers the merge requests (INFO, application/mergeCall+xml) it receives; once the host call of a
// conference (<host>yes</host>) and another call of the same conference (same <uuid>) have asked, that other
// call is hung up from the party's side, as the PBX takes its party into the conference and ends its leg. The
// host call goes on: it carries the conference. A merge whose host never asks is never bridged. Told to, the
// party of the host call then sends a re-INVITE on it once it streams again, as the PBX does when it bridges.
// Main thread only; the cores must outlive it or be detached first.
class MergeBridge
{
public:
    MergeBridge();
    ~MergeBridge();
    MergeBridge(const MergeBridge &) = delete;
    MergeBridge &operator=(const MergeBridge &) = delete;

    void attach(const std::shared_ptr<linphone::Core> &core);
    void detach(const std::shared_ptr<linphone::Core> &core);
    // The calls it hung up as bridged, in order.
    int bridgedLegs() const { return m_bridgedLegs; }
    void setReInviteHost(bool reInvite) { m_reInviteHost = reInvite; }
    // The host calls whose re-INVITE was answered.
    int reInvitedHosts() const { return m_reInvitedHosts; }
    // What it received and did, in order, for a failure's message: "2005 asks as host of 1A2B…; bridges 2002; …".
    QString story() const { return m_story.join(QStringLiteral("; ")); }

private:
    class Listener;
    // A call, found again by its core and Call-ID when needed. The library's C++ object for a call lives only
    // while someone holds it (a new one stands for the call after), so a weak pointer to it can come back empty
    // while the call goes on.
    struct Leg {
        std::weak_ptr<linphone::Core> core;
        std::string callId;
        static Leg of(const std::shared_ptr<linphone::Call> &call);
        std::shared_ptr<linphone::Call> find() const;
    };
    struct Merge {
        bool hostAsked = false;
        Leg host;
        std::vector<Leg> waiting;
    };
    void received(const std::shared_ptr<linphone::Call> &call, const QByteArray &body);
    void bridge(const std::shared_ptr<linphone::Call> &call, const Leg &host);
    // Re-INVITEs the host call once it streams again (polled; gives up after a while).
    void reInvite(const Leg &host, int triesLeft);
    void awaitReInviteAnswer(const Leg &host, int triesLeft);

    std::shared_ptr<Listener> m_listener;
    std::vector<std::weak_ptr<linphone::Core>> m_cores;
    std::map<QString, Merge> m_merges;
    int m_bridgedLegs = 0;
    bool m_reInviteHost = false;
    int m_reInvitedHosts = 0;
    QStringList m_story;
    // Gone with the bridge: its timers do nothing after.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tarnel::test
