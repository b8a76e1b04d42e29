// The group and control stanzas of QVXParseXmppOperation: invitations, leaves and removals, title and avatar
// changes, automatic replies, notes of the user's other devices, commands and screen sharing.
#include "chat/ChatStanzas.h"
#include "chat/JidHelpers.h"
#include "chat/ParseXmppBatch.h"
#include "chat/StanzaText.h"
#include "chatstore/QVSystemMessage.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/PeerText.h"

#include <QTimeZone>

#include <algorithm>

namespace tarnel::chat {

using namespace tarnel::chatstore;

namespace {

// Every log line of the group and control stanzas goes out under the parse operation's logger
// name, so both source files read as one stream.
const Logger kParseXmppGroupStanzasLog("QVXParseXmppOperation");

// Each notice's wording is looked up by key in the message localization tables; the keys below
// with "%1" and "%2" take their arguments through QString::arg.
QString localizedText(const char *key) { return QVXLocalizationDefs::LocalizedStringInMessage(QLatin1String(key)); }

QDateTime timeFromSeconds(double seconds)
{
    // Seconds become whole milliseconds in UTC; the fraction below a millisecond is cut off, so
    // 12.5 gives 12500 ms and 0.0004 gives 0.
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000.0), QTimeZone::utc());
}

// The server time of a stanza, now when it has none.
QDateTime serverTimeOrNow(const QString &text)
{
    // An empty server time, which a stanza without one yields, stamps the notice with the current
    // time; otherwise the leading number of the text is read as seconds, so "12.5" gives 12500 ms
    // after the epoch.
    return text.isEmpty() ? QDateTime::currentDateTimeUtc() : timeFromSeconds(leadingDouble(text));
}

} // namespace

// The notice takes the stanza's id as its uid and the stanza's read-elsewhere flag, so a notice
// read on another device arrives read. A failed store is only logged. The result is still handed
// to remember, which lets later stanzas of the batch find the uid through messageWithUid.
void ParseXmppBatch::storeSystemMessage(const MessageStanza &message, const QString &text, const QDateTime &time,
                                        const QVConversation *conversation)
{
    const QVSystemMessagePtr stored = QVSystemMessage::newSystemMessageWithUid(
        message.elementID(), text, time, message.isReadElsewhere(), conversation, m_context);
    if (!stored)
        kParseXmppGroupStanzasLog.error("system message {} could not be stored", message.elementID());
    remember(stored);
}

// Without a contact the name is an empty string, so the notice keeps its own words with a blank
// where the actor would stand.
QString ParseXmppBatch::actorName(const QVContact *contact) const
{
    if (isLocal(contact))
        return localizedText("You");
    // A peer's name amid the notice's own words: isolated, so it reorders none of them.
    return contact ? PeerText::isolated(contact->displayName()) : QString();
}

// ---- group actions -------------------------------------------------------------------------------------------

