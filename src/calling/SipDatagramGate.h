#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

namespace tarnel {

// Which SIP messages the core may read (SipDoor judges each as the library reads it). The library takes any
// request from anyone who reaches its port, and cannot take some that parse: it writes a caller's or callee's
// address out through a text of about 1 KiB and reads it back, and an address longer than that (a display name
// of some 1,000 letters) leaves it without a caller, which it then dereferences while it builds its answer:
// - while the account registers over UDP, a request that does not come from its proxy (the proxy's address
//   and port) is dropped unanswered, as a closed port would; so is an answer that comes neither from the proxy
//   nor from one the core was sent to before (the site's other host, which answers the un-REGISTER the core
//   sends it after the account moved, and is the proxy again when it moves back);
// - a request with a From or To longer than kMaxAddressHeaderBytes is refused with "400 Bad Request" (an ACK
//   is dropped), and such an answer dropped;
// - so is a message with an address the library would read for seconds: its parser takes time that grows with
//   the square of a URI host's label (a 4,000-letter host: some 8 s, while the core reads nothing else) and of a
//   URI's user part. Hosts longer than a DNS name may be (kMaxHostBytes, labels of kMaxHostLabelBytes) and
//   users longer than kMaxUserBytes are no one's address, and so many addresses within those bounds that
//   together they cost more than kMaxAddressCost are no real message's.
class SipDatagramGate
{
public:
    enum class Verdict { Pass, Drop, Refuse };

    // Far above any real address (a name, a URI and a tag), far below what the library cannot read back.
    static constexpr int kMaxAddressHeaderBytes = 512;
    // A DNS name's most; an IPv6 reference is far shorter. At these the library reads an address in ~10 ms.
    static constexpr int kMaxHostBytes = 255;
    static constexpr int kMaxHostLabelBytes = 63;
    static constexpr int kMaxUserBytes = 256;
    // What a message's addresses may cost the library's parser together, in the square of each host label's
    // length and a fifth of each user part's (about 1 µs a unit): the longest DNS name (four labels of 63) costs
    // 15,876, the longest user 13,107. A site whose domain is the longest name a DNS allows names it in every
    // header that holds addresses: so many addresses at both bounds pass (one in the Request-URI and in each of
    // the 15 kinds of header the gate reads addresses from, some 450 ms together); beyond that the sum grows only
    // with the number of addresses, which no real message has so many of (30 Record-Routes of the longest name).
    static constexpr int kMostAddressesAtTheBounds = 16;
    static constexpr int kMaxAddressCost = kMostAddressesAtTheBounds * (15876 + 13107);

    struct Proxy {
        QList<QHostAddress> addresses; // empty while its name is looked up: no request comes in meanwhile
        quint16 port = 0;
        bool operator==(const Proxy &) const = default;
    };

    // How many proxies before the current one still answer: a site's primary and backup host, and room for a
    // move between two names of one of them.
    static constexpr int kMostEarlierProxies = 4;

    // Requests only from the proxy, answers from it and the earlier proxies (while its name is looked up: from
    // anyone); none set (no account, or one over TLS): anything from anyone. The proxy it replaces, once its
    // addresses were known, becomes the latest earlier one.
    void admitOnly(std::optional<Proxy> proxy);
    const std::optional<Proxy> &proxy() const { return m_proxy; }
    // The earlier proxies whose answers still pass, the latest last.
    const QList<Proxy> &earlierProxies() const { return m_earlier; }
    // Neither the proxy nor any earlier one any more (the core it judges for is gone).
    void forgetProxies();

    Verdict judge(QByteArrayView datagram, const QHostAddress &source, quint16 sourcePort) const;

    // A datagram is one whole message: what the library reads of it is the message alone, and all of it. The
    // library reads a UDP datagram as it reads a stream (SipFraming): a message whose body is shorter than its
    // length waits there for the next datagrams from the same address, which it would join to it, and bytes past
    // the body it reads as the start of another message. So what it is handed of a datagram is its one message
    // from its start line (keep-alive line ends before it are left out) to the end of its body as long as its
    // length says (bytes past it are no part of it); without a length, the body runs to the datagram's end, and
    // the length is written in. A length the library's parser would not read (a lawful form it does not know)
    // it is handed in the form it reads (SipFraming::bodyLengthOf).
    struct Whole {
        Verdict verdict = Verdict::Pass; // Drop or Refuse: the datagram is no whole message (why says how)
        QByteArray message;              // what the library may read: the message, or the keep-alive as it came
        QString why;
    };
    // Within `room` bytes (the library's buffer): a datagram that fills it may have lost its end. The library's
    // own parser reads the header block of what passes (see SipFraming::bodyLengthOf): only a datagram the gate
    // lets the library read is given (judge() said Pass).
    static Whole whole(QByteArrayView datagram, qsizetype room);
    // The stateless "400 Bad Request" for a request: its Via, From, To (with a tag of ours when it has none),
    // Call-ID and CSeq, no body.
    static QByteArray refusal(QByteArrayView request);

    // A header as the library reads it: a line folded onto the next ones (they start with a space or a tab)
    // belongs to it.
    struct Header {
        QByteArrayView name;
        QByteArray line; // the whole header, folded lines joined as they came
        qsizetype valueBytes = 0;
        int lines = 1;
    };
    // The headers of a message up to the blank line (the start line is none of them).
    static std::vector<Header> headers(QByteArrayView message);

    // Whether a header of this name holds addresses the library reads (From, To, Contact, Route …, compact
    // forms too) or a Via's sent-by, and whether one of them is longer than the library reads quickly.
    static bool hasSlowAddress(QByteArrayView requestUri, const std::vector<Header> &headers);

private:
    std::optional<Proxy> m_proxy;
    QList<Proxy> m_earlier;
};

} // namespace tarnel
