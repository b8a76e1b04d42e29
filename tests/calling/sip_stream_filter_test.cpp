// How a TLS connection's text is cut into the SIP messages the library may read, whatever pieces it comes in.
#include "calling/SipStreamFilter.h"

#include "helpers/SipMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace tarnel;

namespace sip_stream_filter {

using test::sipMessage;
using test::sipHeadersBeforeLength;

// A TLS connection's text is cut into its messages whatever pieces it comes in: what the library may read goes
// on as it came (blank lines between messages too), a request with an address over the bound goes with its body,
// and a connection that does not speak SIP is not touched.
TEST(SipStreamFilter, PassesWhatTheLibraryMayReadAndTakesOutTheRest)
{
    const QByteArray invite = "INVITE sip:1001@10.0.0.4:41000;transport=tls SIP/2.0";
    const QByteArray sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.7\r\ns=-\r\nc=IN IP4 10.0.0.7\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    const QByteArray good = sipMessage(invite, 20, sdp);
    const QByteArray bad = sipMessage(invite, 2000, sdp);
    const QByteArray answer = sipMessage("SIP/2.0 200 OK", 20);
    const QByteArray http = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const struct {
        const char *name;
        QByteArray stream;
        QByteArray read;
        int judged;
        int dropped;
    } cases[] = {
        {"messages the library may read", good + "\r\n\r\n" + answer + good, good + "\r\n\r\n" + answer + good, 3, 0},
        {"a long name between two", good + bad + answer, good + answer, 3, 1},
        {"a long name ending the stream", answer + bad, answer, 2, 1},
        {"a long name with a blank line before", "\r\n\r\n" + bad + good, "\r\n\r\n" + good, 2, 1},
        {"HTTP", http + http, http + http, 0, 0},
    };
    for (const auto &c : cases) {
        for (const int piece : {1, 7, 100, 4096, 1 << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            SipStreamFilter filter;
            int judged = 0;
            int dropped = 0;
            QByteArray read;
            for (qsizetype at = 0; at < c.stream.size(); at += piece) {
                int j = 0;
                int d = 0;
                filter.feed(QByteArrayView(c.stream).sliced(at, std::min<qsizetype>(piece, c.stream.size() - at)), &j, &d);
                judged += j;
                dropped += d;
                read += std::exchange(filter.ready(), QByteArray());
            }
            EXPECT_EQ(read, c.read);
            EXPECT_EQ(judged, c.judged);
            EXPECT_EQ(dropped, c.dropped);
            EXPECT_TRUE(filter.closing().isEmpty()) << filter.closing().toStdString();
        }
    }
}

// An INVITE whose header block ends in the given length lines (none: no length), and its body.
QByteArray inviteWith(const QByteArray &lengthLines, const QByteArray &body, int nameLetters = 20,
                      const QByteArray &firstLine = "INVITE sip:1001@10.0.0.4:41000;transport=tls SIP/2.0")
{
    return sipHeadersBeforeLength(firstLine, nameLetters, "INVITE")
        + lengthLines + "\r\n" + body;
}

// A TLS connection is cut where the SIP library cuts it: the length in any of the forms both read the same
// way frames the body, a line folded onto a header belongs to it, and a header block the two could read
// differently closes the connection there (answered 400 when it is a request but an ACK): nothing after it
// reaches the library, since no framing past it can be trusted.
TEST(SipStreamFilter, CutsWhereTheLibraryCutsOrClosesTheConnection)
{
    const QByteArray body20 = "v=0\r\ns=-\r\nt=0 0\r\n..."; // 20 bytes
    ASSERT_EQ(body20.size(), 20);
    const QByteArray good = inviteWith("Content-Length: 20\r\n", body20);
    // A request with a 2,000-letter name, whose body a reader mistaking the length would take for text.
    const QByteArray longName = inviteWith("Content-Length: 20\r\n", body20, 2000);
    // A request with a header of addresses whose host the library would read for seconds.
    const QByteArray kHost(4000, 'h');
    const auto longHost = [&](const QByteArray &header, const QByteArray &firstLine =
                                                            "INVITE sip:1001@10.0.0.4:41000;transport=tls SIP/2.0") {
        return inviteWith(header + "\r\nContent-Length: 20\r\n", body20, 20, firstLine);
    };
    const QByteArray longestName = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
        + QByteArray(63, 'd');
    const QByteArray longestHosts = longHost("Via: SIP/2.0/TLS " + longestName + ";branch=z9hG4bK-2\r\nContact: <sip:1101@"
                                                 + longestName + ">\r\nRecord-Route: <sip:" + longestName + ";lr>",
                                             "INVITE sip:1001@" + longestName + ";transport=tls SIP/2.0");
    const struct {
        const char *name;
        QByteArray stream;
        QByteArray read;
        int judged;
        int dropped;
        bool closes;
        int refusals;
    } cases[] = {
        {"compact l, any case", inviteWith("L: 20\r\n", body20) + longName + good,
         inviteWith("L: 20\r\n", body20) + good, 3, 1, false, 1},
        {"long form, any case", inviteWith("content-LENGTH: 20\r\n", body20) + longName + good,
         inviteWith("content-LENGTH: 20\r\n", body20) + good, 3, 1, false, 1},
        {"a length between spaces", inviteWith("Content-Length:   20  \r\n", body20) + good,
         inviteWith("Content-Length: 20\r\n", body20) + good, 2, 0, false, 0},
        {"a line that reads like a length, folded onto the subject",
         inviteWith("Subject: probe\r\n Content-Length: 20000\r\nContent-Length: 20\r\n", body20) + longName + good,
         inviteWith("Subject: probe Content-Length: 20000\r\nContent-Length: 20\r\n", body20) + good, 3, 1, false, 1},
        {"the folded subject and no length", inviteWith("Subject: probe\r\n Content-Length: 20000\r\n", "") + longName + good,
         inviteWith("Subject: probe Content-Length: 20000\r\n", "") + good, 3, 1, false, 1},
        {"a 4,000-byte host in a Via", good + longHost("Via: SIP/2.0/TLS " + kHost + ";branch=z9hG4bK-2") + good,
         good + good, 3, 1, false, 1},
        {"... in a Contact", good + longHost("m: <sip:1101@" + kHost + ">") + good, good + good, 3, 1, false, 1},
        {"... in a Record-Route", good + longHost("Record-Route: <sip:" + kHost + ";lr>") + good, good + good, 3, 1,
         false, 1},
        {"... in a Refer-To", good + longHost("Refer-To:\r\n <sip:1102@" + kHost + ">") + good, good + good, 3, 1, false,
         1},
        {"... in the Request-URI", good + longHost("X-A: a", "INVITE sip:1001@" + kHost + " SIP/2.0") + good,
         good + good, 3, 1, false, 1},
        {"... in an ACK", good + longHost("Contact: <sip:1101@" + kHost + ">", "ACK sip:1001@10.0.0.4 SIP/2.0") + good,
         good + good, 3, 1, false, 0},
        {"255-byte hosts", longestHosts + good, longestHosts + good, 2, 0, false, 0},
        {"two lengths", good + inviteWith("Content-Length: 20\r\nContent-Length: 0\r\n", body20) + good, good, 2, 1, true, 1},
        {"two lengths, compact and long", inviteWith("l: 0\r\nContent-Length: 20\r\n", body20) + good, "", 1, 1, true, 1},
        {"a folded length, handed over on one line", inviteWith("Content-Length:\r\n 20\r\n", body20) + good,
         inviteWith("Content-Length: 20\r\n", body20) + good, 2, 0, false, 0},
        {"a length folded after its first digit", inviteWith("Content-Length: 2\r\n 0\r\n", body20) + good, "", 1, 1, true, 1},
        {"+20", inviteWith("Content-Length: +20\r\n", body20) + good, "", 1, 1, true, 1},
        {"a length whose name ends in a byte no name holds",
         good + inviteWith("Content-Length\xB7: 1\r\nContent-Length: 20\r\n", body20) + good, good, 2, 1, true, 1},
        {"a header line without a colon", inviteWith("Content-Length 1\r\nContent-Length: 20\r\n", body20) + good, "",
         1, 1, true, 1},
        {"0x10", inviteWith("Content-Length: 0x10\r\n", body20) + good, "", 1, 1, true, 1},
        {"-5", inviteWith("Content-Length: -5\r\n", body20) + good, "", 1, 1, true, 1},
        {"20a", inviteWith("Content-Length: 20a\r\n", body20) + good, "", 1, 1, true, 1},
        {"a tab before the length, handed over as the library reads it",
         inviteWith("Content-Length:\t20\r\n", body20) + good, inviteWith("Content-Length: 20\r\n", body20) + good, 2, 0,
         false, 0},
        {"a header folded with a tab, handed over on one line",
         inviteWith("Subject: a\r\n\tb\r\nContent-Length: 20\r\n", body20) + good,
         inviteWith("Subject: a b\r\nContent-Length: 20\r\n", body20) + good, 2, 0, false, 0},
        {"white space around the colon and after the length",
         inviteWith("l \t:\t 0020 \t\r\n", body20) + good, inviteWith("l: 0020\r\n", body20) + good, 2, 0, false, 0},
        {"an empty length", inviteWith("Content-Length:\r\n", "") + good, "", 1, 1, true, 1},
        {"ten digits", inviteWith("Content-Length: 4294967316\r\n", body20) + good, "", 1, 1, true, 1},
        // Not answered: an answer would copy lines of it.
        {"a lone LF before the length", inviteWith("X-A: a\nContent-Length: 20\r\n", body20) + good, "", 1, 1, true, 0},
        {"a lone CR before the length", inviteWith("X-A: a\rContent-Length: 20\r\n", body20) + good, "", 1, 1, true, 0},
        {"a NUL in the header block", inviteWith(QByteArray("X-A: a") + '\0' + "b\r\nContent-Length: 20\r\n", body20) + good,
         "", 1, 1, true, 0},
        {"a method the library's scan reads past", good + inviteWith("Content-Length: 20\r\n", body20, 20,
                                                                      "INVITEINVITEINVITE sip:1001@10.0.0.4 SIP/2.0"),
         good, 2, 1, true, 1},
        {"a version other than SIP/2.0", good + inviteWith("Content-Length: 20\r\n", body20, 20, "INVITE sip:1001@10.0.0.4 SIP/3.0"),
         good, 2, 1, true, 1},
        {"an ACK with two lengths", inviteWith("l: 0\r\nl: 20\r\n", body20, 20, "ACK sip:1001@10.0.0.4 SIP/2.0") + good, "",
         1, 1, true, 0},
        {"an answer with two lengths", inviteWith("l: 0\r\nl: 20\r\n", body20, 20, "SIP/2.0 200 OK") + good, "", 1, 1, true, 0},
        {"a header block past the bound", good + "OPTIONS sip:1001@10.0.0.4 SIP/2.0\r\nX-Filler: " + QByteArray(70000, 'a')
             + "\r\nContent-Length: 0\r\n\r\n" + good,
         good, 2, 1, true, 0},
    };
    for (const auto &c : cases) {
        for (const int piece : {1, 7, 100, 1 << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            SipStreamFilter filter;
            int judged = 0;
            int dropped = 0;
            QByteArray read;
            QList<QByteArray> refusals;
            for (qsizetype at = 0; at < c.stream.size(); at += piece) {
                int j = 0;
                int d = 0;
                filter.feed(QByteArrayView(c.stream).sliced(at, std::min<qsizetype>(piece, c.stream.size() - at)), &j, &d);
                judged += j;
                dropped += d;
                read += std::exchange(filter.ready(), QByteArray());
                refusals += std::exchange(filter.refusals(), {});
            }
            EXPECT_EQ(read, c.read);
            EXPECT_EQ(judged, c.judged);
            EXPECT_EQ(dropped, c.dropped);
            EXPECT_EQ(!filter.closing().isEmpty(), c.closes) << filter.closing().toStdString();
            EXPECT_EQ(refusals.size(), c.refusals);
            for (const QByteArray &refusal : refusals) {
                EXPECT_TRUE(refusal.startsWith("SIP/2.0 400 Bad Request\r\n")) << refusal.toStdString();
                EXPECT_TRUE(refusal.contains("\r\nCall-ID: c1@10.0.0.7\r\n")) << refusal.toStdString();
            }
        }
    }
}

} // namespace sip_stream_filter

namespace sip_stream_filter {

// A costly message over its budget is taken out of the stream, its body with it, and answered 503; the cutter
// asks before anything parses it, once per costly message, and never about an ordinary one.
TEST(SipStreamFilter, TakesOutACostlyMessageOverItsBudget)
{
    const QByteArray longest = QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
        + QByteArray(63, 'd');
    const QByteArray good = sipMessage("INVITE sip:1001@10.0.0.4 SIP/2.0", 21, "v=0\r\n");
    const QByteArray costly = QByteArray(good).replace("Content-Length", "Record-Route: <sip:" + longest + ";lr>\r\nContent-Length");
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "within the budget" : "over it");
        SipStreamFilter filter;
        QList<qint64> asked;
        filter.setBudget({4000, 5, [&](const SipFraming::Head &head, qint64 cost) {
                              EXPECT_EQ(head.firstLine, "INVITE sip:1001@10.0.0.4 SIP/2.0");
                              asked << cost;
                              return admitted;
                          }});
        int judged = 0;
        int dropped = 0;
        filter.feed(good + costly + good, &judged, &dropped);
        // Once, at twice its cost: its addresses (the Record-Route's 15,876, the Request-URI's, From's and To's 10
        // each: a user of 4, 16 / 5; labels of 2, 1, 1, 1; the Via's 7) and its text: a unit a byte, the
        // Request-URI's 17, and each header's with its line end (Via 49, From 59, To 25, Call-ID 22, CSeq 16,
        // Record-Route 280, Content-Length 19); 48 for each of the 7 headers, 32 more for the Via, 4 for the
        // Record-Route's URI parameter; 8 items, whose square over 256 is 0.
        EXPECT_EQ(asked, QList<qint64>{2
                                       * (15876 + 10 + 10 + 10 + 7 + 17 + 49 + 59 + 25 + 22 + 16 + 280 + 19 + 7 * 48
                                          + 32 + 4)});
        EXPECT_EQ(judged, 3);
        EXPECT_EQ(dropped, admitted ? 0 : 1);
        EXPECT_EQ(filter.ready(), admitted ? good + costly + good : good + good);
        ASSERT_EQ(filter.refusals().size(), admitted ? 0 : 1);
        if (!admitted) {
            EXPECT_TRUE(filter.refusals().first().startsWith("SIP/2.0 503 Service Unavailable\r\n"));
            EXPECT_TRUE(filter.refusals().first().contains("\r\nRetry-After: 5\r\n"));
        }
        EXPECT_TRUE(filter.closing().isEmpty());
    }
}

} // namespace sip_stream_filter

