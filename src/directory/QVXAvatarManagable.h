#pragma once

#include <QString>

namespace tarnel {

// An object that has a picture on the server: a person (type 0) or a group chat (type 1), of the user's own
// server (no server name) or of a linked one.
class QVXAvatarManagable
{
public:
    enum AvatarType : int { User = 0, Group = 1 };

    virtual ~QVXAvatarManagable() = default;
    virtual QString avatarId() const = 0;
    virtual int avatarType() const = 0;
    virtual QString avatarServerName() const = 0;
};

} // namespace tarnel
