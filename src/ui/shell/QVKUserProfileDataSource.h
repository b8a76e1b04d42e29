#pragma once

#include "account/QVProfileManager.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnel {

// Where a table row stands: the server's section and the profile's index within it.
struct ProfileIndexPath {
    int section = 0;
    int index = 0;
    bool operator==(const ProfileIndexPath &) const = default;
};

// The saved profiles as the profile table shows them: one section per server (ascending), its user names
// ascending, flattened into rows. A snapshot taken by reloadProfiles(); empty until then.
class QVKUserProfileDataSource
{
public:
    explicit QVKUserProfileDataSource(QVProfileManager &profileManager) : m_profileManager(profileManager) {}

    void reloadProfiles();
    int numberOfRows() const { return m_sumOfProfiles; }
    std::optional<ProfileIndexPath> indexPath(int row) const;

    // Null when out of range (or empty).
    QString server(int section) const;
    QString username(int section, int index) const;
    QString password(int section, int index) const;
    // "user@server", the user alone without a server; null without a user.
    QString profileTitle(int section, int index) const;

    const QStringList &sortedServers() const { return m_sortedServers; }
    const QList<int> &sectionFirstItemIndexes() const { return m_sectionFirstItemIndexes; }
    int sumOfProfiles() const { return m_sumOfProfiles; }

private:
    QVProfileManager &m_profileManager;
    QVSavedProfiles m_allProfiles;
    QStringList m_sortedServers;
    QList<QStringList> m_sortedUsernames;
    QList<int> m_sectionFirstItemIndexes;
    int m_sumOfProfiles = 0;
};

} // namespace tarnel
