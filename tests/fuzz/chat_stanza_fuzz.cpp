// Any bytes as an incoming stanza: parsing never crashes or hangs, every reader answers, and whatever parses
// survives its own text form unchanged.
#include "chat/ChatStanzas.h"
#include "chat/MessageStanza.h"
#include "fuzz/ChatFuzzSetup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel::chat;

namespace {

// Ends the run when a rule fails: it prints the rule's text to standard error and aborts, so the
// fuzzer records the input as a crashing case.
void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "stanza fuzz: %s\n", what);
        std::abort();
    }
}

// Calls each reader of a parsed message, plus the free helpers that take one, and throws every
// result away. Only a crash or hang while reading counts here, so a new reader belongs in this
// list to be fuzzed too.
void readEverything(const MessageStanza &m)
{
    (void)m.elementID(), (void)m.type(), (void)m.toJid(), (void)m.fromJid(), (void)m.body();
    (void)m.hasReceiptRequest(), (void)m.receiptResponseID(), (void)m.source();
    (void)m.hasFromServerName(), (void)m.fromServerName(), (void)m.hasLocation(), (void)m.latitude();
    (void)m.longitude(), (void)m.isLiveLocation(), (void)m.isReadElsewhere(), (void)m.isForwarded();
    (void)m.replyToMessageId(), (void)m.receivedByServerTimeString(), (void)m.receivedByUserTimeString();
    (void)m.readByRemoteTimeString(), (void)m.receivedByUserTimeDic(), (void)m.readByRemoteTimeDic();
    (void)m.isViewConversationMessage(), (void)m.viewConversationTarget(), (void)m.viewConversationTargetIsGroup();
    (void)m.viewConversationLastMessageId(), (void)m.isReadConversationMessage(), (void)m.readConversationTarget();
    (void)m.readConversationTargetIsGroup(), (void)m.readConversationLastMessageId(), (void)m.isKickedMessage();
    (void)m.kickedFrom(), (void)m.isGroupAction(), (void)m.groupActionString(), (void)m.groupActionRoomToJoin();
    (void)m.groupActionTimestamp(), (void)m.groupActionMsgId(), (void)m.groupActionContacts();
    (void)m.isGroupChangeAvatar(), (void)m.avatarChangedTimestamp(), (void)m.isGroupChangeTitle();
    (void)m.groupTitle(), (void)m.groupTitleChangedTimestamp(), (void)m.isCommandMessage(), (void)m.commandType();
    (void)m.commandStringValue(), (void)m.isBlockAutoReply(), (void)m.autoReplyToMessageID();
    (void)m.autoReplyMessage(), (void)m.isGroupKickMessage(), (void)m.kickedUserJID(), (void)m.isOutgoingMessage();
    (void)m.outgoingMessageValue(), (void)m.isMUCMessage(), (void)m.mucAction(), (void)m.mucActionJid();
    (void)m.mucActionMessageId(), (void)m.isCallMessage(), (void)m.isCallMessageWithStateDialing();
    (void)m.isGroupCallMessage(), (void)m.groupCallState(), (void)m.isHotlineMessage(), (void)m.hotlineFlag();
    (void)m.hotlineStudent(), (void)m.hotlineID(), (void)m.isScreenSharingMessage(), (void)m.screenSharingState();
    (void)m.screenSharingId(), (void)m.attachment(), (void)senderServerName(m);
    (void)isServerAcknowledgement(m, QStringLiteral("xmpp.local"), true);
    (void)receiptFor(m, QStringLiteral("r")).toString();
}

} // namespace

// The arguments go unused; only the shared chat setup runs before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setUpChatFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bytes go to the parser as a view, without decoding them to a QString first, so malformed
    // encodings reach the parser as they are.
    const std::optional<MessageStanza> m =
        MessageStanza::parse(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    // Input that does not parse is no failure; most random bytes stop here.
    if (!m)
        return 0;
    readEverything(*m);
    // Round trip: this text must parse again, give an equal tree, and write out to the same text,
    // so a second write changes nothing.
    const QString text = m->toString();
    const std::optional<MessageStanza> again = MessageStanza::parse(text);
    check(again.has_value(), "the serialised form does not parse");
    check(*again == *m, "the serialised form parses to another tree");
    check(again->toString() == text, "serialising is not stable");
    // The form written with kJabberClientNamespace only has to parse; it is not compared with the
    // first tree.
    check(MessageStanza::parse(m->toString(kJabberClientNamespace)).has_value(), "stream form does not parse");
    return 0;
}
