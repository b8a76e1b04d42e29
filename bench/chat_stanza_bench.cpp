// Parsing message stanzas and reading their extension elements, beside a bare QXmlStreamReader pass over
// the same bytes. Goal: at least 200,000 stanzas/s on one core.
#include "chat/ChatStanzas.h"
#include "chat/MessageStanza.h"
#include "chat/helpers/TwoSites.h"

#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <vector>

using namespace tarnel::chat;

namespace {

constexpr int kStanzas = 100000;

// A day's traffic in miniature: mostly one-to-one and group messages as the stream and the history
// conversion deliver them, with receipts, markers and group actions among them.
const std::vector<QByteArray> &stanzas()
{
    // Built once on the first call and shared by all three benchmarks; each benchmark calls this
    // before its timed loop, so building the set never falls inside a measured iteration.
    static const std::vector<QByteArray> all = [] {
        std::vector<QByteArray> out;
        out.reserve(kStanzas);
        for (int i = 0; i < kStanzas; ++i) {
            // The trailing number grows with i, so every id differs; for i = 100 the two
            // placeholders become 3 and 1680000000100.
            const QString id =
                QStringLiteral("5f1c2a9e-7b3d-4c1e-9a8f-%1-abcdefgh-%2").arg(i % 97).arg(1680000000000 + i);
            MessageStanza m;
            // The mix by i % 10: four in ten are one-to-one messages with a receipt request, two
            // in ten are group messages with history timestamps, and one each is an attachment
            // copy, a server receipt, a view-conversation marker and a group invitation.
            switch (i % 10) {
            case 0:
            case 1:
            case 2:
            case 3: {
                UserMessageContent c;
                c.text = QStringLiteral("Message number %1 with some ordinary text in it, as people write.").arg(i);
                // Only stanzas whose i is a multiple of 8 carry a reply reference: i = 32 gets
                // one, i = 33 does not.
                c.replyTo = i % 8 == 0 ? QStringLiteral("dev-aaaaaaaa-1") : QString();
                m = userMessage(kChat, QStringLiteral("2001@xmpp.local"), id, c);
                m.setFrom(QStringLiteral("2002@xmpp.local/dev-2"));
                m.addReceiptRequest();
                m.addSourceWithType(MessageSourceType::Socket);
                break;
            }
            case 4:
            case 5: {
                UserMessageContent c;
                c.text = QStringLiteral("Group message %1").arg(i);
                m = userMessage(kGroupChat, QStringLiteral("2001@xmpp.local/dev"), id, c);
                // The sender's room cycles through 50 rooms, so i = 4 and i = 54 come from the
                // same room.
                m.setFrom(QStringLiteral("g%1@conference.xmpp.local/2003@xmpp.local/dev-3").arg(i % 50));
                // The fractional part of the server time is i % 1000, so i = 1004 gives
                // "1680000000.4".
                m.addReceivedByServerTime(QStringLiteral("1680000000.%1").arg(i % 1000));
                m.addReceivedByUserTimeDic({{"2001", "1680000001.5"}, {"2004", "1680000002.25"}});
                m.addReadByRemoteTimeDic({{"2001", "1680000003.5"}});
                m.addIsReadElsewhere(false);
                m.addSourceWithType(MessageSourceType::Old);
                break;
            }
            case 6: {
                UserMessageContent c;
                c.text = QStringLiteral("photo");
                c.attachment = AttachmentElement{QStringLiteral("fid-%1").arg(i),
                                                 QStringLiteral("IMG_%1.jpg").arg(i),
                                                 QStringLiteral("image/jpeg"),
                                                 123456,
                                                 true,
                                                 1};
                // A positive latitude makes readExtensions add 1 for the location, since it counts
                // a latitude only when it is above zero.
                c.latitude = 52.52;
                c.longitude = 13.405;
                m = ownAccountCopy(userMessage(kChat, QStringLiteral("2002@xmpp.local"), id, c),
                                   QStringLiteral("2001@xmpp.local"), QStringLiteral("2002@xmpp.local"));
                m.setFrom(QStringLiteral("2001@xmpp.local/dev-other"));
                break;
            }
            case 7: {
                // A stanza with no type and no body, holding only a receipt element with the
                // message's own id; readExtensions therefore reads the receipt id and skips its
                // body branch.
                m = MessageStanza::create(QString(), QStringLiteral("2001@xmpp.local/dev"), id);
                m.setFrom(QStringLiteral("serverAck@xmpp.local"));
                tarnel::XmlElement r(QStringLiteral("received"), kReceiptsNamespace);
                r.setAttribute(QStringLiteral("id"), id);
                m.addChild(r);
                break;
            }
            case 8:
                m = viewConversation(QStringLiteral("2001@xmpp.local"), id, QStringLiteral("2002@xmpp.local"),
                                     QStringLiteral("dev-x-1"), false);
                m.setFrom(QStringLiteral("2001@xmpp.local/dev-other"));
                break;
            default:
                m = groupInvitation(QStringLiteral("g1@conference.xmpp.local"), id,
                                    {{QStringLiteral("2002@xmpp.local"), QString()},
                                     {QStringLiteral("3001@xmpp.b"), QStringLiteral("site-b")}},
                                    QStringLiteral("site-a"), 1680000000123);
                m.setFrom(QStringLiteral("g1@conference.xmpp.local/2002@xmpp.local/dev-2"));
                break;
            }
            // Only the UTF-8 bytes are kept, so the parse benchmarks time parsing rather than
            // building.
            out.push_back(m.toUtf8());
        }
        return out;
    }();
    return all;
}

// What the incoming parser asks of every stanza while it classifies and stores it.
int readExtensions(const MessageStanza &m)
{
    // Adds up what each accessor returns so that no call can be discarded as unused; every boolean
    // adds 0 or 1 and counts add their size.
    int seen = 0;
    seen += !m.elementID().isEmpty();
    seen += m.isGroupChatMessage();
    seen += !m.from().isEmpty();
    // Adds the numeric value of the source enumerator, whatever it is, so the call cannot be
    // dropped.
    seen += int(m.source());
    seen += m.hasReceiptResponse() ? !m.receiptResponseID().isEmpty() : 0;
    seen += m.hasReceiptRequest();
    seen += !m.receivedByServerTimeString().isEmpty();
    seen += m.isCommandMessage() + m.isGroupChangeTitle() + m.isGroupChangeAvatar() + m.isGroupAction();
    seen += m.isGroupKickMessage() + m.isKickedMessage() + m.isViewConversationMessage();
    seen += m.isReadConversationMessage() + m.isBlockAutoReply() + m.isMUCMessage() + m.isCallMessage();
    seen += m.isScreenSharingMessage();
    // The group-action fields are read only when the stanza is a group action, which keeps the
    // dereference of the contacts result under that test.
    if (m.isGroupAction()) {
        seen += !m.groupActionString().isEmpty();
        seen += int(m.groupActionTimestamp() > 0);
        seen += int(m.groupActionContacts()->size());
    }
    if (m.isViewConversationMessage())
        seen += !m.viewConversationTarget().isEmpty() + !m.viewConversationLastMessageId().isEmpty();
    const QString body = m.body();
    // Everything that depends on a body is read only when the body is non-empty, so bodiless
    // stanzas such as receipts cost just the checks above.
    if (!body.isEmpty()) {
        seen += m.isOutgoingMessage() ? !m.outgoingMessageValue().isEmpty() : 0;
        seen += m.isReadElsewhere() + m.isForwarded() + !m.replyToMessageId().isEmpty();
        // value_or(0) turns an absent latitude into 0, which is not counted; 52.52 adds 1.
        seen += m.hasLocation() ? int(m.latitude().value_or(0) > 0) : 0;
        seen += m.attachment() ? 1 : 0;
        seen += m.hasFromServerName();
        if (const auto d = m.receivedByUserTimeDic())
            seen += int(d->size());
        if (const auto d = m.readByRemoteTimeDic())
            seen += int(d->size());
    }
    return seen;
}

void BM_ParseAndReadExtensions(benchmark::State &state)
{
    configureTwoSites();
    const std::vector<QByteArray> &input = stanzas();
    for (auto _ : state) {
        qint64 total = 0;
        for (const QByteArray &bytes : input) {
            // A failed parse pulls the total down by a million, so widespread failure drives it to
            // zero or below and the check after the loop marks the run as an error.
            const std::optional<MessageStanza> m = MessageStanza::parse(QByteArrayView(bytes));
            total += m ? readExtensions(*m) : -1000000;
        }
        if (total <= 0)
            state.SkipWithError("stanzas failed to parse");
        benchmark::DoNotOptimize(total);
    }
    // Items are iterations times the size of the set, so the reported rate is stanzas per second,
    // the figure the 200,000/s goal is set against.
    state.SetItemsProcessed(state.iterations() * qint64(input.size()));
}

void BM_BareQXmlStreamReader(benchmark::State &state)
{
    const std::vector<QByteArray> &input = stanzas();
    for (auto _ : state) {
        qint64 tokens = 0;
        for (const QByteArray &bytes : input) {
            // The baseline only tokenises each stanza: it builds no tree and reads no fields, and
            // every token counts once.
            QXmlStreamReader reader(bytes);
            while (!reader.atEnd()) {
                reader.readNext();
                ++tokens;
            }
            // The error is checked once per stanza after its last token; the pass still goes on
            // through the remaining stanzas.
            if (reader.hasError())
                state.SkipWithError("QXmlStreamReader error");
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetItemsProcessed(state.iterations() * qint64(input.size()));
}

void BM_SerialiseStanzas(benchmark::State &state)
{
    std::vector<MessageStanza> parsed;
    // Parsing happens once, before the timed loop, so only toString is measured.
    for (const QByteArray &bytes : stanzas())
        parsed.push_back(*MessageStanza::parse(QByteArrayView(bytes)));
    for (auto _ : state) {
        qint64 size = 0;
        for (const MessageStanza &m : parsed)
            size += m.toString(kJabberClientNamespace).size();
        benchmark::DoNotOptimize(size);
    }
    state.SetItemsProcessed(state.iterations() * qint64(parsed.size()));
}

} // namespace

// Each benchmark runs for at least five seconds of measured time, so each figure rests on repeated
// full passes over the same set of stanzas.
BENCHMARK(BM_ParseAndReadExtensions)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_BareQXmlStreamReader)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_SerialiseStanzas)->Unit(benchmark::kMillisecond)->MinTime(5.0);
