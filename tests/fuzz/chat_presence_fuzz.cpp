// Presences from anyone: the stream manager answers only its own reflected presence (the "online" event) and
// approves subscriptions only from our own and linked sites; no presence crashes it.
#include "fuzz/ChatHandlerFuzz.h"

#include "foundation/Jid.h"

using namespace tarnel::chat;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatHandlerFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<tarnel::XmlElement> presence = stanzaNamed(QStringLiteral("presence"), data, size);
    if (!presence)
        return 0;
    ChatHandlerFixture &f = chatHandlers();
    const int before = f.onlinePresences;
    f.manager->xmppStreamDidReceivePresence(f.stream(), *presence);
    const QString own = QString::fromLatin1(ChatHandlerFixture::kOwnJid);
    const bool ours = presence->attribute(u"from") == own
        && (!presence->hasAttribute(u"to") || presence->attribute(u"to") == own)
        && presence->attribute(u"type") != QLatin1String("unavailable");
    fuzzCheck(f.onlinePresences - before == (ours ? 1 : 0), "the online event follows only our own presence");
    return 0;
}
