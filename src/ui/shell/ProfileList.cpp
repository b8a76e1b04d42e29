/*
 * Turns the saved profiles into table rows and applies the user's table actions to the profile
 * manager. Each row number is mapped through the data source to a section (server) and an index
 * (user), and every method returns a null or empty result when a row no longer maps. Changes
 * reload the data source, and edits also refresh the login form's pop-up, so both views read the
 * same manager afterwards.
 */
#include "ui/shell/ProfileList.h"

#include "foundation/UserDefaults.h"
#include "ui/shell/LoginForm.h"

namespace tarnel {

const QStringList &ProfileList::columnTitleKeys()
{
    // A function-local static is built once. It has five keys for the six columns, because the
    // action column has no title.
    static const QStringList keys{
        QStringLiteral("com.corvanta.tarnel.profile.tableColumnName.profile"),
        QStringLiteral("com.corvanta.tarnel.profile.tableColumnName.server"),
        QStringLiteral("com.corvanta.tarnel.profile.tableColumnName.username"),
        QStringLiteral("com.corvanta.tarnel.profile.tableColumnName.password"),
        QStringLiteral("com.corvanta.tarnel.profile.tableColumnName.defaultUser"),
    };
    return keys;
}

ProfileList::ProfileList(QVProfileManager &profileManager, LoginForm *loginForm)
    : m_profileManager(profileManager), m_loginForm(loginForm), m_dataSource(profileManager)
{}

QString ProfileList::text(int row, Column column) const
{
    // A row past the data source's rows yields no path, and the cell then has no text.
    const auto path = m_dataSource.indexPath(row);
    if (!path)
        return QString();
    switch (column) {
    case Column::Profile: return m_dataSource.profileTitle(path->section, path->index);
    case Column::Server: return m_dataSource.server(path->section);
    case Column::Username: return m_dataSource.username(path->section, path->index);
    case Column::Password:
        // An empty stored password leaves the cell null, so the password column shows nothing for
        // that row.
        return m_dataSource.password(path->section, path->index).isEmpty() ? QString() : kMaskedPassword;
    case Column::DefaultUser:
    case Column::Action: return QString();
    }
    return QString();
}

bool ProfileList::isDefault(int row) const
{
    const auto path = m_dataSource.indexPath(row);
    if (!path)
        return false;
    const QString title = m_dataSource.profileTitle(path->section, path->index);
    // A null title, meaning the data source has none for that row, never counts as the default.
    return !title.isNull() && m_profileManager.isDefaultProfile(title);
}

void ProfileList::choose(std::optional<int> row)
{
    const auto path = row ? m_dataSource.indexPath(*row) : std::nullopt;
    if (!path || !m_loginForm)
        return;
    // The fields are filled with the row's stored values, including its password as the data
    // source returns it.
    m_loginForm->fillFields(m_dataSource.server(path->section), m_dataSource.username(path->section, path->index),
                            m_dataSource.password(path->section, path->index));
    const QString title = m_dataSource.profileTitle(path->section, path->index);
    const qsizetype i = title.isNull() ? -1 : m_loginForm->allProfileTitles().indexOf(title);
    // The pop-up follows only if the form knows the title; otherwise the pop-up keeps its current
    // item.
    if (i >= 0)
        m_loginForm->selectItem(int(i) + 1);
}

void ProfileList::setDefault(int row, bool on)
{
    const auto path = m_dataSource.indexPath(row);
    if (!path)
        return;
    if (on) {
        const QString title = m_dataSource.profileTitle(path->section, path->index);
        // Setting the default goes through the manager with the profile's title.
        if (!title.isNull())
            m_profileManager.setDefaultProfile(title);
    } else if (!m_profileManager.defaultProfile().isNull()) {
        // Turning a mark off removes the stored default key from the secure suite, whichever
        // profile it names; nothing is removed when no default is set.
        SecureSuite().remove(QVProfileManager::defaultProfileKey());
    }
}

void ProfileList::removeProfile(int row)
{
    const auto path = m_dataSource.indexPath(row);
    if (!path)
        return;
    m_profileManager.removeProfile(m_dataSource.server(path->section),
                                   m_dataSource.username(path->section, path->index), false);
    // The data source is reloaded, so later rows move up one.
    m_dataSource.reloadProfiles();
}

std::optional<ProfileList::EditValues> ProfileList::editValues(int row) const
{
    const auto path = m_dataSource.indexPath(row);
    if (!path)
        return std::nullopt;
    return EditValues{m_dataSource.server(path->section), m_dataSource.username(path->section, path->index),
                      m_dataSource.password(path->section, path->index)};
}

void ProfileList::saveEditedProfile(const QString &oldServer, const QString &oldUsername, const QString &server,
                                    const QString &username, const QString &password)
{
    // A null old server (the add case) removes nothing; an edit removes the old entry first, so
    // renaming the server or username does not leave a duplicate.
    if (!oldServer.isNull())
        m_profileManager.removeProfile(oldServer, oldUsername, false);
    m_profileManager.saveProfile(server, username, password, true);
    m_dataSource.reloadProfiles();
    // The form may already be gone; the guarded pointer then skips the pop-up refresh.
    if (m_loginForm)
        m_loginForm->updateProfileOption();
}

} // namespace tarnel
