#include "foundation/net/QVXRequestRunner.h"

#include <algorithm>

namespace tarnel {

bool QVXRequestRunner::startRequest(std::shared_ptr<QVXNetworkRequest> request, AnyCompletion succeeded,
                                    AnyCompletion failed)
{
    request->setDelegate(this);
    m_running.push_back({request, std::move(succeeded), std::move(failed)});
    request->start();
    return true;
}

void QVXRequestRunner::stopAll()
{
    std::vector<Running> running;
    running.swap(m_running);
    for (const Running &entry : running)
        entry.request->stop();
}

void QVXRequestRunner::finish(QVXNetworkRequest *request, bool success)
{
    const auto found = std::find_if(m_running.begin(), m_running.end(),
                                    [request](const Running &entry) { return entry.request.get() == request; });
    if (found == m_running.end())
        return;
    // Taken out first: the completion sees the count without it, may start more, and may even end the owner
    // (and this runner) — the entry it runs from lives on this stack, not in the runner.
    const Running entry = std::move(*found);
    m_running.erase(found);
    const AnyCompletion &completion = success ? entry.succeeded : entry.failed;
    if (completion)
        completion(*entry.request);
}

} // namespace tarnel
