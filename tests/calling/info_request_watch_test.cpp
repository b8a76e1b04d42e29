// How the merge request's answer is heard in what the SIP library reads: the final answers to INFO requests, by
// their dialog and CSeq, in a datagram and in a connection's text as it comes in pieces.
#include "calling/InfoRequestWatch.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

#include <vector>

using namespace tarnel;
using Answer = InfoRequestWatch::Answer;

namespace {

QByteArray message(const QByteArray &startLine, const QByteArray &cseq, const QByteArray &body = QByteArray(),
                   const QByteArray &callIdHeader = "Call-ID: dlg-1@pbx")
{
    return startLine + "\r\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bK1\r\nFrom: <sip:1001@pbx>;tag=a\r\n"
           "To: <sip:1101@pbx>;tag=b\r\n" + callIdHeader + "\r\nCSeq: " + cseq + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray kInfoOk = message("SIP/2.0 200 OK", "21 INFO");
const QByteArray kReInvite = message("INVITE sip:1001@127.0.0.1 SIP/2.0", "3 INVITE", "v=0\r\ns=-\r\n");

} // namespace

TEST(InfoRequestWatchTest, AFinalAnswerToAnInfoIsReadByItsDialogAndNumberAndNothingElseIs)
{
    const struct {
        const char *name;
        QByteArray message;
        std::optional<Answer> answer;
    } cases[] = {
        {"a 200 to an INFO", kInfoOk, Answer{"dlg-1@pbx", 21}},
        {"a refusal is an answer too", message("SIP/2.0 488 Not Acceptable Here", "22 INFO"), Answer{"dlg-1@pbx", 22}},
        {"the compact Call-ID", message("SIP/2.0 200 OK", "23 INFO", {}, "i: dlg-2@pbx"), Answer{"dlg-2@pbx", 23}},
        {"a provisional answer is not the answer", message("SIP/2.0 100 Trying", "21 INFO"), std::nullopt},
        {"the answer to another request", message("SIP/2.0 200 OK", "3 INVITE"), std::nullopt},
        {"a request of the PBX's", kReInvite, std::nullopt},
        {"an INFO the PBX sends", message("INFO sip:1001@127.0.0.1 SIP/2.0", "7 INFO"), std::nullopt},
        {"no Call-ID", message("SIP/2.0 200 OK", "21 INFO", {}, "X-Other: 1"), std::nullopt},
        {"a CSeq without a number", message("SIP/2.0 200 OK", "x INFO"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InfoRequestWatch::infoAnswerIn(c.message), c.answer);
    }
}

// A connection's text comes in pieces of any size: the answer is heard once its message is whole, whatever comes
// with it or after it in the same read (the PBX's re-INVITE with its body right behind the answer), and what
// cannot be a message is let go.
TEST(InfoRequestWatchTest, AConnectionsTextIsCutIntoItsMessagesWhateverTheReadsPieces)
{
    const QByteArray both = "\r\n\r\n" + kInfoOk + kReInvite;
    const struct {
        const char *name;
        QList<QByteArray> reads;
        std::vector<Answer> heard;
        qsizetype left;
    } cases[] = {
        {"the answer and the re-INVITE in one read", {both}, {Answer{"dlg-1@pbx", 21}}, 0},
        {"the re-INVITE first, then the answer", {kReInvite + kInfoOk}, {Answer{"dlg-1@pbx", 21}}, 0},
        {"cut inside the answer's head", {both.first(40), both.sliced(40)}, {Answer{"dlg-1@pbx", 21}}, 0},
        {"cut inside the re-INVITE's body", {both.first(both.size() - 3)}, {Answer{"dlg-1@pbx", 21}},
         kReInvite.size() - 3},
        {"a length past anything the library reads",
         {"SIP/2.0 200 OK\r\nCall-ID: x\r\nCSeq: 1 INFO\r\nContent-Length: 99999999999\r\n\r\n" + kInfoOk}, {}, 0},
        {"a head past 64 KiB", {QByteArray(70000, 'a')}, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray text;
        std::vector<Answer> heard;
        for (const QByteArray &read : c.reads) {
            text += read;
            for (const Answer &answer : InfoRequestWatch::takeInfoAnswers(text))
                heard.push_back(answer);
        }
        EXPECT_EQ(heard, c.heard);
        EXPECT_EQ(text.size(), c.left);
    }
}
