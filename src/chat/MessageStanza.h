#pragma once

#include "foundation/Jid.h"
#include "foundation/XmlElement.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tarnel::chatstore {
class Context;
class QVContact;
} // namespace tarnel::chatstore

namespace tarnel::chat {

inline const QString kJabberClientNamespace = QStringLiteral("jabber:client");
inline const QString kReceiptsNamespace = QStringLiteral("urn:xmpp:receipts");

// Whether a latitude and longitude (degrees) name a place on Earth: both finite, latitude within ±90, longitude
// within ±180. A message whose location is not one is kept as the text it carries.
bool isPlaceOnEarth(double latitude, double longitude);

// Where a stanza came from, kept in its local "source" attribute (added before parsing, never sent).
enum class MessageSourceType : unsigned { Unknown = 0, Socket = 1, Old = 2, New = 3 };

// The commands of the "command" element; any other name reads as None.
enum class CommandType : int {
    None = 0,
    UpdateGroup = 1,
    UpdateBroadcastList = 2,
    UpdateBlocklist = 3,
    UpdatePermission = 4,
    JoinGroup = 5,
    LeaveGroup = 6,
    UpdateExtra = 7,
    UpdatePhonebook = 8,
    Logout = 9,
    UpdateAvatar = 10,
};
// The name of a command, or a null string for a number outside 1-10.
QString qv_stringFromCommandType(CommandType type);
// The command of a name, compared exactly (letter case counts); None for any other name.
CommandType commandTypeFromString(const QString &name);

// The "attachment" element: a file sent with a message.
struct AttachmentElement {
    QString fid;
    QString fileName;
    QString fileType; // MIME type
    qint64 fileSize = 0;
    bool hasThumbnail = false;
    int attachmentType = 0;

    XmlElement toElement() const;
    static AttachmentElement fromElement(const XmlElement &element);
    bool operator==(const AttachmentElement &) const = default;
};

// One "jid" child of a group invitation: the member's user id and the server the member lives on (null for
// the local server).
struct GroupActionMember {
    Jid jid;
    QString userId;
    QString serverName;
};

// A message stanza with the chat engine's accessors for the extension elements. A value: copies share the
// element tree (copy-on-write), so stanzas can be handed between threads freely.
//
// Look-ups follow the stanza format: elements read "in IM" are found only in the IM namespace; the others
// are found by name, falling back to the IM namespace for a prefixed element. Texts of missing elements are
// null strings, texts of present but empty ones empty strings.
class MessageStanza
{
public:
    MessageStanza() = default;
    explicit MessageStanza(XmlElement element) : m_element(std::move(element)) {}
    // A new <message/> in the client namespace with the attributes that are given.
    static MessageStanza create(const QString &type, const QString &to = QString(), const QString &id = QString());
    static std::optional<MessageStanza> parse(QByteArrayView utf8, QString *error = nullptr);
    static std::optional<MessageStanza> parse(const QString &text, QString *error = nullptr);

    bool isNull() const { return m_element.isNull(); }
    const XmlElement &element() const { return m_element; }
    XmlElement &element() { return m_element; }
    QString toString(const QString &surroundingDefaultNamespace = QString()) const
    {
        return m_element.toString(surroundingDefaultNamespace);
    }
    QByteArray toUtf8(const QString &surroundingDefaultNamespace = QString()) const
    {
        return m_element.toUtf8(surroundingDefaultNamespace);
    }
    bool operator==(const MessageStanza &o) const { return m_element == o.m_element; }
    bool operator!=(const MessageStanza &o) const { return !(*this == o); }

    // Stanza attributes.
    QString elementID() const { return m_element.attribute(u"id"); }
    QString type() const { return m_element.attribute(u"type"); }
    QString to() const { return m_element.attribute(u"to"); }
    QString from() const { return m_element.attribute(u"from"); }
    Jid toJid() const { return Jid::parse(to()); }
    Jid fromJid() const { return Jid::parse(from()); }
    void setElementID(const QString &id) { m_element.setAttribute(QStringLiteral("id"), id); }
    void setType(const QString &type) { m_element.setAttribute(QStringLiteral("type"), type); }
    void setTo(const QString &to) { m_element.setAttribute(QStringLiteral("to"), to); }
    void setFrom(const QString &from) { m_element.setAttribute(QStringLiteral("from"), from); }
    bool isGroupChatMessage() const { return type() == QLatin1String("groupchat"); }
    bool isErrorMessage() const { return type() == QLatin1String("error"); }

    QString body() const;
    void addBody(const QString &text);
    void addChild(const XmlElement &child) { m_element.appendChild(child); }

    // Delivery receipts.
    bool hasReceiptRequest() const;
    void addReceiptRequest();
    bool hasReceiptResponse() const;
    QString receiptResponseID() const;