void ParseXmppBatch::handleGroupAction(const MessageStanza &message)
{
    // Every branch keys on the action text; an action other than invite, leave or join falls
    // through and does nothing.
    const QString action = message.groupActionString();
    const QString id = message.elementID();
    const Jid from = message.fromJid();
    const QDateTime actionTime = timeFromSeconds(message.groupActionTimestamp());

    // A group-chat invite is the room's notice that members were added; a non-group invite,
    // handled below, is a personal invitation to join a room.
    if (action == QLatin1String("invite") && message.isGroupChatMessage()) {
        kParseXmppGroupStanzasLog.info("groupchat invite - {}", id);
        const std::optional<Jid> inviterJid = senderOf(message);
        if (!inviterJid) {
            kParseXmppGroupStanzasLog.error("invitation {} without an inviter address: skipped", id);
            return;
        }
        // The inviter is created when unknown, so the notice can always name someone.
        const QVContactPtr inviter = contact(inviterJid->user, senderServerName(message), true);
        // The members, found or created in this context: the invitation's store step.
        const auto members = message.groupActionContactsInContext(m_context);
        QStringList names;
        if (members)
            for (const QVContactPtr &member : *members)
                names << (isLocal(member.get()) ? localizedText("you") : PeerText::isolated(member->displayName()));
        const QString text = localizedText("com.corvanta.message.group.member.add")
                                 .arg(actorName(inviter.get()), names.join(QStringLiteral(", ")));
        const QVGroupConversationPtr group = groupOfRoom(from.bare(), true);
        if (!group) {
            kParseXmppGroupStanzasLog.error("Cannot find or create group conversation");
            return;
        }
        // An incoming invite brings a group the user deleted back into view.
        group->setDeletedByUser(NumberValue(false));
        storeSystemMessage(message, text, actionTime, group.get());
        // The notice is stored for history stanzas too, but the membership changes only for new
        // ones, so replaying old invitations never re-adds members who later left.
        if (!isOld(message) && members) {
            group->addParticipants(*members);
            participantsChanged(group.get());
        }
        return;
    }
    if (action == QLatin1String("invite")) {
        kParseXmppGroupStanzasLog.info("one-to-one invite - {}", id);
        // Old invitations are not acted on again.
        if (isOld(message))
            return;
        kParseXmppGroupStanzasLog.info("Being invited.");
        if (isFromOwnAccount(message)) {
            kParseXmppGroupStanzasLog.info("Receiving invite message sent from myself");
            kParseXmppGroupStanzasLog.info("Ignore");
            return;
        }
        const QString room = message.groupActionRoomToJoin();
        if (room.isEmpty()) {
            kParseXmppGroupStanzasLog.info("nil or empty roomBareJid");
            return;
        }
        const QString msgId = message.groupActionMsgId();
        // The delegate hears of the invitation only after the batch is stored, together with the
        // room and the message id to answer.
        tell([room, msgId](StanzaParserDelegate &d) { d.didReceiveInviteToGroup(room, msgId); });
        return;
    }
    if (action == QLatin1String("leave")) {
        // A leave notice is stored under the stanza's id, so a stanza whose id is already stored
        // has been handled and is skipped.
        if (messageWithUid(id))
            return;
        const std::optional<Jid> leaver = senderOf(message);
        if (!leaver) {
            kParseXmppGroupStanzasLog.error("leave {} without a member address: skipped", id);
            return;
        }
        // The comparison is with this device's full JID: our own leave from this device needs no
        // notice, while a leave from another device of ours goes on and reads as "You".
        if (*leaver == m_shared.lcJid)
            return;
        const QVContactPtr leaverContact = contact(leaver->user, serverOf(leaver->domain), true);
        const QVGroupConversationPtr group = groupOfRoom(from.bare(), true);
        if (!leaverContact || !group) {
            kParseXmppGroupStanzasLog.error("leave {}: no member or group", id);
            return;
        }
        group->setDeletedByUser(NumberValue(false));
        const QString room = from.bare();
        // The delegate follows up only for a new stanza whose leaver is still a stored
        // participant; the notice itself is stored either way.
        if (!isOld(message) && hasParticipant(group.get(), leaverContact.get()))
            tell([room](StanzaParserDelegate &d) { d.didReceiveLeaveFromGroup(room); });
        else
            kParseXmppGroupStanzasLog.info("{} has already removed from occupant list", leaverContact->userId());
        const QString name = leaver->bare() == m_shared.ownBare ? localizedText("You")
                                                                : PeerText::isolated(leaverContact->displayName());
        storeSystemMessage(message, localizedText("com.corvanta.message.group.member.leave").arg(name), actionTime,
                           group.get());
        return;
    }
    if (action == QLatin1String("join")) {
        // Join actions are only logged.
        kParseXmppGroupStanzasLog.warn("******Warning******");
        kParseXmppGroupStanzasLog.warn("Legacy join message. Should not see this");
    }
}

// ---- member removals -----------------------------------------------------------------------------------------

