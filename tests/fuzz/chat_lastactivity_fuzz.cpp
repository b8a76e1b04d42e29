// Last activity: queries from anyone are answered (or left to others) without crashing, and an answer's
// seconds read as a count or as none (-1), never as a negative count.
#include "fuzz/ChatHandlerFuzz.h"

#include "chat/xmpp/XmppLastActivity.h"

using namespace tarnel::chat;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatHandlerFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<tarnel::XmlElement> iq = stanzaNamed(QStringLiteral("iq"), data, size);
    if (!iq)
        return 0;
    ChatHandlerFixture &f = chatHandlers();
    tarnel::xmpp::XmppLastActivity *lastActivity = f.manager->lastActivity();
    const bool query = tarnel::xmpp::XmppLastActivity::isLastActivityQuery(*iq);
    fuzzCheck(lastActivity->xmppStreamDidReceiveIQ(f.stream(), *iq) == query,
              "a query not answered, or an answer to none");
    fuzzCheck(f.manager->xmppStreamDidReceiveIQ(f.stream(), *iq) == query,
              "the manager claims what it does not answer");
    const qint64 seconds = tarnel::xmpp::XmppLastActivity::lastActivitySeconds(*iq);
    fuzzCheck(seconds >= -1, "negative seconds");
    if (iq->attribute(u"type") != QLatin1String("result"))
        fuzzCheck(seconds == -1, "seconds read from what is not a result");
    f.manager->xmppLastActivityDidReceiveResponse(lastActivity, *iq);
    return 0;
}
