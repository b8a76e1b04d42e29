// Presences of group-chat rooms: a room being joined hears presences from anyone; only its own occupants'
// presences may change it, and only our own presence in it (or an error from it) ends the joining.
#include "fuzz/ChatHandlerFuzz.h"

#include "chat/xmpp/XmppMuc.h"
#include "foundation/Jid.h"

namespace {

// Counts every call the room makes to its listener; the test takes a copy of these counts before
// the fuzzed presence, so any callback it triggers shows up as a difference.
struct Occupants : tarnel::xmpp::XmppRoomDelegate {
    int joins = 0, leaves = 0, joined = 0, failed = 0;
    void xmppRoomDidJoin(tarnel::xmpp::XmppRoom *) override { ++joined; }
    void xmppRoomDidNotJoin(tarnel::xmpp::XmppRoom *, const tarnel::Error &) override { ++failed; }
    void xmppRoomOccupantDidJoin(tarnel::xmpp::XmppRoom *, const tarnel::Jid &, const tarnel::XmlElement &) override
    {
        ++joins;
    }
    void xmppRoomOccupantDidLeave(tarnel::xmpp::XmppRoom *, const tarnel::Jid &, const tarnel::XmlElement &) override
    {
        ++leaves;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setUpChatHandlerFuzzing(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: whether the room is already joined (our own presence came first).
    const bool joinedFirst = data[0] & 1;
    const std::optional<tarnel::XmlElement> presence = stanzaNamed(QStringLiteral("presence"), data + 1, size - 1);
    if (!presence)
        return 0;
    ChatHandlerFixture &f = chatHandlers();
    const tarnel::Jid roomJid = tarnel::Jid::parse(QStringLiteral("room1@conference.xmpp.local"));
    tarnel::xmpp::XmppRoom room(roomJid);
    Occupants occupants;
    room.addDelegate(&occupants);
    room.setAutoConfigureInstantRoom(false);
    // The room must attach to the stream and send its join as "me" before any presence arrives.
    // Otherwise it would be neither joining nor joined, and the "from elsewhere" check would prove
    // nothing.
    fuzzCheck(room.activate(f.stream()), "the room does not attach to the stream");
    room.joinRoomUsingNickname(QStringLiteral("me"));
    // Our own presence, from the room's address with the nickname "me", moves the room from
    // joining to joined and must call xmppRoomDidJoin exactly once.
    if (joinedFirst) {
        tarnel::XmlElement self = tarnel::xmpp::makePresence();
        self.setAttribute(QStringLiteral("from"), QStringLiteral("room1@conference.xmpp.local/me"));
        room.xmppStreamDidReceivePresence(f.stream(), self);
        fuzzCheck(room.isJoined() && occupants.joined == 1, "our own presence does not join the room");
    }
    const bool joined = room.isJoined(), joining = room.isJoining();
    // This is a by-value snapshot of the counters, compared after the fuzzed presence.
    const Occupants counts = occupants;

    room.xmppStreamDidReceivePresence(f.stream(), *presence);

    const tarnel::Jid from = tarnel::Jid::parse(presence->attribute(u"from"));
    if (from.user != roomJid.user || from.domain != roomJid.domain) {
        fuzzCheck(room.isJoined() == joined && room.isJoining() == joining,
                  "a presence from elsewhere changed the room");
        fuzzCheck(occupants.joins == counts.joins && occupants.leaves == counts.leaves
                      && occupants.joined == counts.joined && occupants.failed == counts.failed,
                  "a presence from elsewhere reached the room's listeners");
    }
    fuzzCheck(!(room.isJoined() && room.isJoining()), "joined and joining at once");
    fuzzCheck(occupants.joined <= 1, "joined twice");
    // Occupants is declared after room, so it is destroyed first; removing it here leaves the room
    // holding no pointer to it.
    room.removeDelegate(&occupants);
    return 0;
}