void ParseXmppBatch::handleGroupKick(const MessageStanza &message)
{
    if (!message.isGroupChatMessage()) {
        // Non-group kicks are ignored; those of type "normal" are logged as legacy.
        if (message.type() == QLatin1String("normal")) {
            kParseXmppGroupStanzasLog.warn("******Warning******");
            kParseXmppGroupStanzasLog.warn("Legacy normal \"kick\" message. Should not see this");
        }
        return;
    }
    const QString id = message.elementID();
    // A kick sent from this device, or one whose id is already stored, is skipped.
    if (isFromThisDevice(message) || messageWithUid(id))
        return;
    const QString removed = message.kickedUserJID();
    // The own account's removal is left to the "kicked" notice below.
    if (Jid::parse(removed).bare() == m_shared.ownBare)
        return;
    const auto [user, domain] = splitAddress(removed);
    // The member is only looked up, never created: an unknown contact cannot be a participant.
    const QVContactPtr member = contact(user, serverOf(domain), false);
    if (!member) {
        kParseXmppGroupStanzasLog.info("Cannot find user {} to kick", removed);
        return;
    }
    // Our own removal is told by "kicked" (from the room's service), never by a member's notice.
    if (isLocal(member.get()))
        return;
    const QString room = message.fromJid().bare();
    const QVGroupConversationPtr group = groupOfRoom(room, false);
    if (!group) {
        kParseXmppGroupStanzasLog.info("Cannot find group {} to kick user {}", room, removed);
        return;
    }
    if (!hasParticipant(group.get(), member.get())) {
        kParseXmppGroupStanzasLog.info("Kicked user {} does not belong to group {}", removed, room);
        return;
    }
    group->setDeletedByUser(NumberValue(false));
    // As with invites, the notice is stored for old stanzas but only new ones change the
    // membership.
    if (!isOld(message)) {
        group->removeParticipant(member.get());
        participantsChanged(group.get());
    }
    storeSystemMessage(message,
                       localizedText("com.corvanta.message.group.member.remove")
                           .arg(PeerText::isolated(member->displayName())),
                       serverTimeOrNow(serverTime(message)), group.get());
}

bool ParseXmppBatch::isGroupAdmin(const QVGroupConversation *group, const Jid &sender)
{
    // A sender without a user or a domain cannot name a stored contact, so it is never an admin.
    if (sender.user.isEmpty() || sender.domain.isEmpty())
        return false;
    const QVContactPtr member = contact(sender.user, serverOf(sender.domain), false);
    return member && group->hasAdmin(member.get());
}

void ParseXmppBatch::handleKicked(const MessageStanza &message)
{
    // Only "normal" stanzas that are not copies of our own outgoing ones can say we were removed.
    if (message.type() != QLatin1String("normal") || message.isOutgoingMessage())
        return;
    const QString room = message.kickedFrom();
    const Jid roomJid = Jid::parse(room);
    const Jid from = message.fromJid();
    // The group is not created: a removal from a room we never stored has nothing to change.
    const QVGroupConversationPtr group = groupOfRoom(roomJid.bare(), false);
    if (!group)
        return;
    // Only the room's service (the service or the room itself, never an occupant speaking through it) or a
    // stored admin or owner of that group may say we were removed: the kicking member's own client sends it.
    const bool fromRoomService = !roomJid.domain.isEmpty() && from.domain == roomJid.domain && from.resource.isEmpty()
        && (from.user.isEmpty() || from.bare() == roomJid.bare());
    if (!fromRoomService && !isGroupAdmin(group.get(), from)) {
        kParseXmppGroupStanzasLog.warn("kicked notice {} not from the room or an admin of it: ignored",
                                       message.elementID());
        return;
    }
    group->setDeletedByUser(NumberValue(false));
    // For new stanzas the local contact is taken out of the group and the delegate is told;
    // history only gets the notice.
    if (!isOld(message)) {
        group->removeParticipant(m_local.get());
        participantsChanged(group.get());
        const QString bare = roomJid.bare();
        tell([bare](StanzaParserDelegate &d) { d.didReceiveBeKickedFromGroup(bare); });
    }
    storeSystemMessage(message, localizedText("com.corvanta.message.group.member.remove.you"),
                       serverTimeOrNow(serverTime(message)), group.get());
}