namespace sip_stream_filter {

// What the door answers itself once a call has ended here: a request within the call's dialog (its To tagged,
// however the tag is spaced) that asks something of the call, never an ACK, a BYE, an answer or a request
// outside a dialog; on a connection, such a request of an ended call is taken out with its body and answered 481,
// and the one after it reaches the library.
TEST(SipStreamFilter, TakesOutARequestOfACallThatHasEndedAndAnswers481)
{
    const auto head = [](const QByteArray &firstLine, const QByteArray &to) {
        return firstLine + "\r\nVia: SIP/2.0/TLS 10.0.0.7:5061;branch=z9hG4bK-1\r\nFrom: <sip:1101@zelvo.test>;tag=a\r\n"
            + "To: " + to + "\r\nCall-ID: ended-1\r\nCSeq: 3 " + firstLine.left(firstLine.indexOf(' '))
            + "\r\nContent-Length: 0\r\n\r\n";
    };
    const struct {
        const char *name;
        QByteArray message;
        bool forTheCall;
    } cases[] = {
        {"a re-INVITE", head("INVITE sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test>;tag=b"), true},
        {"an UPDATE, its tag spaced", head("UPDATE sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test> ; TAG = b"), true},
        {"an INFO", head("INFO sip:1001@10.0.0.4 SIP/2.0", "sip:1001@zelvo.test;tag=b"), true},
        {"a REFER", head("REFER sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test>;tag=b"), true},
        {"an ACK", head("ACK sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test>;tag=b"), false},
        {"a BYE", head("BYE sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test>;tag=b"), false},
        {"a new INVITE", head("INVITE sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test>"), false},
        {"a tag only in the URI", head("INVITE sip:1001@10.0.0.4 SIP/2.0", "<sip:1001@zelvo.test;tag=b>"), false},
        {"an answer", head("SIP/2.0 200 OK", "<sip:1001@zelvo.test>;tag=b"), false},
    };
    const QByteArray next = sipMessage("OPTIONS sip:1001@10.0.0.4 SIP/2.0", 20);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SipFraming::isRequestForTheDialogsCall(SipFraming::readHead(c.message)), c.forTheCall);
        SipStreamFilter filter;
        int asked = 0;
        filter.setCallEnded([&](const SipFraming::Head &h) {
            ++asked;
            return SipFraming::callIdOf(h) == QByteArrayView("ended-1");
        });
        int dropped = 0;
        filter.feed(c.message + next, nullptr, &dropped);
        EXPECT_EQ(asked, c.forTheCall ? 1 : 0);
        EXPECT_EQ(dropped, c.forTheCall ? 1 : 0);
        EXPECT_EQ(filter.ready(), c.forTheCall ? next : c.message + next);
        ASSERT_EQ(filter.refusals().size(), c.forTheCall ? 1 : 0);
        if (c.forTheCall) {
            EXPECT_TRUE(filter.refusals().first().startsWith("SIP/2.0 481 Call/Transaction Does Not Exist\r\n"));
        }
        EXPECT_TRUE(filter.closing().isEmpty());
    }
}

} // namespace sip_stream_filter