    // Provenance.
    MessageSourceType source() const;
    void addSourceWithType(MessageSourceType type);
    void addSourceWithType(unsigned type) { addSourceWithType(MessageSourceType(type)); }

    // Writers of the extension elements (all in the IM namespace).
    void addFromServerName(const QString &serverName);
    // "isLive" is always written "0": live locations are not shared.
    void addLocationWithLatitude(double latitude, double longitude, bool isLive = false);
    void addIsReadElsewhere(bool readElsewhere);
    void addReceivedByServerTime(const QString &secondsText);  // nothing for empty text
    void addReceivedByUserTimeString(const QString &timeText); // nothing for empty text
    void addReadByRemoteTimeString(const QString &timeText);   // nothing for empty text
    // One child per key that has a value, named by the key; the outer element even when there is none.
    // Values are written as text (numbers in decimal); keys without a value are left out.
    void addReceivedByUserTimeDic(const QVariantMap &times);
    void addReadByRemoteTimeDic(const QVariantMap &times);
    // The same from ready (key, text) pairs, in their order; a null text leaves the key out.
    void addReceivedByUserTimeList(const QList<std::pair<QString, QString>> &times);
    void addReadByRemoteTimeList(const QList<std::pair<QString, QString>> &times);

    // Readers.
    bool hasFromServerName() const;
    QString fromServerName() const;
    bool hasLocation() const;
    // The coordinates in degrees; none when missing or not a number ("abc", "NaN", "1e400").
    std::optional<double> latitude() const;
    std::optional<double> longitude() const;
    bool isLiveLocation() const;
    bool isReadElsewhere() const;
    bool isForwarded() const;
    QString replyToMessageId() const;
    QString receivedByServerTimeString() const;
    QString receivedByUserTimeString() const;
    QString readByRemoteTimeString() const;
    std::optional<QVariantMap> receivedByUserTimeDic() const;
    std::optional<QVariantMap> readByRemoteTimeDic() const;

    bool isViewConversationMessage() const;
    QString viewConversationTarget() const;
    bool viewConversationTargetIsGroup() const;
    QString viewConversationLastMessageId() const;
    bool isReadConversationMessage() const;
    QString readConversationTarget() const;
    bool readConversationTargetIsGroup() const;
    QString readConversationLastMessageId() const;

    bool isKickedMessage() const;
    QString kickedFrom() const;

    bool isGroupAction() const;
    QString groupActionString() const;
    QString groupActionRoomToJoin() const;
    double groupActionTimestamp() const;
    QString groupActionMsgId() const;
    // The members named by the "jid" children of the group element (nullopt without one). A child whose
    // text is no JID is logged and skipped; a "serverName" that is empty or the local server's name means
    // the local server. The chat store turns these into contacts.
    std::optional<QList<GroupActionMember>> groupActionContacts() const;
    // Those members as chat contacts of the context, found or created (not saved) by user id and server;
    // nullopt without a group element, nothing for a member without a context.
    std::optional<std::vector<std::shared_ptr<tarnel::chatstore::QVContact>>>
    groupActionContactsInContext(tarnel::chatstore::Context *context) const;

    bool isGroupChangeAvatar() const;
    double avatarChangedTimestamp() const;
    bool isGroupChangeTitle() const;
    QString groupTitle() const;
    double groupTitleChangedTimestamp() const;

    bool isCommandMessage() const;
    CommandType commandType() const;
    QString commandStringValue() const;

    bool isBlockAutoReply() const;
    QString autoReplyToMessageID() const;
    QString autoReplyMessage() const;

    bool isGroupKickMessage() const;
    QString kickedUserJID() const;

    bool isOutgoingMessage() const;
    QString outgoingMessageValue() const;

    bool isMUCMessage() const;
    QString mucAction() const;
    QString mucActionJid() const;
    QString mucActionMessageId() const;

    bool isCallMessage() const; // a call element outside a group chat
    bool isCallMessageWithStateDialing() const;
    bool isGroupCallMessage() const;
    QString groupCallState() const;

    bool isHotlineMessage() const;
    qint64 hotlineFlag() const;
    QString hotlineStudent() const;
    QString hotlineID() const;

    bool isScreenSharingMessage() const;
    QString screenSharingState() const;
    QString screenSharingId() const;

    std::optional<AttachmentElement> attachment() const;

private:
    XmlElement byName(QStringView name) const { return m_element.childByName(name); }
    XmlElement inIM(QStringView name) const { return m_element.childInIM(name); }
    void addTimeDic(const QString &name, const QList<std::pair<QString, QString>> &times);
    std::optional<QVariantMap> timeDic(QStringView name) const;

    XmlElement m_element;
};

} // namespace tarnel::chat