// ---- title and avatar ----------------------------------------------------------------------------------------

void ParseXmppBatch::handleGroupChangeTitle(const MessageStanza &message)
{
    // A title change is only taken from group-chat stanzas; the group is looked up, never created.
    if (!message.isGroupChatMessage())
        return;
    const QVGroupConversationPtr group = groupOfRoom(message.fromJid().bare(), false);
    if (!group) {
        kParseXmppGroupStanzasLog.info("No existing conversation found for change avatar message: {}",
                                       message.elementID());
        return;
    }
    const QString title = message.groupTitle();
    // Only a new stanza renames the group and brings it back from deletion; an old one, replayed,
    // would otherwise overwrite a later title.
    if (!isOld(message)) {
        group->setRoomName(title);
        group->setDeletedByUser(NumberValue(false));
    }
    const std::optional<Jid> actor = senderOf(message);
    // An actor that cannot be read leaves the notice with an empty name; a readable one is created
    // when unknown.
    const QVContactPtr actorContact = actor ? contact(actor->user, serverOf(actor->domain), true) : nullptr;
    storeSystemMessage(
        message, localizedText("com.corvanta.message.group.title.changes").arg(actorName(actorContact.get()), PeerText::isolated(title)),
        timeFromSeconds(message.groupTitleChangedTimestamp()), group.get());
}

void ParseXmppBatch::handleGroupChangeAvatar(const MessageStanza &message)
{
    const QVGroupConversationPtr group = groupOfRoom(message.fromJid().bare(), false);
    if (!group) {
        kParseXmppGroupStanzasLog.info("No existing conversation found for change avatar message: {}",
                                       message.elementID());
        return;
    }
    // Unlike a title change, any avatar notice, old ones included, brings the group back from
    // deletion.
    group->setDeletedByUser(NumberValue(false));
    const std::optional<Jid> actor = senderOf(message);
    const QVContactPtr actorContact = actor ? contact(actor->user, serverOf(actor->domain), true) : nullptr;
    storeSystemMessage(message,
                       localizedText("com.corvanta.message.group.avatar.changes").arg(actorName(actorContact.get())),
                       timeFromSeconds(message.avatarChangedTimestamp()), group.get());
    // The delegate fetches the avatar only for a new stanza without a server time.
    if (serverTime(message).isEmpty() && !isOld(message)) {
        const ObjectId groupId = group->objectID();
        tell([groupId](StanzaParserDelegate &d) { d.updateAvatarForGroup(groupId); });
    }
}

// ---- automatic replies ---------------------------------------------------------------------------------------

void ParseXmppBatch::handleAutoReply(const MessageStanza &message)
{
    // The reply points at the message it answers; a missing message, or one already flagged, means
    // the reply was handled, so each message gets at most one notice.
    const QVMessagePtr blocked = messageWithUid(message.autoReplyToMessageID());
    if (!blocked || blocked->hasReceivedBlockMessage().boolValue())
        return;
    // Only the partner the message went to answers it.
    const QVConversationPtr flagged = blocked->inConversation();
    const Jid from = message.fromJid();
    if (!flagged || partnerBareJid(*flagged) != from.bare()) {
        kParseXmppGroupStanzasLog.warn("automatic reply {} not from the partner of message {}: ignored",
                                       message.elementID(), blocked->uid());
        return;
    }
    // The flag is set before the conversation is looked up, so a failed look-up leaves it set with
    // no notice.
    blocked->setHasReceivedBlockMessage(NumberValue(true));
    const QVContactPtr sender = contact(from.user, serverOf(from.domain), true);
    // Deleted conversations are included, so the notice lands in the conversation the message was
    // sent in even after the user deleted it.
    const QVConversationPtr conversation = this->conversation(m_local.get(), sender.get(), true);
    if (!conversation)
        return;
    storeSystemMessage(message, QStringLiteral("(auto reply) %1").arg(PeerText::isolated(message.autoReplyMessage())),
                       QDateTime::currentDateTimeUtc(), conversation.get());
}

