#pragma once

#include "foundation/net/QVXNetworkRequest.h"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnel {

// Starts the requests of one owner (a screen's logic, a service) and hands each outcome to the completions
// given when it started, with the request as the type it was made: nobody has to find out again, by casting,
// which request has answered.
//
// The runner holds every request until its outcome arrives; a completion runs once, on the main thread, after
// the request has left inFlight(), and may start further requests. An owner keeps its runner as a member:
// when the owner goes, the runner goes with it and requests still running end without calling anything (a
// request never calls a delegate that is gone). Main thread only.
class QVXRequestRunner final : private QVXNetworkRequestDelegate
{
public:
    // Written as a completion's parameter type, R is taken from the request alone (a lambda converts to it).
    template<typename R> using Completion = std::type_identity_t<std::function<void(R &request)>>;

    QVXRequestRunner() = default;
    QVXRequestRunner(const QVXRequestRunner &) = delete;
    QVXRequestRunner &operator=(const QVXRequestRunner &) = delete;
    ~QVXRequestRunner() override = default;

    // Starts the request; false when there is none (a token request made without its token), and then
    // nothing is called. An empty completion means that outcome needs nothing.
    template<typename R>
    bool start(const std::shared_ptr<R> &request, Completion<R> succeeded, Completion<R> failed = {})
    {
        static_assert(std::is_base_of_v<QVXNetworkRequest, R>, "the runner starts network requests");
        if (!request)
            return false;
        // The stored request is the R it was made as, so handing it back as one is exact.
        return startRequest(request, typed<R>(std::move(succeeded)), typed<R>(std::move(failed)));
    }

    // The requests started and not answered yet.
    int inFlight() const { return int(m_running.size()); }
    // Ends every running request; none of their completions runs.
    void stopAll();

private:
    using AnyCompletion = std::function<void(QVXNetworkRequest &)>;
    struct Running {
        std::shared_ptr<QVXNetworkRequest> request;
        AnyCompletion succeeded;
        AnyCompletion failed;
    };

    template<typename R> static AnyCompletion typed(Completion<R> completion)
    {
        if (!completion)
            return {};
        return
            [completion = std::move(completion)](QVXNetworkRequest &request) { completion(static_cast<R &>(request)); };
    }

    bool startRequest(std::shared_ptr<QVXNetworkRequest> request, AnyCompletion succeeded, AnyCompletion failed);
    void finish(QVXNetworkRequest *request, bool success);

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override { finish(request, true); }
    void qvxRequestDidFail(QVXNetworkRequest *request) override { finish(request, false); }

    std::vector<Running> m_running;
};

} // namespace tarnel
