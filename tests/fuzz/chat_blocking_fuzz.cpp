// Block-list pushes: only our own server may change the list (anything else is refused and changes nothing),
// a push never puts an empty or duplicate address into it, and the stream manager keeps its record of the
// list in step with the module's.
#include "fuzz/ChatHandlerFuzz.h"

#include "chat/xmpp/XmppBlocking.h"
#include "foundation/Jid.h"

#include <QSet>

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
    tarnel::xmpp::XmppBlocking *blocking = f.manager->blocking();
    const QStringList before = blocking->blockingList();
    blocking->xmppStreamDidReceiveIQ(f.stream(), *iq);
    (void)f.manager->xmppStreamDidReceiveIQ(f.stream(), *iq);
    const QStringList after = blocking->blockingList();

    const QString from = iq->attribute(u"from");
    const tarnel::Jid own = f.stream()->myJID();
    const bool ownServer = from.isEmpty() || from == own.domain || from == own.bare() || from == own.full();
    if (!ownServer)
        fuzzCheck(after == before, "a push from elsewhere changed the list");
    fuzzCheck(QSet<QString>(after.cbegin(), after.cend()).size() == after.size(), "an address twice in the list");
    fuzzCheck(!after.contains(QString()), "an empty address in the list");
    if (after != before) {
        const QVariantMap info = f.manager->blockingInfo();
        fuzzCheck(info.size() == after.size(), "the manager's record differs from the list");
        for (const QString &jid : after)
            fuzzCheck(info.contains(jid), "a blocked address missing from the manager's record");
    }
    // Keep the list small, as a real one is.
    if (after.size() > 64)
        blocking->xmppStreamDidReceiveIQ(
            f.stream(),
            *tarnel::XmlElement::parse(QByteArrayView("<iq type='set'><unblock xmlns='urn:xmpp:blocking'/></iq>")));
    return 0;
}