// ---- notes of the user's other devices -----------------------------------------------------------------------

void ParseXmppBatch::handleMuc(const MessageStanza &message)
{
    // Room join and leave notes are only taken when new, from another device of the own account.
    if (isOld(message) || isFromThisDevice(message))
        return;
    if (!isFromOwnAccount(message)) {
        kParseXmppGroupStanzasLog.warn("room note {} not from the own account: ignored", message.elementID());
        return;
    }
    const QString action = message.mucAction();
    const QString room = message.mucActionJid();
    // Any action besides "join" and "leave" is ignored without a log line.
    if (action == QLatin1String("join")) {
        const QString msgId = message.mucActionMessageId();
        tell([room, msgId](StanzaParserDelegate &d) { d.didReceiveMucJoinFromGroup(room, msgId); });
    } else if (action == QLatin1String("leave")) {
        tell([room](StanzaParserDelegate &d) { d.didReceiveMucLeaveFromGroup(room); });
    }
}

// ---- commands ------------------------------------------------------------------------------------------------

void ParseXmppBatch::handleCommand(const MessageStanza &message)
{
    if (isOld(message))
        return;
    if (isFromThisDevice(message)) {
        kParseXmppGroupStanzasLog.info("Command message send from myself. Ignore");
        return;
    }
    // Update-group is the only command that reaches the delegate; the room is the sender's bare
    // address.
    if (message.commandType() != CommandType::UpdateGroup)
        return;
    const QString room = message.fromJid().bare();
    tell([room](StanzaParserDelegate &d) { d.didReceiveUpdateGroupCommand(room); });
}

// ---- screen sharing ------------------------------------------------------------------------------------------

void ParseXmppBatch::handleScreenSharing(const MessageStanza &message)
{
    // Only stanzas that isOld reports as old go on from here.
    if (!isOld(message))
        return;
    // For a stream that started, the sender's conversation keeps the sharing id and a notice dated
    // now.
    if (message.screenSharingState() == QLatin1String("streaming")) {
        const Jid from = message.fromJid();
        const QVContactPtr sender = contact(from.user, serverOf(from.domain), true);
        const QVConversationPtr conversation = this->conversation(m_local.get(), sender.get(), true);
        if (!conversation)
            return;
        conversation->setScreenSharingId(message.screenSharingId());
        storeSystemMessage(message, QStringLiteral("%1 started the screen sharing").arg(PeerText::isolated(sender->displayName())),
                           QDateTime::currentDateTimeUtc(), conversation.get());
        return;
    }
    // Any other state is taken only from an outgoing copy.
    if (!message.isOutgoingMessage())
        return;
    // A copy of what another device of ours did: only our own account writes those.
    if (!isFromOwnAccount(message)) {
        kParseXmppGroupStanzasLog.warn("screen-sharing copy {} not from the own account: ignored", message.elementID());
        return;
    }
    // The partner's address is split at every "@": "bob@site" gives user "bob" and domain "site";
    // "bob" gives a null domain; "a@b@c" gives user "a" and domain "c".
    const QStringList parts = message.outgoingMessageValue().split(QLatin1Char('@'));
    const QString user = parts.first();
    const QString domain = parts.size() > 1 ? parts.last() : QString();
    const QVContactPtr partner = contact(user, serverOf(domain), true);
    const QVConversationPtr conversation = this->conversation(m_local.get(), partner.get(), true);
    if (!conversation)
        return;
    storeSystemMessage(message, QStringLiteral("Screen sharing handled by other device"),
                       QDateTime::currentDateTimeUtc(), conversation.get());
}

} // namespace tarnel::chat
