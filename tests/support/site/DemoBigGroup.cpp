/*
 * Builds the platform's JSON listing of a large chat group and drives the members who speak in its
 * room. groupJson fills the member array in three passes: leading users, then known users up to
 * the requested size, then generated people. BigGroupSpeakers owns one Speaker per added account,
 * and each Speaker has its own XMPP stream. A Speaker joins the room after it authenticates and
 * counts itself in once the room echoes its presence back. The send methods first check that the
 * speakers they need are in the room, and all message ids count up from one shared counter;
 * speakers added after start are not started by it.
 */
#include "support/site/DemoBigGroup.h"

#include "chat/ChatStanzas.h"
#include "chat/MessageStanza.h"
#include "foundation/Jid.h"
#include "foundation/XmlElement.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>

#include <iterator>

namespace tarnel::test {

namespace {

// Names for the generated members: enough of each that the group reads like a company's.
const char *const kGiven[] = {"Ann",   "Bob",   "Carl",  "Dana",  "Emil",   "Fay",   "Gus",   "Hana",  "Ivo",
                              "Jana",  "Kurt",  "Lena",  "Mads",  "Nina",   "Oscar", "Pia",   "Rune",  "Sofie",
                              "Tomas", "Ulla",  "Viggo", "Wanda", "Xaver",  "Yrsa",  "Zeno",  "Alba",  "Brit",
                              "Cyril", "Doris", "Edgar", "Frida", "Georg",  "Helga", "Igor",  "Jorun", "Klara"};
const char *const kFamily[] = {"Aalto", "Brun",  "Cole",  "Dune",   "Engel", "Fisk",   "Gray",  "Holm",  "Isak",
                               "Juhl",  "Kraft", "Lund",  "Mohr",   "Nagel", "Olsen",  "Pohl",  "Quist", "Rask",
                               "Sand",  "Thiel", "Ulv",   "Vinter", "Wulff", "Yde",    "Zorn",  "Bech",  "Krog"};

// One member entry, whose type is OWNER only when owner is set and MEMBER otherwise.
QJsonObject member(const QString &user, const QString &fullName, bool owner)
{
    return QJsonObject{{QStringLiteral("username"), user},
                       {QStringLiteral("type"), owner ? QStringLiteral("OWNER") : QStringLiteral("MEMBER")},
                       {QStringLiteral("full_name"), fullName}};
}

} // namespace

QJsonObject big_group::groupJson(int members, const QStringList &leading, const QStringList &known, const QString &id,
                                 const QString &name)
{
    QJsonArray list;
    // Only the first leading user becomes owner, because the list is empty only before the first
    // append. Leading users are added even past `members`.
    for (const QString &user : leading)
        list.append(member(user, QStringLiteral("Member ") + user, list.isEmpty()));
    // Known users stop once the list holds `members`, so with members at or below the leading
    // count none is added.
    for (const QString &user : known) {
        if (list.size() >= members)
            break;
        list.append(member(user, QStringLiteral("Member ") + user, false));
    }
    const int given = int(std::size(kGiven));
    const int family = int(std::size(kFamily));
    // Fills the rest with generated users numbered from kFirstUnknown. The given name cycles every
    // 36 entries, and the family index adds i / given, so the pairing shifts each round: i 0 pairs
    // kGiven[0] with kFamily[0], and i 36 pairs kGiven[0] with kFamily[(1 + 36) % 27 = 10].
    for (int i = 0; list.size() < members; ++i)
        list.append(member(QString::number(kFirstUnknown + i),
                           QStringLiteral("%1 %2").arg(QString::fromLatin1(kGiven[i % given]),
                                                       QString::fromLatin1(kFamily[(i / given + i) % family])),
                           false));
    return QJsonObject{{QStringLiteral("unique_id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("group_type"), QStringLiteral("IM")},
                       {QStringLiteral("member"), list}};
}

// One member's connection; it is its own stream delegate, so the stream's callbacks arrive in the
// private overrides below.
class BigGroupSpeakers::Speaker : public QObject, private xmpp::XmppStreamDelegate
{
public:
    Speaker(const QString &user, const QString &domain, const QString &password, const QString &room)
        : m_user(user), m_password(password), m_room(room)
    {
        m_stream.addDelegate(this);
        // The full address, with the "demo" resource, is also the room nickname (see address()).
        m_stream.setMyJID(Jid::make(user, domain, QStringLiteral("demo")));
        // After each drop, the stream reconnects once after 5 s; xmppStreamDidDisconnect starts
        // the timer again on every disconnect.
        m_reconnect.setSingleShot(true);
        m_reconnect.setInterval(5000);
        QObject::connect(&m_reconnect, &QTimer::timeout, this, [this] { m_stream.reconnect(); });
    }
    ~Speaker() override
    {
        // Setting the flag and removing the delegate before disconnecting keeps the teardown from
        // scheduling a reconnect.
        m_stopping = true;
        m_reconnect.stop();
        m_stream.removeDelegate(this);
        m_stream.disconnect();
    }

    void start(const QString &host, quint16 port)
    {
        m_stream.setHostName(host);
        m_stream.setHostPort(port);
        m_stream.connect(m_password);
    }
    // Being in the room counts only while the stream is also authenticated.
    bool inRoom() const { return m_inRoom && m_stream.isAuthenticated(); }
    QString address() const { return m_stream.myJID().full(); }
    void send(const chat::MessageStanza &message) { m_stream.sendMessage(message); }

private:
    void xmppStreamDidAuthenticate(xmpp::XmppStream *stream) override
    {
        // Initial presence first, then the join, which is a presence to room/nickname carrying the
        // MUC x element.
        stream->sendElement(XmlElement(QStringLiteral("presence"), chat::kJabberClientNamespace));
        // In the room under its full address, as the program names itself there: a group message's sender is
        // read from the nickname.
        XmlElement join(QStringLiteral("presence"), chat::kJabberClientNamespace);
        join.setAttribute(QStringLiteral("to"), m_room + QLatin1Char('/') + address());
        join.appendChild(XmlElement(QStringLiteral("x"), QStringLiteral("http://jabber.org/protocol/muc")));
        stream->sendElement(join);
    }
    void xmppStreamDidReceivePresence(xmpp::XmppStream *, const XmlElement &presence) override
    {
        // The room reflecting this member's own presence without a type, so neither unavailable
        // nor error, shows that the join took.
        if (presence.attribute(u"from") == m_room + QLatin1Char('/') + address()
            && presence.attribute(u"type").isEmpty())
            m_inRoom = true;
    }
    void xmppStreamDidDisconnect(xmpp::XmppStream *, const Error &) override
    {
        // Every drop leaves the room; the reconnect authenticates again, and that joins the room
        // again.
        m_inRoom = false;
        if (!m_stopping)
            m_reconnect.start();
    }

    QString m_user;
    QString m_password;
    QString m_room;
    bool m_inRoom = false;
    bool m_stopping = false;
    xmpp::XmppStream m_stream;
    QTimer m_reconnect;
};

BigGroupSpeakers::BigGroupSpeakers(const QString &domain, const QString &roomJid) : m_domain(domain), m_room(roomJid)
{
}

BigGroupSpeakers::~BigGroupSpeakers() = default;

void BigGroupSpeakers::add(const QString &user, const QString &password)
{
    m_speakers.push_back(std::make_unique<Speaker>(user, m_domain, password, m_room));
}

void BigGroupSpeakers::start(const QString &host, quint16 port)
{
    for (const auto &s : m_speakers)
        s->start(host, port);
}

bool BigGroupSpeakers::allInRoom() const
{
    for (const auto &s : m_speakers)
        if (!s->inRoom())
            return false;
    // With no speakers the result is false, so a wait on it cannot pass before any speaker is
    // added.
    return !m_speakers.empty();
}

bool BigGroupSpeakers::sendUpdateGroup()
{
    // Needs only the first speaker.
    if (m_speakers.empty() || !m_speakers.front()->inRoom())
        return false;
    m_speakers.front()->send(
        chat::commandMessage(chat::CommandType::UpdateGroup, m_room, QStringLiteral("demo-update-%1").arg(++m_sent)));
    return true;
}

bool BigGroupSpeakers::sendLeaves(int count)
{
    // Needs count + 1 speakers, because the first is never one who leaves. With count 20 and 32
    // speakers, indices 31 down to 12 leave.
    if (count > int(m_speakers.size()) - 1)
        return false;
    // The speakers from the last on: the first ones still speak after.
    for (int i = 0; i < count; ++i) {
        Speaker &s = *m_speakers[m_speakers.size() - 1 - size_t(i)];
        // Stops at the first speaker not in the room and returns false; the leaves before it are
        // already sent.
        if (!s.inRoom())
            return false;
        s.send(chat::groupActionMessage(m_room, QStringLiteral("demo-leave-%1").arg(++m_sent), QStringLiteral("leave"),
                                        QString(), QDateTime::currentMSecsSinceEpoch()));
    }
    return true;
}

bool BigGroupSpeakers::sendBlankTitle()
{
    if (m_speakers.empty() || !m_speakers.front()->inRoom())
        return false;
    // Both title strings are empty, which blanks the title.
    m_speakers.front()->send(chat::titleChange(m_room, QStringLiteral("demo-title-%1").arg(++m_sent), QString(),
                                               QString(), QDateTime::currentMSecsSinceEpoch()));
    return true;
}

bool BigGroupSpeakers::sendTexts(int count)
{
    // Index 0 is skipped, so the texts come from the speakers after the first: count 10 uses
    // indices 1 to 10.
    if (count > int(m_speakers.size()) - 1)
        return false;
    for (int i = 1; i <= count; ++i) {
        Speaker &s = *m_speakers[size_t(i)];
        if (!s.inRoom())
            return false;
        chat::MessageStanza text = chat::MessageStanza::create(QStringLiteral("groupchat"), m_room,
                                                               QStringLiteral("demo-text-%1").arg(++m_sent));
        text.addBody(QStringLiteral("Note %1 for everyone").arg(i));
        s.send(text);
    }
    return true;
}

} // namespace tarnel::test
