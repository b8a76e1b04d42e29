#pragma once

#include "calling/SipFraming.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <vector>

namespace tarnel::SipAddressCost {

// What a message's addresses cost the SIP library's parser, which the SIP door reads before the library does (the
// datagram gate and the TLS filter alike). Its parser takes time that grows with the square of a URI host's
// label (a 4,000-letter host: some 8 s, while the core reads nothing else) and of a URI's user part. Hosts
// longer than a DNS name may be (kMaxHostBytes, labels of kMaxHostLabelBytes) and users longer than
// kMaxUserBytes are no one's address, and so many addresses within those bounds that together they cost more
// than kMaxAddressCost are no real message's. The library cannot take a From or To longer than
// kMaxAddressHeaderBytes either: it writes a caller's or callee's address out through a text of about 1 KiB and
// reads it back, and one longer than that (a display name of some 1,000 letters) leaves it without a caller.

// Far above any real address (a name, a URI and a tag), far below what the library cannot read back.
constexpr int kMaxAddressHeaderBytes = 512;
// A DNS name's most; an IPv6 reference is far shorter. At these the library reads an address in ~16 ms.
constexpr int kMaxHostBytes = 255;
constexpr int kMaxHostLabelBytes = 63;
constexpr int kMaxUserBytes = 256;

// The unit of cost: the square of each host label's length and a fifth of the square of each user part's. The
// library's parser spends about kNanosecondsPerUnit on one (bench/calling_sip_door_bench.cpp measures it: 0.94 µs,
// a message at kMaxAddressCost some 430 ms, at load 5 on 8 cores).
constexpr qint64 kNanosecondsPerUnit = 1000;
// The longest DNS name (four labels of 63) costs 15,876, the longest user 13,107. A site whose domain is the
// longest name a DNS allows names it in every header that holds addresses: so many addresses at both bounds
// pass (one in the Request-URI and in each of the 15 kinds of header the gate reads addresses from); beyond
// that the sum grows only with the number of addresses, which no real message has so many of (30
// Record-Routes of the longest name).
constexpr int kMostAddressesAtTheBounds = 16;
constexpr qint64 kMaxAddressCost = kMostAddressesAtTheBounds * (15876 + 13107);
// A URI without a user part ("sip:host;x=y?h=v"): the parser first reads what follows the scheme as a user part,
// to the URI's end, so its parameters and headers cost it time that grows with the square of their bytes, however
// they are cut (at -O2, 4,000 bytes of one value 700 ms, of ";x=y" 1,000 times or "?x=y&…" the same: about their
// bytes squared over 21 units; with a user part, 2 ms, a unit a byte). They cost the square of their bytes over
// kUriParameterBytesSquaredPerUnit, an address's cost: an ordinary Record-Route's (";lr;ftag=…", a few dozen
// bytes) some tens of units; past some 2,700 bytes in one URI they are beyond the address bound, and refused as an
// address over it is.
constexpr qint64 kUriParameterBytesSquaredPerUnit = 16;

// What the message's addresses cost together (the Request-URI's, when given, and every header's that holds
// addresses or a Via's sent-by); -1 when one of them is beyond the bounds, or a From or To is too long.
qint64 addressCostOf(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers);

// Besides addresses, the library's parser spends time on every byte of a header block (measured at -O2 from 0.2
// to 1 µs a byte, by construct: tokens and URI parameters at the low end, quoted strings, escapes and Call-IDs at
// the high), some 12 to 15 µs on each header it reads into an object of its kind (3 µs on one it does not know; one it fails on, up to 46 µs), 30 µs
// on each Via, 2 to 4 µs on each further item of a list (a comma outside quotes and angle brackets), 20 to 45 µs on
// each parameter of a digest header, and, as it appends each header and item to a list it walks, time that grows
// with the square of their number (8,000 Accept items 0.2 s, 12,000 up to 1.9 s). So a header block costs a unit
// a byte and these for each of the rest (a unit being about a microsecond: what an address's unit takes).
constexpr qint64 kUnitsPerHeader = 48;
constexpr qint64 kUnitsPerVia = 32;
constexpr qint64 kUnitsPerListItem = 4;
constexpr qint64 kUnitsPerEscape = 2;
constexpr qint64 kUnitsPerDigestParameter = 48;
constexpr qint64 kItemsSquaredPerUnit = 256;
// Each parameter and header of a URI ("sip:a@b;x=y?h=v&i=w", in the Request-URI or in angle brackets) is an item
// of the message too, at kUnitsPerListItem (and, in a URI without a user part, kUriParameterBytesSquaredPerUnit).
// What no lawful peer sends (a call's header block is one or two kilobytes; the message at the address bound,
// 29 Record-Routes of the longest name, 8.4 KB; a request through 70 proxies, each adding a Via and a
// Record-Route, some 14 KB), and within which the square of the items stays small (1,024 items: 4,096 units):
// a header block over kMaxHeaderBlockBytes, or with more than kMostItems headers and list items together, is
// refused before anything parses it ("513 Message Too Large").
constexpr qsizetype kMaxHeaderBlockBytes = 16384;
constexpr qint64 kMostItems = 1024;

// What the library's parser is estimated to spend on the message's header block, in units: its addresses
// (addressCostOf) and everything else in it (above); -1 when an address is beyond the bounds (addressCostOf).
// The estimate is the door's check before the library pays; what a message really cost is measured.
qint64 costOf(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers);

// Whether the library would read the message's addresses for too long (addressCostOf: -1, or over
// kMaxAddressCost).
bool isTooCostly(QByteArrayView requestUri, const std::vector<SipFraming::Header> &headers);

// Whether a header block of `blockBytes` (start line, headers, blank line; what precedes the body) with these
// headers (and this Request-URI, for a request) is beyond what a lawful peer sends: more than
// kMaxHeaderBlockBytes, or more than kMostItems headers, list items and URI parameters and headers together.
bool isTooLarge(qsizetype blockBytes, const std::vector<SipFraming::Header> &headers,
                QByteArrayView requestUri = QByteArrayView());

} // namespace tarnel::SipAddressCost
