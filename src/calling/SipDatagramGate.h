#pragma once

#include "calling/SipAddressCost.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

namespace tarnel {

// Which SIP messages the core may read (SipDoor judges each as the library reads it). The library takes any
// request from anyone who reaches its port, and cannot take some that parse (SipAddressCost):
// - while the account registers over UDP, a request that does not come from its proxy (the proxy's address
//   and port) is dropped unanswered, as a closed port would; so is an answer that comes neither from the proxy
//   nor from one the core was sent to before (the site's other host, which answers the un-REGISTER the core
//   sends it after the account moved, and is the proxy again when it moves back);
// - a request with a From or To the library cannot read back, or with addresses it would read for too long
//   (SipAddressCost::isTooCostly), is refused with "400 Bad Request" (an ACK is dropped), and such an answer
//   dropped; one whose header block is beyond what a lawful peer sends (SipAddressCost::isTooLarge: its bytes,
//   or its headers and list items) likewise, with "513 Message Too Large".
class SipDatagramGate
{
public:
    // Refuse: answered "400 Bad Request"; TooLarge: beyond what a lawful peer sends (SipAddressCost::isTooLarge),
    // answered "513 Message Too Large". Either way the library never reads it.
    enum class Verdict { Pass, Drop, Refuse, TooLarge };

    static constexpr int kMaxAddressHeaderBytes = SipAddressCost::kMaxAddressHeaderBytes;
    static constexpr int kMaxHostBytes = SipAddressCost::kMaxHostBytes;
    static constexpr int kMaxHostLabelBytes = SipAddressCost::kMaxHostLabelBytes;
    static constexpr int kMaxUserBytes = SipAddressCost::kMaxUserBytes;
    static constexpr qint64 kMaxAddressCost = SipAddressCost::kMaxAddressCost;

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

    // cost, when given, is what a message that passes is estimated to cost the library's parser
    // (SipAddressCost::costOf).
    Verdict judge(QByteArrayView datagram, const QHostAddress &source, quint16 sourcePort, qint64 *cost = nullptr) const;

    // A datagram is one whole message: what the library reads of it is the message alone, and all of it. The
    // library reads a UDP datagram as it reads a stream (SipFraming): a message whose body is shorter than its
    // length waits there for the next datagrams from the same address, which it would join to it, and bytes past
    // the body it reads as the start of another message. So what it is handed of a datagram is its one message
    // from its start line (keep-alive line ends before it are left out) to the end of its body as long as its
    // length says (bytes past it are no part of it); without a length, the body runs to the datagram's end, and
    // the length is written in. Its header block is handed in the plain form the library's parser reads of every
    // lawful one (SipFraming::plainHead), and the length is read from that form. The library's own parser is not
    // asked about the block (it would read the whole message twice, and a message's addresses may cost it a
    // third of a second): a block it could not parse it skips, and reads on in the body, which can start no
    // message of its own unless it holds a SIP version (SipFraming::couldHoldAStartLine). Only such a body (a
    // message/sipfrag, which a transfer's NOTIFY carries) has the block read by the library's parser first.
    struct Whole {
        Verdict verdict = Verdict::Pass; // Drop or Refuse: the datagram is no whole message (why says how)
        QByteArray message;              // what the library may read: the message, or the keep-alive as it came
        QString why;
        bool parsedTwice = false;        // the library's parser read its header block already
    };
    // Within `room` bytes (the library's buffer): a datagram that fills it may have lost its end. Only a
    // datagram the gate lets the library read is given (judge() said Pass).
    static Whole whole(QByteArrayView datagram, qsizetype room);
    // The stateless "400 Bad Request" for a request (SipFraming::refusal).
    static QByteArray refusal(QByteArrayView request);
    // The stateless answer for a request the verdict refuses: 400, or 513 for TooLarge.
    static QByteArray answerTo(QByteArrayView request, Verdict verdict);

private:
    std::optional<Proxy> m_proxy;
    QList<Proxy> m_earlier;
};

} // namespace tarnel
