// A page of a conversation's server history as the chat room's pager reads it: any reply never crashes or
// hangs; "fetchable" sets the conversation's hasMoreMessagesOnRemote only when it is a number or a text (true
// when the integer it reads as is not 0), and otherwise leaves it alone; the history comes back on the main thread as
// stanzas, at most one per entry, each surviving its own text form, or as none when the reply holds no
// history. Half the inputs are a group's page, half a one-to-one conversation's; the server version goes
// round 4.3, 5.0 and 5.2.
#include "chat/ChatRequestJson.h"
#include "chat/QVXGetMessageRequest.h"
#include "chat/QVXMessageNetworkFetcher.h"
#include "fuzz/ChatReplyFuzz.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>

using namespace tarnel;
using namespace tarnel::chat;
using namespace tarnel::chatstore;

namespace {

struct PageFuzz {
    PageFuzz()
    {
        ChatReplyStore &s = chatReplyStore();
        Context *c = s.controller->mainContext();
        const auto partner = QVContact::contactWithUserId(QStringLiteral("2001"), QString(), c, false);
        chat = QVConversation::conversationWith(s.local.get(), partner.get(), c, false);
        group = QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g1"), QString(), s.local.get(), c,
                                                                  false);
        replyFuzzCheck(chat && group, "the store has no conversations");
    }
    QVConversationPtr chat;
    QVConversationPtr group;
};

PageFuzz &pageFuzz()
{
    static PageFuzz fuzz;
    return fuzz;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatReplyFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int inputs = 0;
    const int n = inputs++;
    const bool isGroup = n % 2 == 1;
    static const QString versions[] = {QStringLiteral("4.3"), QStringLiteral("5.0"), QStringLiteral("5.2")};
    const QString version = versions[(n / 2) % 3];
    PageFuzz &f = pageFuzz();
    const QVConversationPtr conversation = isGroup ? f.group : f.chat;
    const Jid me = Jid::make(QStringLiteral("1001"), QStringLiteral("xmpp.local"), QStringLiteral("dev"));
    auto request = QVXNetworkTokenRequest::create<QVXGetMessageRequest>(QStringLiteral("tok"), me, isGroup, version);
    if (!request->takeReplyForTesting(200, QByteArray(reinterpret_cast<const char *>(data), qsizetype(size))))
        return 0;
    const QJsonObject reply = request->responseJSON().toObject();
    const QJsonValue fetchable = reply.value(QLatin1String("fetchable"));
    // Whatever it was before: true for some inputs, false for others (the store keeps it as a truth value).
    const bool before = (n / 6) % 2 == 0;
    conversation->setHasMoreMessagesOnRemote(NumberValue(before));

    QVXMessageNetworkFetcher fetcher(QStringLiteral("tok"), QStringLiteral("m1"), conversation, me);
    bool answered = false;
    std::optional<QList<MessageStanza>> stanzas;
    fetcher.readPage(request, [&](std::optional<QList<MessageStanza>> page) {
        answered = true;
        stanzas = std::move(page);
    });
    const bool more = conversation->hasMoreMessagesOnRemote().boolValue();
    if (fetchable.isDouble() || (fetchable.isString() && !fetchable.toString().isEmpty()))
        replyFuzzCheck(more == (jsonInteger(fetchable) != 0), "fetchable not read as its integer");
    else
        replyFuzzCheck(more == before, "hasMoreMessagesOnRemote changed without a fetchable number or text");
    while (!answered)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    const QJsonArray history = reply.value(QLatin1String("history")).toArray();
    if (history.isEmpty()) {
        replyFuzzCheck(!stanzas, "stanzas from a page without history");
        return 0;
    }
    replyFuzzCheck(stanzas.has_value(), "no stanzas from a page with history");
    replyFuzzCheck(stanzas->size() <= history.size(), "more stanzas than entries");
    for (const MessageStanza &m : *stanzas) {
        const std::optional<MessageStanza> again = MessageStanza::parse(m.toString());
        replyFuzzCheck(again && *again == m, "a page's stanza does not survive its text form");
    }
    return 0;
}
