// Converting the server's history JSON into message stanzas, beside a bare QXmlStreamReader pass over the
// same stanza texts. Goal: at least 150,000 messages/s on one core.
#include "chat/QVXJsonToXmppOperation.h"
#include "chat/helpers/TwoSites.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace tarnel::chat;

namespace {

// Every benchmark below reports kMessages items per pass, so this count must match what history()
// builds and what BM_ConvertHistoryJson checks the converter's result against.
constexpr int kMessages = 100000;
// The local user handed to the converter: user 2001 on xmpp.local, the party every one-to-one
// stanza below is sent to or from.
const tarnel::Jid kMe =
    tarnel::Jid::make(QStringLiteral("2001"), QStringLiteral("xmpp.local"), QStringLiteral("dev-me"));
const char kIM[] = "http://www.corvanta.com/im";

// Reply and stanza texts come from the same objects, so BM_BareQXmlStreamReader reads exactly the
// XML the converter turns into stanzas.
struct History {
    QByteArray reply;                // the server's reply as it arrives
    std::vector<QByteArray> stanzas; // the "xml" texts inside it, as UTF-8
};

// A history reply the way the server sends it: one-to-one messages in both directions (some across linked
// sites) and group messages with per-member receipt data.
const History &history()
{
    // A function-local static is built once, on the first call, and then shared by all the
    // benchmarks; each benchmark calls history() before its loop, so building 100,000 objects is
    // never timed.
    static const History h = [] {
        History out;
        QJsonArray messages;
        for (int i = 0; i < kMessages; ++i) {
            // The last part, 1680000000000 + i, makes each id unique; for example, i = 5 gives the
            // parts "-5-abcdefgh-1680000000005".
            const QString id =
                QStringLiteral("5f1c2a9e-7b3d-4c1e-9a8f-%1-abcdefgh-%2").arg(i % 97).arg(1680000000000 + i);
            QJsonObject o;
            // The fraction is i % 1000 without padding, so i = 7 and i = 1007 both give
            // "1680000000.7": times repeat every 1,000 messages.
            o["time"] = QStringLiteral("1680000000.%1").arg(i % 1000);
            o["isRead"] = i % 3 == 0;
            const QString body = QStringLiteral("<body>Message number %1 with some ordinary text in it.</body>"
                                                "<isForwarded xmlns='%2'>0</isForwarded>")
                                     .arg(i)
                                     .arg(kIM);
            // i % 4 picks the kind: 0 is incoming from 2002, 1 is outgoing to 2002, 2 is incoming
            // from another site, and 3 is a group message, 25,000 of each.
            switch (i % 4) {
            case 0:
            case 1: {
                const bool mine = i % 4 == 1;
                o["xml"] = QStringLiteral("<message xmlns='jabber:client' id='%1' type='chat' to='%2' from='%3'>%4"
                                          "<request xmlns='urn:xmpp:receipts'/></message>")
                               .arg(id, mine ? "2002@xmpp.local" : "2001@xmpp.local",
                                    mine ? "2001@xmpp.local/dev" : "2002@xmpp.local/dev", body);
                o["fromJid"] = mine ? "2001@xmpp.local" : "2002@xmpp.local";
                o["toJid"] = mine ? "2002@xmpp.local" : "2001@xmpp.local";
                o["foreignJid"] = "";
                o["receivedAt"] = "1680000001.5";
                // An odd i falls only in case 1, so only outgoing messages carry a read time; case
                // 0 always leaves it empty.
                o["readAt"] = i % 2 ? "1680000002.5" : "";
                break;
            }
            case 2:
                o["xml"] = QStringLiteral("<message xmlns='jabber:client' id='%1' type='chat' to='2001@xmpp.local' "
                                          "from='3001@xmpp.b/dev'>%2</message>")
                               .arg(id, body);
                o["fromJid"] = "3001@xmpp.b";
                o["toJid"] = "2001@xmpp.local";
                // Only the cross-site case sets foreignJid and names the sending site; the local
                // one-to-one cases leave foreignJid empty and have no fromServerName.
                o["foreignJid"] = "from";
                o["fromServerName"] = "site-b";
                o["receivedAt"] = "1680000001.5";
                o["readAt"] = "";
                break;
            default:
                o["xml"] = QStringLiteral("<message xmlns='jabber:client' id='%1' type='groupchat' "
                                          "to='g%2@conference.xmpp.local' from='2003@xmpp.local/dev-3'>%3</message>")
                               .arg(id)
                               .arg(i % 50)
                               .arg(body);
                o["fromJid"] = "2003@xmpp.local";
                // Group entries carry receivedAt and readAt as objects keyed by member id rather
                // than as strings, and have no toJid or foreignJid.
                o["receivedAt"] = QJsonObject{{"2001", "1680000001.5"}, {"2004", "1680000002.25"}};
                o["readAt"] = QJsonObject{{"2001", "1680000003.5"}};
                break;
            }
            // The stanza text is read back from the object after the switch, so each case adds
            // exactly one entry to both lists.
            out.stanzas.push_back(o["xml"].toString().toUtf8());
            messages.append(o);
        }
        // The benchmarks read the array back under the "history" key, so the key here and theirs
        // must agree.
        out.reply = QJsonDocument(QJsonObject{{"success", true}, {"history", messages}}).toJson(QJsonDocument::Compact);
        return out;
    }();
    return h;
}

// From the reply's bytes to stanzas, the way the history requests do it (JSON parse included). Freeing the
// reply and the stanzas afterwards is their consumers' work and is timed on its own below.
void BM_ConvertHistoryJson(benchmark::State &state)
{
    configureTwoSites();
    const History &h = history();
    for (auto _ : state) {
        // Both are heap-allocated so that the resets below can run while timing is paused; the
        // JSON parse inside this line is still timed.
        auto messages = std::make_unique<QJsonArray>(
            QJsonDocument::fromJson(h.reply).object().value(QLatin1String("history")).toArray());
        auto op = std::make_unique<QVXJsonToXmppOperation>(*messages, kMe, QStringLiteral("5.2"));
        // All three conversion benchmarks use source type 2 and server version "5.2", so their
        // times compare directly.
        op->setSourceType(2);
        op->start();
        // If the converter drops any message, the run reports an error instead of a rate.
        if (op->resultMessageArray().size() != kMessages)
            state.SkipWithError("messages failed to convert");
        state.PauseTiming();
        op.reset();
        messages.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// The same with the reply and the 100,000 stanzas freed inside the timing.
void BM_ConvertHistoryJsonAndFree(benchmark::State &state)
{
    configureTwoSites();
    const History &h = history();
    for (auto _ : state) {
        // Locals here are destroyed at the end of each iteration, inside the timing, which is the
        // whole difference from BM_ConvertHistoryJson.
        const QJsonArray messages = QJsonDocument::fromJson(h.reply).object().value(QLatin1String("history")).toArray();
        QVXJsonToXmppOperation op(messages, kMe, QStringLiteral("5.2"));
        op.setSourceType(2);
        op.start();
        // This only keeps the result from being optimised away; there is no size check here.
        benchmark::DoNotOptimize(op.resultMessageArray().size());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// The conversion alone, from already parsed JSON (freeing the stanzas not timed).
void BM_ConvertParsedJson(benchmark::State &state)
{
    configureTwoSites();
    // Parsed once, before the loop, so only the conversion is timed.
    const QJsonArray messages =
        QJsonDocument::fromJson(history().reply).object().value(QLatin1String("history")).toArray();
    for (auto _ : state) {
        auto op = std::make_unique<QVXJsonToXmppOperation>(messages, kMe, QStringLiteral("5.2"));
        op->setSourceType(2);
        op->start();
        benchmark::DoNotOptimize(op->resultMessageArray().size());
        state.PauseTiming();
        op.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

// The JSON parse alone, for scale.
void BM_JsonParseOnly(benchmark::State &state)
{
    const History &h = history();
    for (auto _ : state) {
        const QJsonArray messages = QJsonDocument::fromJson(h.reply).object().value(QLatin1String("history")).toArray();
        benchmark::DoNotOptimize(messages.size());
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
    // The byte count lets the parse be read as throughput over the reply's size as well as per
    // message.
    state.SetBytesProcessed(state.iterations() * h.reply.size());
}

void BM_BareQXmlStreamReader(benchmark::State &state)
{
    const History &h = history();
    for (auto _ : state) {
        // Counting every token until atEnd keeps the reader's work from being optimised away.
        qint64 tokens = 0;
        for (const QByteArray &bytes : h.stanzas) {
            QXmlStreamReader reader(bytes);
            while (!reader.atEnd()) {
                reader.readNext();
                ++tokens;
            }
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

} // namespace

// Each benchmark repeats whole passes over the 100,000 messages for at least five seconds of
// measured time.
BENCHMARK(BM_ConvertHistoryJson)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ConvertHistoryJsonAndFree)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_ConvertParsedJson)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_BareQXmlStreamReader)->Unit(benchmark::kMillisecond)->MinTime(5.0);
