#include "calling/InfoRequestWatch.h"

#include "calling/SipFraming.h"
#include "foundation/net/SipStackReads.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QThread>

#include <map>

namespace tarnel {
namespace {

struct Sent {
    std::shared_ptr<linphone::Call> call; // keeps the call's address from being reused while it is watched
    std::string cseqBefore;
    QByteArray callId;
    // The CSeq number of the newest INFO of the dialog whose final answer was heard: when the request went out,
    // and now. The request's own answer is newer than any heard before it went out.
    quint32 answeredBefore = 0;
    quint32 answeredNow = 0;
};

// Keyed by the library's own call object, which outlives the C++ wrappers handed out for it.
std::map<const void *, Sent> &watched()
{
    static std::map<const void *, Sent> calls;
    return calls;
}

// The text of each TLS connection not yet cut into messages.
std::map<const void *, QByteArray> &streams()
{
    static std::map<const void *, QByteArray> pending;
    return pending;
}

// No message the library reads has a longer header block: a connection's text past it is not followed on. A body
// longer than the largest the watch waits for is not followed either (the framing is lost: nothing is noted until
// the connection's next message that starts a read).
constexpr qsizetype kLongestHead = 65536;
constexpr qsizetype kLongestBody = 1 << 20;

using Answer = InfoRequestWatch::Answer;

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

QByteArray callIdOf(const std::shared_ptr<linphone::Call> &call)
{
    const auto log = call ? call->getCallLog() : nullptr;
    return log ? QByteArray::fromStdString(log->getCallId()) : QByteArray();
}

bool isAnswered(const Sent &sent)
{
    if (sent.answeredNow > sent.answeredBefore)
        return true;
    // Where the reads are not followed: the answer was the last message of a turn.
    const std::string now = InfoRequestWatch::lastReceivedCSeq(sent.call);
    return now != sent.cseqBefore && isInfoCSeq(now);
}

// Notes an answer on the watched calls of its dialog.
void note(const Answer &answer)
{
    for (auto &[key, sent] : watched())
        if (sent.callId == answer.callId && answer.cseq > sent.answeredNow)
            sent.answeredNow = answer.cseq;
}

} // namespace

std::optional<Answer> InfoRequestWatch::infoAnswerIn(QByteArrayView head)
{
    const SipFraming::Head parsed = SipFraming::readHead(head);
    // "SIP/2.0 200 OK"
    const QByteArrayView first = parsed.firstLine;
    if (!first.startsWith("SIP/2.0 ") || first.size() < 11)
        return std::nullopt;
    bool isCode = false;
    const int code = first.sliced(8, 3).toInt(&isCode);
    if (!isCode || code < 200)
        return std::nullopt;
    QByteArrayView callId;
    QByteArrayView cseq;
    for (const SipFraming::Header &header : parsed.headers) {
        if (SipFraming::isNamed(header.name, "Call-ID", "i"))
            callId = header.value().trimmed();
        else if (SipFraming::isNamed(header.name, "CSeq", nullptr))
            cseq = header.value().trimmed();
    }
    const qsizetype space = cseq.indexOf(' ');
    if (callId.isEmpty() || space <= 0 || cseq.sliced(space).trimmed() != QByteArrayView("INFO"))
        return std::nullopt;
    bool isNumber = false;
    const quint32 number = cseq.first(space).toUInt(&isNumber);
    if (!isNumber)
        return std::nullopt;
    return Answer{callId.toByteArray(), number};
}

std::vector<Answer> InfoRequestWatch::takeInfoAnswers(QByteArray &text)
{
    std::vector<Answer> answers;
    while (true) {
        qsizetype start = 0;
        // Keep-alives between messages.
        while (start < text.size() && (text.at(start) == '\r' || text.at(start) == '\n'))
            ++start;
        const qsizetype blank = text.indexOf("\r\n\r\n", start);
        if (blank < 0) {
            text.remove(0, start);
            if (text.size() > kLongestHead)
                text.clear();
            return answers;
        }
        const qsizetype bodyStart = blank + 4;
        const QByteArrayView head = QByteArrayView(text).sliced(start, bodyStart - start);
        qsizetype bodyLength = 0;
        for (const SipFraming::Header &header : SipFraming::readHead(head).headers)
            if (SipFraming::isNamed(header.name, "Content-Length", "l"))
                bodyLength = header.value().trimmed().toLongLong();
        if (bodyLength < 0)
            bodyLength = 0;
        if (bodyLength > kLongestBody) {
            text.clear();
            return answers;
        }
        if (text.size() < bodyStart + bodyLength)
            return answers;
        if (const std::optional<Answer> answer = infoAnswerIn(head))
            answers.push_back(*answer);
        text.remove(0, bodyStart + bodyLength);
    }
}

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
    quint32 answeredBefore = 0;
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->second.call == call || it->second.call->cPtr() == call->cPtr())
            answeredBefore = it->second.answeredNow;
        it = hasEnded(it->second.call) ? calls.erase(it) : std::next(it);
    }
    calls[call->cPtr()] = Sent{call, cseqBefore, callIdOf(call), answeredBefore, answeredBefore};
}

bool InfoRequestWatch::awaitingAnswer(const std::shared_ptr<linphone::Call> &call)
{
    if (!call)
        return false;
    auto &calls = watched();
    const auto it = calls.find(call->cPtr());
    if (it == calls.end())
        return false;
    if (hasEnded(call) || isAnswered(it->second)) {
        calls.erase(it);
        return false;
    }
    return true;
}

void InfoRequestWatch::look()
{
    auto &calls = watched();
    for (auto it = calls.begin(); it != calls.end();)
        it = hasEnded(it->second.call) || isAnswered(it->second) ? calls.erase(it) : std::next(it);
}

bool InfoRequestWatch::watching() { return !watched().empty(); }

bool InfoRequestWatch::blocksRequests(const std::shared_ptr<linphone::Call> &call)
{
    return awaitingAnswer(call) && lastReceivedCSeq(call) == watched().at(call->cPtr()).cseqBefore;
}

void InfoRequestWatch::forgetCallsOf(const std::shared_ptr<linphone::Core> &core)
{
    auto &calls = watched();
    for (auto it = calls.begin(); it != calls.end();)
        it = it->second.call->getCore() == core ? calls.erase(it) : std::next(it);
}

void InfoRequestWatch::listen() { net::setSipStackReadWatch(&InfoRequestWatch::heard); }

void InfoRequestWatch::heard(const void *source, bool stream, const char *data, size_t length)
{
    // The SIP cores turn on the main thread; other threads read media.
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    if (!stream) {
        if (data && watching())
            if (const std::optional<Answer> answer = infoAnswerIn(QByteArrayView(data, qsizetype(length))))
                note(*answer);
        return;
    }
    auto &pending = streams();
    if (!data) {
        pending.erase(source);
        return;
    }
    QByteArray &text = pending[source];
    text.append(data, qsizetype(length));
    for (const Answer &answer : takeInfoAnswers(text))
        note(answer);
}

} // namespace tarnel
