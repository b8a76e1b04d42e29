// Room invitations and declines (mediated through a room, or direct): any message is told apart without
// crashing, never as both, and reaches the stream manager's handlers.
#include "fuzz/ChatHandlerFuzz.h"

#include "chat/MessageStanza.h"
#include "chat/xmpp/XmppMuc.h"

using namespace tarnel::chat;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatHandlerFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<tarnel::XmlElement> element = stanzaNamed(QStringLiteral("message"), data, size);
    if (!element)
        return 0;
    const tarnel::chat::MessageStanza message(*element);
    ChatHandlerFixture &f = chatHandlers();
    const bool invitation = tarnel::xmpp::XmppMuc::isInvitation(message);
    const bool decline = tarnel::xmpp::XmppMuc::isInvitationDecline(message);
    fuzzCheck(!(invitation && decline), "an invitation and a decline at once");
    f.manager->muc()->xmppStreamDidReceiveMessage(f.stream(), message);
    if (invitation)
        f.manager->xmppMucDidReceiveRoomInvitation(f.manager->muc(), message);
    if (decline)
        f.manager->xmppMucDidReceiveRoomInvitationDecline(f.manager->muc(), message);
    return 0;
}
