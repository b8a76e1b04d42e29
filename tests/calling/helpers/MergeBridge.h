#pragma once

#include <QString>

#include <map>
#include <memory>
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
// host call goes on: it carries the conference. A merge whose host never asks is never bridged.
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

private:
    class Listener;
    struct Merge {
        bool hostAsked = false;
        std::vector<std::weak_ptr<linphone::Call>> waiting;
    };
    void received(const std::shared_ptr<linphone::Call> &call, const QByteArray &body);
    void bridge(const std::shared_ptr<linphone::Call> &call);

    std::shared_ptr<Listener> m_listener;
    std::vector<std::weak_ptr<linphone::Core>> m_cores;
    std::map<QString, Merge> m_merges;
    int m_bridgedLegs = 0;
};

} // namespace tarnel::test
