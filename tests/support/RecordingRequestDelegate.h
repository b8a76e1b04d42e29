#pragma once

#include "foundation/net/QVXNetworkRequest.h"
#include "support/TestKit.h"

#include <QList>

#include <gtest/gtest.h>

#include <functional>

namespace tarnel::test {

// A request delegate that writes down everything it is told, for assertions.
class RecordingRequestDelegate : public QVXNetworkRequestDelegate
{
public:
    struct Outcome {
        const QVXNetworkRequest *request = nullptr; // identity only: the request may be gone by now
        bool success = false;
        bool onMainThread = false;
        tarnel::Error error;
        int statusCode = 0;
    };
    struct Progress {
        qint64 bytes;
        qint64 total;
        qint64 expected;
    };

    void qvxRequestDidSuccess(QVXNetworkRequest *request) override;
    void qvxRequestDidFail(QVXNetworkRequest *request) override;
    bool qvxRequestShouldContinueToRetry(QVXNetworkRequest *request) override;
    void qvxRequestDidSendBytes(QVXNetworkRequest *, qint64 bytes, qint64 total, qint64 expected) override;
    void qvxRequestDidWriteBytes(QVXNetworkRequest *, qint64 bytes, qint64 total, qint64 expected) override;

    // Spins the event loop until n outcomes have arrived. A failure says how many came and what they were.
    testing::AssertionResult waitForOutcomes(int n = 1, int timeoutMs = kStateWaitMs) const;
    // waitForOutcomes(n), and the last of them a success; a failure says how the request ended.
    testing::AssertionResult waitForSuccess(int n, int timeoutMs = kStateWaitMs) const;
    int successes() const;
    int failures() const;
    const Outcome &last() const { return outcomes.last(); }

    QList<Outcome> outcomes;
    QList<Progress> sent;
    QList<Progress> written;
    int retryQuestions = 0;
    std::function<bool(QVXNetworkRequest *)> retryAnswer; // unset: always yes
    // Runs inside each outcome callback (e.g. to read the request while it is guaranteed alive).
    std::function<void(QVXNetworkRequest *, bool success)> onOutcome;
};

} // namespace tarnel::test
