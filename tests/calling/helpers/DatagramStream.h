#pragma once

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace tarnel::test {

// Sends `count` requests to the port from one socket of 127.0.0.1, `perSecond` of them a second (or until told to
// stop), on a thread of its own while the main thread runs the engine.
class DatagramStream
{
public:
    // Each datagram as `make` makes it, by its index, the port it goes to and the port it comes from.
    using Make = QByteArray (*)(int index, quint16 to, quint16 from);
    DatagramStream(quint16 port, int count, int perSecond, Make make)
        : m_sender([this, port, count, perSecond, make] { run(port, count, perSecond, make); })
    {
    }
    ~DatagramStream()
    {
        m_stop = true;
        m_sender.join();
    }
    // Sends no more (the stream is done once the one under way is out).
    void stopSending() { m_stopSending = true; }
    bool done() const { return m_done; }
    int sent() const { return m_sent; }
    // How many of the requests sent have had their final answer back (told apart by their Call-IDs): the
    // socket stays open for them until the stream is destroyed.
    int finallyAnswered() const { return m_answered; }
    // Of those, how many were answered 200 (the proxy answers none so: the engine did), the longest one waited
    // for its final answer since it was sent (ms), and how many waited more than a second.
    int answeredOk() const { return m_answeredOk; }
    int mostAnswerWaitMs() const { return m_mostAnswerWaitMs; }
    int answeredAfterASecond() const { return m_answeredAfterASecond; }

private:
    void run(quint16 port, int count, int perSecond, Make make)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
            m_done = true;
            return;
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(port);
        const auto start = std::chrono::steady_clock::now();
        // A fast stream goes out ten at a time (a sleep's granularity), a slow one evenly.
        const int batch = perSecond >= 100 ? 10 : 1;
        for (int i = 0; i < count && !m_stopSending && !m_stop; ++i) {
            if (i % batch == 0) {
                // Answers are taken as they come until the next one is due, so how long each waited is known.
                const auto due = start + std::chrono::microseconds(qint64(i) * 1000000 / perSecond);
                for (auto now = std::chrono::steady_clock::now(); now < due && !m_stopSending && !m_stop;
                     now = std::chrono::steady_clock::now()) {
                    pollfd readable{fd, POLLIN, 0};
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
                    if (::poll(&readable, 1, int(std::max<qint64>(left, 1))) > 0)
                        receiveAnswers(fd, MSG_DONTWAIT);
                }
            }
            if (m_stopSending || m_stop)
                break;
            const QByteArray datagram = make(i, port, ntohs(local.sin_port));
            if (::sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&target),
                         sizeof target)
                == datagram.size()) {
                ++m_sent;
                const QRegularExpressionMatch match = callIdLine().match(QString::fromLatin1(datagram));
                if (match.hasMatch())
                    m_sentAt.insert(match.captured(1), std::chrono::steady_clock::now());
            }
            receiveAnswers(fd, MSG_DONTWAIT);
        }
        m_done = true;
        const timeval wait{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (!m_stop)
            receiveAnswers(fd, 0);
        ::close(fd);
    }
    static const QRegularExpression &callIdLine()
    {
        static const QRegularExpression callId(QStringLiteral("^(?:Call-ID|i)\\s*:\\s*(\\S+)"),
                                               QRegularExpression::MultilineOption
                                                   | QRegularExpression::CaseInsensitiveOption);
        return callId;
    }
    void receiveAnswers(int fd, int flags)
    {
        std::array<char, 65536> buffer;
        for (ssize_t size; (size = ::recv(fd, buffer.data(), buffer.size(), flags)) > 0;) {
            const QString answer = QString::fromLatin1(buffer.data(), qsizetype(size));
            const int code = answer.mid(8, 3).toInt();
            if (!answer.startsWith(QLatin1String("SIP/2.0 ")) || code < 200)
                continue;
            const QRegularExpressionMatch match = callIdLine().match(answer);
            if (match.hasMatch() && !m_answeredCalls.contains(match.captured(1))) {
                m_answeredCalls.insert(match.captured(1));
                m_answered = int(m_answeredCalls.size());
                if (code == 200)
                    ++m_answeredOk;
                const auto sent = m_sentAt.constFind(match.captured(1));
                if (sent != m_sentAt.cend()) {
                    const qint64 waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - *sent)
                                              .count();
                    m_mostAnswerWaitMs = std::max<int>(m_mostAnswerWaitMs, int(waited));
                    if (waited > 1000)
                        ++m_answeredAfterASecond;
                }
            }
            if (flags == 0)
                break;
        }
    }

    std::atomic<int> m_sent{0};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopSending{false};
    std::atomic<int> m_answered{0};
    std::atomic<int> m_answeredOk{0};
    std::atomic<int> m_mostAnswerWaitMs{0};
    std::atomic<int> m_answeredAfterASecond{0};
    // The sender thread's: the calls answered, and when each was sent.
    QSet<QString> m_answeredCalls;
    QHash<QString, std::chrono::steady_clock::time_point> m_sentAt;
    std::thread m_sender;
};

// The longest DNS name: 255 bytes in labels of 63.
inline const QByteArray kLongestName = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
    + QByteArray(63, 'd');

// An OPTIONS to 1001 through the proxy (which asks no digest for one) with 29 Record-Routes of the longest DNS
// name: some 8.4 KB, the most the door's bound on what a message's addresses may cost lets through, and each a
// new transaction.
inline QByteArray costlyOptions(int index, quint16 to, quint16 from)
{
    const QByteArray n = QByteArray::number(index);
    QByteArray text = "OPTIONS sip:1001@127.0.0.1:" + QByteArray::number(to) + " SIP/2.0\r\n"
        + "Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(from) + ";branch=z9hG4bK-costly-" + n + ";rport\r\n"
        + "From: <sip:1102@127.0.0.1>;tag=costly-" + n + "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: costly-" + n
        + "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n";
    for (int i = 0; i < 29; ++i)
        text += "Record-Route: <sip:" + kLongestName + ";lr>\r\n";
    return text + "Content-Length: 0\r\n\r\n";
}

} // namespace tarnel::test
