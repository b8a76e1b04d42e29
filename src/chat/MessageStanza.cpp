/*
 * Reads and writes chat message stanzas. MessageStanza wraps one XmlElement: builders append
 * children, most of them in the IM namespace through imTextElement. Accessors find those children
 * through inIM and byName and turn their text into typed values with helpers such as
 * leadingInteger, textTruth and wholeNumber. A missing element reads as a null string, nullopt or
 * false, while a present but empty one reads as "" through presentText, so callers can tell the
 * two apart. Command names map both ways through one table whose order fixes the CommandType
 * numbers.
 */
#include "chat/MessageStanza.h"

#include "chat/QVXXmppDomainManager.h"
#include "chat/StanzaText.h"
#include "chatstore/QVContact.h"
#include "foundation/Log.h"

namespace tarnel::chat {
namespace {

const Logger kMessageStanzaLog("MessageStanza");

// The text of an element that may be missing: null when it is, never null when it is present.
QString presentText(const XmlElement &e)
{
    if (e.isNull())
        return QString();
    QString s = e.stringValue();
    return s.isNull() ? QStringLiteral("") : s;
}

QString childText(const XmlElement &parent, QStringView name)
{
    // A missing parent gives null without looking up the child.
    return parent.isNull() ? QString() : presentText(parent.childByName(name));
}

// The order fixes the numbers: CommandType n is entry n-1, so updateGroup is 1 and updateAvatar
// 10. Both conversion functions below rely on exactly ten entries.
const char *const kCommandNames[] = {"updateGroup", "updateBroadcastList", "updateBlocklist", "updatePermission",
                                     "joinGroup",   "leaveGroup",          "updateExtra",     "updatePhonebook",
                                     "logout",      "updateAvatar"};

XmlElement imTextElement(const QString &name, const QString &text = QString())
{
    XmlElement e(name, imNamespace());
    // Empty text adds no text node, so the element comes out empty.
    if (!text.isEmpty())
        e.setText(text);
    return e;
}

} // namespace

QString qv_stringFromCommandType(CommandType type)
{
    const int n = int(type);
    // Values outside 1..10 give a null string instead of indexing past the table.
    if (n < 1 || n > 10)
        return QString();
    return QString::fromLatin1(kCommandNames[n - 1]);
}

CommandType commandTypeFromString(const QString &name)
{
    // The match is exact and case-sensitive: "joinGroup" at index 4 gives CommandType 5, and an
    // unknown or empty name gives None.
    for (int i = 0; i < 10; ++i)
        if (name == QLatin1String(kCommandNames[i]))
            return CommandType(i + 1);
    return CommandType::None;
}

XmlElement AttachmentElement::toElement() const
{
    XmlElement e(QStringLiteral("attachment"), imNamespace());
    // Size and attachment type are written as decimal numbers and the thumbnail flag through
    // boolText, the forms fromElement reads back.
    e.addChild(QStringLiteral("fid"), fid);
    e.addChild(QStringLiteral("fileName"), fileName);
    e.addChild(QStringLiteral("fileType"), fileType);
    e.addChild(QStringLiteral("fileSize"), QString::number(fileSize));
    e.addChild(QStringLiteral("thumbnail"), boolText(hasThumbnail));
    e.addChild(QStringLiteral("attachmentType"), QString::number(attachmentType));
    return e;
}

AttachmentElement AttachmentElement::fromElement(const XmlElement &e)
{
    AttachmentElement a;
    a.fid = childText(e, u"fid");
    a.fileName = childText(e, u"fileName");
    a.fileType = childText(e, u"fileType");
    // A missing child reaches the converters as a null text.
    a.fileSize = leadingInteger(childText(e, u"fileSize"));
    a.hasThumbnail = textTruth(childText(e, u"thumbnail"));
    // Narrowed to int from the wider integer leadingInteger returns.
    a.attachmentType = int(leadingInteger(childText(e, u"attachmentType")));
    return a;
}

MessageStanza MessageStanza::create(const QString &type, const QString &to, const QString &id)
{
    // An empty type, recipient or id adds no attribute, so the stanza carries only the ones given.
    MessageStanza m(XmlElement(QStringLiteral("message"), kJabberClientNamespace));
    if (!type.isEmpty())
        m.setType(type);
    if (!to.isEmpty())
        m.setTo(to);
    if (!id.isEmpty())
        m.setElementID(id);
    return m;
}

std::optional<MessageStanza> MessageStanza::parse(QByteArrayView utf8, QString *error)
{
    // A parse failure gives nullopt, with any error text left to XmlElement::parse.
    std::optional<XmlElement> e = XmlElement::parse(utf8, error);
    if (!e)
        return std::nullopt;
    return MessageStanza(std::move(*e));
}

std::optional<MessageStanza> MessageStanza::parse(const QString &text, QString *error)
{
    // Converted to UTF-8 so both overloads share one parser.
    const QByteArray utf8 = text.toUtf8();
    return parse(QByteArrayView(utf8), error);
}

// Only the first body is read.
QString MessageStanza::body() const { return presentText(m_element.firstChildNamed(u"body")); }

void MessageStanza::addBody(const QString &text)
{
    // The body takes the stanza's own namespace, unlike the IM-namespace children the other
    // builders add.
    XmlElement body(QStringLiteral("body"), m_element.namespaceUri());
    body.setText(text);
    m_element.appendChild(body);
}

bool MessageStanza::hasReceiptRequest() const { return !m_element.firstChild(u"request", kReceiptsNamespace).isNull(); }

void MessageStanza::addReceiptRequest()
{
    // Calling this repeatedly still leaves a single request element.
    if (!hasReceiptRequest())
        m_element.appendChild(XmlElement(QStringLiteral("request"), kReceiptsNamespace));
}

bool MessageStanza::hasReceiptResponse() const
{
    return !m_element.firstChild(u"received", kReceiptsNamespace).isNull();
}

QString MessageStanza::receiptResponseID() const
{
    return m_element.firstChild(u"received", kReceiptsNamespace).attribute(u"id");
}

MessageSourceType MessageStanza::source() const
{
    const QString s = m_element.attribute(u"source");
    if (s == QLatin1String("socket"))
        return MessageSourceType::Socket;
    if (s == QLatin1String("old"))
        return MessageSourceType::Old;
    if (s == QLatin1String("new"))
        return MessageSourceType::New;
    // Missing or unrecognised values, "unknown" among them, give Unknown.
    return MessageSourceType::Unknown;
}

void MessageStanza::addSourceWithType(MessageSourceType type)
{
    // Indexed by the enum's numeric value; any value above 3 writes "unknown".
    static const QString names[] = {QStringLiteral("unknown"), QStringLiteral("socket"), QStringLiteral("old"),
                                    QStringLiteral("new")};
    const unsigned n = unsigned(type);
    m_element.setAttribute(QStringLiteral("source"), names[n <= 3 ? n : 0]);
}

void MessageStanza::addFromServerName(const QString &serverName)
{
    m_element.appendChild(imTextElement(QStringLiteral("fromServerName"), serverName));
}

void MessageStanza::addLocationWithLatitude(double latitude, double longitude, bool isLive)
{
    Q_UNUSED(isLive);
    XmlElement e = imTextElement(QStringLiteral("location"));
    e.setAttribute(QStringLiteral("isLive"), QStringLiteral("0"));
    e.setAttribute(QStringLiteral("latitude"), decimalText(latitude));
    e.setAttribute(QStringLiteral("longitude"), decimalText(longitude));
    m_element.appendChild(e);
}

void MessageStanza::addIsReadElsewhere(bool readElsewhere)
{
    m_element.appendChild(imTextElement(QStringLiteral("isReadElsewhere"), boolText(readElsewhere)));
}

void MessageStanza::addReceivedByServerTime(const QString &secondsText)
{
    // Empty text appends nothing, so a reader finds no element rather than an empty one.
    if (!secondsText.isEmpty())
        m_element.appendChild(imTextElement(QStringLiteral("receivedByServerTime"), secondsText));
}

void MessageStanza::addReceivedByUserTimeString(const QString &timeText)
{
    if (!timeText.isEmpty())
        m_element.appendChild(imTextElement(QStringLiteral("receivedByUserTime"), timeText));
}

void MessageStanza::addReadByRemoteTimeString(const QString &timeText)
{
    if (!timeText.isEmpty())
        m_element.appendChild(imTextElement(QStringLiteral("readByRemote"), timeText));
}

void MessageStanza::addTimeDic(const QString &name, const QList<std::pair<QString, QString>> &times)
{
    XmlElement outer = imTextElement(name);
    outer.reserveChildren(times.size());
    for (const auto &[key, value] : times) {
        // Pairs with an empty key or a null value are dropped. An empty but non-null value still
        // becomes an element.
        if (key.isEmpty() || value.isNull())
            continue;
        // Keys are used as element names, so they go through encodeName; timeDic reverses this
        // with decodeName.
        XmlElement child(encodeName(key), imNamespace());
        child.setText(value);
        outer.appendChild(child);
    }
    // The outer element is appended even when every pair was dropped, so timeDic then returns an
    // empty map rather than none.
    m_element.appendChild(outer);
}

namespace {

QList<std::pair<QString, QString>> stanzaTimePairs(const QVariantMap &times)
{
    QList<std::pair<QString, QString>> pairs;
    pairs.reserve(times.size());
    // Values become text through scalarText; addTimeDic later drops any that come out null.
    for (auto it = times.cbegin(); it != times.cend(); ++it)
        pairs.append({it.key(), scalarText(it.value())});
    return pairs;
}

} // namespace

void MessageStanza::addReceivedByUserTimeDic(const QVariantMap &times)
{
    addTimeDic(QStringLiteral("receivedByUserTime"), stanzaTimePairs(times));
}

void MessageStanza::addReadByRemoteTimeDic(const QVariantMap &times)
{
    addTimeDic(QStringLiteral("readByRemote"), stanzaTimePairs(times));
}

void MessageStanza::addReceivedByUserTimeList(const QList<std::pair<QString, QString>> &times)
{
    addTimeDic(QStringLiteral("receivedByUserTime"), times);
}

void MessageStanza::addReadByRemoteTimeList(const QList<std::pair<QString, QString>> &times)
{
    addTimeDic(QStringLiteral("readByRemote"), times);
}

// A present but empty element counts as absent here, while fromServerName() still returns "" for
// it.
bool MessageStanza::hasFromServerName() const { return !inIM(u"fromServerName").stringValue().isEmpty(); }
QString MessageStanza::fromServerName() const { return presentText(inIM(u"fromServerName")); }
bool MessageStanza::hasLocation() const { return !inIM(u"location").isNull(); }

bool isPlaceOnEarth(double latitude, double longitude)
{
    // NaN fails every comparison, infinities the bounds.
    return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

std::optional<double> MessageStanza::latitude() const
{
    const XmlElement l = inIM(u"location");
    // Without the attribute there is no value; with it, wholeNumber alone decides.
    if (!l.hasAttribute(u"latitude"))
        return std::nullopt;
    // A coordinate is a number or nothing: "0x10" is no 0 (a place off Africa's coast).
    return wholeNumber(l.attribute(u"latitude"));
}

std::optional<double> MessageStanza::longitude() const
{
    const XmlElement l = inIM(u"location");
    if (!l.hasAttribute(u"longitude"))
        return std::nullopt;
    return wholeNumber(l.attribute(u"longitude"));
}

bool MessageStanza::isLiveLocation() const { return attributeTruth(inIM(u"location").attribute(u"isLive")); }
bool MessageStanza::isReadElsewhere() const { return textTruth(inIM(u"isReadElsewhere").stringValue()); }
bool MessageStanza::isForwarded() const { return textTruth(inIM(u"isForwarded").stringValue()); }
QString MessageStanza::replyToMessageId() const { return presentText(inIM(u"reply-to")); }
QString MessageStanza::receivedByServerTimeString() const { return presentText(byName(u"receivedByServerTime")); }
QString MessageStanza::receivedByUserTimeString() const { return presentText(byName(u"receivedByUserTime")); }
QString MessageStanza::readByRemoteTimeString() const { return presentText(byName(u"readByRemote")); }

std::optional<QVariantMap> MessageStanza::timeDic(QStringView name) const
{
    const XmlElement outer = byName(name);
    if (outer.isNull())
        return std::nullopt;
    QVariantMap times;
    // Each child's decoded name maps to its text, "" for an empty child. A repeated name keeps the
    // last child's text.
    for (const XmlElement &c : outer.children())
        times.insert(decodeName(c.name()), presentText(c));
    return times;
}

std::optional<QVariantMap> MessageStanza::receivedByUserTimeDic() const { return timeDic(u"receivedByUserTime"); }
std::optional<QVariantMap> MessageStanza::readByRemoteTimeDic() const { return timeDic(u"readByRemote"); }

bool MessageStanza::isViewConversationMessage() const { return !byName(u"view-conversation").isNull(); }
QString MessageStanza::viewConversationTarget() const { return childText(byName(u"view-conversation"), u"target"); }
bool MessageStanza::viewConversationTargetIsGroup() const
{
    return textTruth(childText(byName(u"view-conversation"), u"isGroup"));
}
QString MessageStanza::viewConversationLastMessageId() const
{
    return childText(byName(u"view-conversation"), u"lastMsgId");
}
bool MessageStanza::isReadConversationMessage() const { return !byName(u"read-conversation").isNull(); }
QString MessageStanza::readConversationTarget() const { return childText(byName(u"read-conversation"), u"target"); }
bool MessageStanza::readConversationTargetIsGroup() const
{
    return textTruth(childText(byName(u"read-conversation"), u"isGroup"));
}
QString MessageStanza::readConversationLastMessageId() const
{
    return childText(byName(u"read-conversation"), u"lastMsgId");
}

bool MessageStanza::isKickedMessage() const { return !byName(u"kicked").isNull(); }
QString MessageStanza::kickedFrom() const { return presentText(byName(u"kicked")); }

bool MessageStanza::isGroupAction() const { return !byName(u"group").isNull(); }
QString MessageStanza::groupActionString() const { return byName(u"group").attribute(u"action"); }
QString MessageStanza::groupActionRoomToJoin() const { return childText(byName(u"group"), u"jid"); }
double MessageStanza::groupActionTimestamp() const { return actionTimeSeconds(byName(u"group").attribute(u"time")); }
QString MessageStanza::groupActionMsgId() const { return childText(byName(u"group"), u"msgId"); }

std::optional<QList<GroupActionMember>> MessageStanza::groupActionContacts() const
{
    const XmlElement group = byName(u"group");
    // No group element gives nullopt, while a group with no usable jid gives an empty list.
    if (group.isNull())
        return std::nullopt;
    QList<GroupActionMember> members;
    // Looked up once, before the loop.
    const QString localServerName = QVXXmppDomainManager::sharedInstance().localServerName();
    for (const XmlElement &c : group.childrenNamed(u"jid")) {
        const QString text = c.stringValue();
        const std::optional<Jid> jid = Jid::fromString(text);
        // An unparsable jid is logged and skipped, so the list can be shorter than the notice's
        // jid children.
        if (!jid) {
            kMessageStanzaLog.error("{}: invalid jid in group invite: {}", "groupActionContactsInContext", text);
            continue;
        }
        QString serverName = c.attribute(u"serverName");
        // An absent server name and the local one both become null, so a local member has one form
        // whichever the notice used.
        if (serverName.isEmpty() || serverName == localServerName)
            serverName = QString();
        // The member's user id is the jid's user part.
        members.append(GroupActionMember{*jid, jid->user, serverName});
    }
    return members;
}

std::optional<std::vector<std::shared_ptr<tarnel::chatstore::QVContact>>>
MessageStanza::groupActionContactsInContext(tarnel::chatstore::Context *context) const
{
    const std::optional<QList<GroupActionMember>> members = groupActionContacts();
    // Only a missing group element gives nullopt; members that resolve to no contact are simply
    // left out below.
    if (!members)
        return std::nullopt;
    // All at once: a notice may name thousands, and one look-up each grew with the square of their number.
    QList<tarnel::chatstore::QVContact::UserIdAtServer> users;
    users.reserve(members->size());
    for (const GroupActionMember &member : *members)
        users.append({member.userId, member.serverName});
    std::vector<std::shared_ptr<tarnel::chatstore::QVContact>> contacts;
    contacts.reserve(size_t(members->size()));
    // Null results are skipped, so the vector can hold fewer contacts than there were members.
    for (auto &contact : tarnel::chatstore::QVContact::contactsWithUserIds(users, context, true))
        if (contact)
            contacts.push_back(std::move(contact));
    return contacts;
}

bool MessageStanza::isGroupChangeAvatar() const { return !byName(u"avatar").isNull(); }
double MessageStanza::avatarChangedTimestamp() const { return actionTimeSeconds(byName(u"avatar").attribute(u"time")); }
bool MessageStanza::isGroupChangeTitle() const { return !byName(u"title").isNull(); }
QString MessageStanza::groupTitle() const { return presentText(byName(u"title")); }
double MessageStanza::groupTitleChangedTimestamp() const
{
    return actionTimeSeconds(byName(u"title").attribute(u"time"));
}

bool MessageStanza::isCommandMessage() const { return !byName(u"command").isNull(); }
CommandType MessageStanza::commandType() const { return commandTypeFromString(byName(u"command").attribute(u"type")); }
QString MessageStanza::commandStringValue() const { return presentText(byName(u"command")); }

bool MessageStanza::isBlockAutoReply() const { return !byName(u"block").isNull(); }
QString MessageStanza::autoReplyToMessageID() const { return byName(u"block").attribute(u"blockedmid"); }
QString MessageStanza::autoReplyMessage() const { return presentText(byName(u"block")); }

bool MessageStanza::isGroupKickMessage() const { return !byName(u"kick").isNull(); }
QString MessageStanza::kickedUserJID() const { return presentText(byName(u"kick")); }

bool MessageStanza::isOutgoingMessage() const { return !byName(u"outgoing").isNull(); }
QString MessageStanza::outgoingMessageValue() const { return presentText(byName(u"outgoing")); }

bool MessageStanza::isMUCMessage() const { return !byName(u"muc").isNull(); }
QString MessageStanza::mucAction() const { return byName(u"muc").attribute(u"action"); }
QString MessageStanza::mucActionJid() const { return childText(byName(u"muc"), u"jid"); }
QString MessageStanza::mucActionMessageId() const { return childText(byName(u"muc"), u"msgId"); }

// A call element means a one-to-one call only outside a group chat; the same element inside one is
// a group call.
bool MessageStanza::isCallMessage() const { return !byName(u"call").isNull() && !isGroupChatMessage(); }
bool MessageStanza::isCallMessageWithStateDialing() const
{
    return byName(u"call").attribute(u"state") == QLatin1String("dialing");
}
bool MessageStanza::isGroupCallMessage() const { return !byName(u"call").isNull() && isGroupChatMessage(); }
QString MessageStanza::groupCallState() const { return byName(u"call").attribute(u"state"); }

bool MessageStanza::isHotlineMessage() const { return !byName(u"hotline").isNull(); }
qint64 MessageStanza::hotlineFlag() const { return leadingInteger(childText(byName(u"hotline"), u"flag")); }
QString MessageStanza::hotlineStudent() const { return childText(byName(u"hotline"), u"student"); }
QString MessageStanza::hotlineID() const { return byName(u"hotline").attribute(u"hotlineid"); }

bool MessageStanza::isScreenSharingMessage() const { return !byName(u"screensharing").isNull(); }
QString MessageStanza::screenSharingState() const { return byName(u"screensharing").attribute(u"state"); }
QString MessageStanza::screenSharingId() const { return presentText(byName(u"screensharing")); }

std::optional<AttachmentElement> MessageStanza::attachment() const
{
    const XmlElement a = byName(u"attachment");
    // A present attachment element always gives a value, even when every child is missing.
    if (a.isNull())
        return std::nullopt;
    return AttachmentElement::fromElement(a);
}

} // namespace tarnel::chat
