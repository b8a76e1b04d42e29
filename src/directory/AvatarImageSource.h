#pragma once

#include <QImage>
#include <QString>
#include <QUrl>

#include <functional>

namespace tarnel {

// The avatar service that pictures of people and group chats come from: the signed-in state's avatar
// manager. Layers above the directory (the chat store's conversations) reach it through this view.
class AvatarImageSource
{
public:
    virtual ~AvatarImageSource() = default;

    // The picture's address on the server; empty when none can be formed (no base address).
    virtual QUrl avatarURL(const QString &identifier, bool isGroup, bool fullSize) const = 0;
    // The cached picture stored under an avatar address text (the address as
    // avatarURL(...).toString(QUrl::FullyEncoded) writes it); null when there is none.
    virtual QImage cachedAvatarImage(const QString &key) const = 0;
    // Fetches the picture; the completion runs at most once, only with a new picture, on the service's own
    // thread (callers move to the main thread themselves).
    virtual void downloadAvatar(const QString &identifier, bool isGroup, bool fullSize,
                                std::function<void(const QImage &)> completion) = 0;
};

} // namespace tarnel
