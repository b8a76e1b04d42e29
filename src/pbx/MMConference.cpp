/*
 * Implements participant equality, by object or by a shared non-null identifier, and the text that
 * each join role and join option code goes out as.
 */
#include "pbx/MMConference.h"

namespace tarnel {

bool MMParticipant::isEqualToParticipant(const MMParticipant &other) const
{
    // Identity is tested first, so a participant with a null identifier still equals itself.
    return this == &other || (!m_identifier.isNull() && m_identifier == other.m_identifier);
}

QString MMParticipant::joinRoleText(qint64 role)
{
    return role == 0 ? QStringLiteral("user") : QStringLiteral("admin");
}

QString MMParticipant::joinOptionText(qint64 option)
{
    switch (option) {
    case JoinOptionListenOnly: return QStringLiteral("listenOnly");
    case JoinOptionTalkOnly: return QStringLiteral("talkOnly");
    default: return QStringLiteral("listenAndTalk");
    }
}

} // namespace tarnel
