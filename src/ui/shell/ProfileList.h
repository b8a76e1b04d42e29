#pragma once

#include "ui/shell/QVKUserProfileDataSource.h"

#include <QPointer>

#include <optional>

namespace tarnel {

class LoginForm;

// The saved-profile list without its window: choosing a profile for the login form, the default mark, and
// adding, editing and deleting profiles. Shares the login form's profile manager. Main thread.
class ProfileList
{
public:
    enum class Column { Profile, Server, Username, Password, DefaultUser, Action };
    // The columns' title keys, in column order (the action column has none).
    static const QStringList &columnTitleKeys();
    // What the password column shows for a stored password; the password itself never reaches the table.
    static inline const QString kMaskedPassword = QStringLiteral("fakePassword");

    ProfileList(QVProfileManager &profileManager, LoginForm *loginForm);

    QVKUserProfileDataSource &dataSource() { return m_dataSource; }
    const QVKUserProfileDataSource &dataSource() const { return m_dataSource; }
    void reload() { m_dataSource.reloadProfiles(); }

    // A cell's text; null when the row or column has none.
    QString text(int row, Column column) const;
    bool isDefault(int row) const;

    // Fills the login form from the row (no row: nothing) and selects it in the form's pop-up without applying
    // it, so the form's check boxes stay.
    void choose(std::optional<int> row);
    // The default mark of a row turned on or off; at most one profile is the default.
    void setDefault(int row, bool on);
    // The delete the user confirmed.
    void removeProfile(int row);

    struct EditValues {
        QString server, username, password;
    };
    std::optional<EditValues> editValues(int row) const;
    // The editor's save: the old profile (when editing) is replaced by the new one, its password counted as
    // hashed, and the login form's pop-up follows at once.
    void saveEditedProfile(const QString &oldServer, const QString &oldUsername, const QString &server,
                           const QString &username, const QString &password);

private:
    QVProfileManager &m_profileManager;
    QPointer<LoginForm> m_loginForm;
    QVKUserProfileDataSource m_dataSource;
};

} // namespace tarnel
