/*
 * Takes a snapshot of the profile manager's saved profiles and flattens them into table rows: one
 * section per server, with that server's user names in order. It records the first row of each
 * section, so indexPath() can turn a row back into a section and an index. The accessors return a
 * null QString for anything out of range.
 */
#include "ui/shell/QVKUserProfileDataSource.h"

#include <algorithm>

namespace tarnel {

void QVKUserProfileDataSource::reloadProfiles()
{
    m_allProfiles = m_profileManager.savedProfiles();
    // QMap orders its keys by QString's operator<, which compares UTF-16 code units: code-point order for
    // everything a server or user name holds in practice, case-sensitive.
    m_sortedServers = m_allProfiles.keys();
    m_sortedUsernames.clear();
    m_sectionFirstItemIndexes.clear();
    int total = 0;
    // Example: server "a" with 2 users and "b" with 3 gives first-row indexes [0, 2] and a total
    // of 5.
    for (const QString &server : std::as_const(m_sortedServers)) {
        m_sectionFirstItemIndexes.append(total);
        const QStringList users = m_allProfiles.value(server).keys();
        total += int(users.size());
        m_sortedUsernames.append(users);
    }
    m_sumOfProfiles = total;
}

std::optional<ProfileIndexPath> QVKUserProfileDataSource::indexPath(int row) const
{
    if (m_sectionFirstItemIndexes.isEmpty() || row < 0 || row >= m_sumOfProfiles)
        return std::nullopt;
    int section = 0;
    // Takes the last section whose first row is at or before the row. In the example, row 3 falls
    // in section 1 at index 1. A server with no users shares its first row with the next section,
    // and the later section wins.
    for (int s = 0; s < m_sectionFirstItemIndexes.size(); ++s)
        if (m_sectionFirstItemIndexes.at(s) <= row)
            section = s;
    return ProfileIndexPath{section, row - m_sectionFirstItemIndexes.at(section)};
}

QString QVKUserProfileDataSource::server(int section) const
{
    const QString s = m_sortedServers.value(section);
    // QStringList::value gives an empty string out of range, and that is turned into a null one.
    return s.isEmpty() ? QString() : s;
}

QString QVKUserProfileDataSource::username(int section, int index) const
{
    const QString u = m_sortedUsernames.value(section).value(index);
    return u.isEmpty() ? QString() : u;
}

QString QVKUserProfileDataSource::password(int section, int index) const
{
    const QString u = username(section, index);
    // A null user name means the section or index is out of range.
    if (u.isNull())
        return QString();
    const QString p = m_profileManager.password(server(section), u).value_or(QString());
    return p.isEmpty() ? QString() : p;
}

QString QVKUserProfileDataSource::profileTitle(int section, int index) const
{
    const QString u = username(section, index);
    if (u.isNull())
        return QString();
    const QString s = server(section);
    return s.isEmpty() ? u : u + QLatin1Char('@') + s;
}

} // namespace tarnel
