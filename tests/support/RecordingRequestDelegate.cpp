/*
 * A delegate that appends each callback to public lists for tests to inspect. The wait helpers
 * poll the outcome count through waitFor and, on failure, add what did arrive.
 */
#include "support/RecordingRequestDelegate.h"

#include "foundation/NotificationCenter.h"
#include "support/TestKit.h"

namespace tarnel::test {

void RecordingRequestDelegate::qvxRequestDidSuccess(QVXNetworkRequest *request)
{
    // Error, status and thread are read during the callback while the request is alive. The entry
    // is appended before onOutcome runs, so that callback already sees it.
    outcomes.append(Outcome{request, true, isMainThread(), request->responseError(), request->responseStatusCode()});
    if (onOutcome)
        onOutcome(request, true);
}

void RecordingRequestDelegate::qvxRequestDidFail(QVXNetworkRequest *request)
{
    outcomes.append(Outcome{request, false, isMainThread(), request->responseError(), request->responseStatusCode()});
    if (onOutcome)
        onOutcome(request, false);
}

bool RecordingRequestDelegate::qvxRequestShouldContinueToRetry(QVXNetworkRequest *request)
{
    // Counted even when retryAnswer decides the answer.
    ++retryQuestions;
    return retryAnswer ? retryAnswer(request) : true;
}

void RecordingRequestDelegate::qvxRequestDidSendBytes(QVXNetworkRequest *, qint64 bytes, qint64 total, qint64 expected)
{
    sent.append(Progress{bytes, total, expected});
}

void RecordingRequestDelegate::qvxRequestDidWriteBytes(QVXNetworkRequest *, qint64 bytes, qint64 total, qint64 expected)
{
    written.append(Progress{bytes, total, expected});
}

testing::AssertionResult RecordingRequestDelegate::waitForOutcomes(int n, int timeoutMs) const
{
    testing::AssertionResult result =
        waitFor("the delegate's outcome count", [this] { return outcomes.size(); }, testing::Ge(qsizetype(n)), timeoutMs);
    if (!result) {
        result << "; outcomes:";
        for (qsizetype i = 0; i < outcomes.size(); ++i)
            result << (i ? ", " : " ") << (outcomes[i].success ? "success" : "failure") << " (HTTP "
                   << outcomes[i].statusCode << ')';
        if (outcomes.isEmpty())
            result << " none";
        result << "; retry questions: " << retryQuestions;
    }
    return result;
}

testing::AssertionResult RecordingRequestDelegate::waitForSuccess(int n, int timeoutMs) const
{
    testing::AssertionResult arrived = waitForOutcomes(n, timeoutMs);
    if (!arrived)
        return arrived;
    // Only the last outcome is checked; when more than n have arrived, it is a later one than the
    // n-th.
    if (last().success)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the request failed (HTTP " << last().statusCode << ", error "
                                       << last().error.domain.toStdString() << ' ' << last().error.code << ": "
                                       << last().error.localizedDescription.toStdString() << ')';
}

int RecordingRequestDelegate::successes() const
{
    int n = 0;
    for (const Outcome &o : outcomes)
        n += o.success ? 1 : 0;
    return n;
}

// Derived from the total: three outcomes with two successes give 1.
int RecordingRequestDelegate::failures() const { return int(outcomes.size()) - successes(); }

} // namespace tarnel::test
