#include "ui/chat/room/LastSeen.h"

#include "chat/QVChatStreamManager.h"
#include "foundation/Localization.h"
#include "foundation/Log.h"
#include "foundation/XmlElement.h"
#include "ui/common/DateTimeText.h"

#include <QLocale>
#include <QTimer>

#include <utility>

namespace tarnel {

const Logger kLastSeenLog("LastSeen");

LastSeenTracker::LastSeenTracker(QObject *parent) : QObject(parent) {}

LastSeenTracker::~LastSeenTracker() { unregister(); }

void LastSeenTracker::unregister()
{
    if (const auto stream = m_stream.lock()) {
        stream->removeStreamDelegate(this);
        stream->removeDelegateForLastActivity(this);
    }
    m_stream.reset();
}

void LastSeenTracker::follow(const std::shared_ptr<chat::QVChatStreamManager> &stream, const Jid &contact,
                             std::function<bool()> isShown)
{
    const bool sameContact = contact.bareJid() == m_contact.bareJid();
    unregister();
    ++m_generation;
    m_knownAway = false;
    m_contact = contact.bareJid();
    m_isShown = std::move(isShown);
    if (!sameContact)
        setText(QString());
    if (!stream || !m_contact.isValid())
        return;
    m_stream = stream;
    stream->addStreamDelegate(this);
    stream->addDelegateForLastActivity(this);
    stream->queryLastActivityOfTarget(m_contact);
}

void LastSeenTracker::stop()
{
    unregister();
    ++m_generation;
    m_contact = Jid();
    m_isShown = nullptr;
    setText(QString());
}

void LastSeenTracker::query()
{
    const auto stream = m_stream.lock();
    if (stream && m_contact.isValid())
        stream->queryLastActivityOfTarget(m_contact);
}

void LastSeenTracker::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    emit textChanged(m_text);
}

bool LastSeenTracker::isFromContact(const QString &from) const
{
    if (!m_contact.isValid() || from.isEmpty())
        return false;
    const Jid sender = Jid::parse(from);
    // Any resource of the contact counts as the contact.
    return sender.user == m_contact.user && sender.domain == m_contact.domain;
}

void LastSeenTracker::xmppLastActivityDidReceiveResponse(xmpp::XmppLastActivity *, const XmlElement &iq)
{
    if (!isFromContact(iq.attribute(u"from")))
        return;
    const qint64 seconds = xmpp::XmppLastActivity::lastActivitySeconds(iq);
    // An error answer says nothing about the contact: the line keeps what it shows.
    if (seconds < 0)
        return;
    setText(lastSeenText(seconds));
}

void LastSeenTracker::xmppLastActivityDidNotReceiveResponse(xmpp::XmppLastActivity *, const QString &queryId,
                                                            const Error &error)
{
    kLastSeenLog.debug("no last activity answer to {}: {}", queryId, error.toString());
}

void LastSeenTracker::xmppStreamDidReceivePresence(xmpp::XmppStream *, const XmlElement &presence)
{
    if (!isFromContact(presence.attribute(u"from")))
        return;
    const QString type = presence.attribute(u"type");
    if (type == QLatin1String("unavailable")) {
        // Asked again once the contact went: an "unavailable" that only repeats what was known (the server
        // answers each of our questions, which subscribe to the contact, with one) asks nothing, or the room
        // would ask every second for as long as it shows someone who is away.
        if (std::exchange(m_knownAway, true))
            return;
        const quint64 generation = m_generation;
        QTimer::singleShot(kRequeryDelayMs, this, [this, generation] {
            if (generation != m_generation || (m_isShown && !m_isShown()))
                return;
            ++m_requeries;
            query();
        });
        return;
    }
    // Only an available presence says the contact is online; subscription requests and answers, probes and
    // errors carry no such news.
    if (type.isEmpty()) {
        m_knownAway = false;
        setText(lastSeenText(0));
    }
}

QString LastSeenTracker::lastSeenText(qint64 idleSeconds, const QDateTime &now)
{
    if (idleSeconds < 0)
        return QString();
    if (idleSeconds == 0)
        return localizedString(QStringLiteral("com.corvanta.last.seen.online"));
    return localizedString(QStringLiteral("com.corvanta.last.seen.at")).arg(lastSeenTimeText(idleSeconds, now));
}

QString LastSeenTracker::lastSeenTimeText(qint64 idleSeconds, const QDateTime &now)
{
    if (idleSeconds < 1)
        return QString();
    const QDateTime moment = now.addSecs(-idleSeconds);
    const QLocale locale;
    // Within a day the time alone is clear; from one whole day on the date is needed too (a whole month
    // ago, too: counting only the day component of the difference would show a time without its date).
    if (idleSeconds < 24 * 60 * 60)
        return locale.toString(moment.time(), shortTimeFormat(locale));
    return locale.toString(moment, shortDateTimeFormat(locale));
}

} // namespace tarnel
