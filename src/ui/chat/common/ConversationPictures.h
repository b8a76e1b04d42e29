#pragma once

#include "chatstore/QVConversation.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

class AvatarCache;
class QVKAvatarManager;

// The pictures of conversations as their rows and the room's title bar show them: the person's or the group's
// avatar. The address is worked out on the main thread; the cached picture is read and decoded off it (by a
// reader of the cache's folder of its own, which outlives the manager), then kept in memory. A picture the
// cache lacks is fetched from the server once while the session lasts (a group's again once its picture
// changed). Answers come on the main thread. One per avatar manager (`of`), going with it. Main thread only.
class ConversationPictures : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void(const QImage &)>;
    // A conversation's picture now (null: not known yet, or none), and `done` once it comes later.
    using Lookup = std::function<QImage(const chatstore::QVConversation &, Done)>;

    explicit ConversationPictures(QVKAvatarManager *avatars);
    ~ConversationPictures() override;
    // The session's pictures: made on first use as a child of the manager. Null for no manager.
    static ConversationPictures *of(QVKAvatarManager *avatars);

    // The picture of a person (user id) or a group (group id); null until it is known, and for none.
    QImage picture(const QString &identifier, bool isGroup, Done done = {});
    QImage picture(const chatstore::QVConversation &conversation, Done done = {});
    // What rows take: the known picture, else the default one of a person or a group.
    static Lookup rowLookup(QVKAvatarManager *avatars);

    // Reads and fetches started and not answered yet (a fetch that ends without a picture counts until then).
    int pending() const { return int(m_reading.size()); }

signals:
    // The picture of that person or group came (main thread).
    void pictureReady(const QString &identifier, bool isGroup);

private:
    void arrived(const QString &key, const QImage &picture);
    void forget(const QString &identifier, bool isGroup);

    QPointer<QVKAvatarManager> m_avatars;
    std::shared_ptr<AvatarCache> m_reader;
    QCache<QString, QImage> m_known; // by cache key, decoded
    QSet<QString> m_none;            // read: the cache has none (fetched, or being fetched)
    QSet<QString> m_fetched;         // asked of the server this session
    struct Asked {
        QString identifier;
        bool isGroup = false;
        std::vector<Done> done;
    };
    QHash<QString, Asked> m_reading; // reads and fetches on their way, by key
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tarnel
