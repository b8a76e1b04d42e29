// Any bytes as a server history reply: the conversion never crashes or hangs, and every stanza it makes
// survives its own text form unchanged.
#include "chat/QVXJsonToXmppOperation.h"
#include "fuzz/ChatFuzzSetup.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel::chat;

namespace {

// The stanza's text form must parse back to an equal stanza; otherwise both forms go to stderr and
// the run aborts. The three accessors after it are called on every stanza so that their reading
// runs too.
void checkStanza(const MessageStanza &m)
{
    const std::optional<MessageStanza> again = MessageStanza::parse(m.toString());
    if (!again || *again != m) {
        std::fprintf(stderr, "history fuzz: a converted stanza does not survive its text form\n%s\n%s\n",
                     qPrintable(m.toString()), again ? qPrintable(again->toString()) : "(no parse)");
        std::abort();
    }
    (void)m.receivedByUserTimeDic(), (void)m.readByRemoteTimeDic(), (void)m.isOutgoingMessage();
}

void convert(const QJsonArray &history, bool ignoreForeignJid)
{
    QVXJsonToXmppOperation op(
        history, tarnel::Jid::make(QStringLiteral("2001"), QStringLiteral("xmpp.local"), QStringLiteral("dev")),
        QStringLiteral("5.2"));
    op.setIgnoreForeignJid(ignoreForeignJid);
    op.setSourceType(2);
    op.start();
    const QList<MessageStanza> out = op.resultMessageArray();
    if (out.size() > history.size())
        std::abort();
    for (const MessageStanza &m : out)
        checkStanza(m);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setUpChatFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fromRawData wraps the fuzzer's bytes without copying them, which holds only while data lives
    // through this call.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    QJsonArray history;
    if (doc.isArray()) {
        history = doc.array();
    } else if (doc.isObject()) {
        const QJsonObject o = doc.object();
        // A "history" value that is not an array reads as an empty one; an object without that key
        // is taken as a single entry.
        history = o.contains(QLatin1String("history")) ? o.value(QLatin1String("history")).toArray() : QJsonArray{o};
    } else {
        return 0;
    }
    // The same history is converted with foreign addresses both kept and ignored.
    convert(history, false);
    convert(history, true);
    return 0;
}
