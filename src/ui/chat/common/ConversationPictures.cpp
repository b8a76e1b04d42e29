/*
 * Hands out conversation avatars through three stages. A lookup first turns the person or group
 * into the manager's cache key and answers from the decoded in-memory cache. Otherwise it joins a
 * read already running for that key, or starts a read on the thread pool. When the cache holds
 * nothing, the key is marked and the server is asked once per session. Every answer ends in
 * arrived, which keeps the image, calls the waiting callbacks and emits pictureReady. A shared
 * alive flag and a QPointer let late replies drop silently once the object is gone, and forget
 * clears all records of a key so the next ask reads again.
 */
#include "ui/chat/common/ConversationPictures.h"

#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/HandOver.h"
#include "foundation/NotificationCenter.h"
#include "ui/common/ScreenEvents.h"

namespace tarnel {

namespace {

// The decoded pictures memory keeps (avatar thumbnails are at most 160 pixels a side: about 100 KiB each).
constexpr int kKnownKiB = 8 * 1024;
// Callers waiting for one picture at most; reloads ask again, so older ones are dropped first.
constexpr size_t kWaitingPerPicture = 8;

// An empty key, when the manager gives no address, is treated by callers as no picture at all.
QString keyOf(const QVKAvatarManager &avatars, const QString &identifier, bool isGroup)
{
    const QUrl url = avatars.avatarURL(identifier, isGroup, false);
    return url.isEmpty() ? QString() : QVKAvatarManager::cacheKey(url);
}

} // namespace

ConversationPictures::ConversationPictures(QVKAvatarManager *avatars) : QObject(avatars), m_avatars(avatars)
{
    // Costs are in KiB (see arrived), so about 8 MiB of decoded images fit: roughly 80 thumbnails
    // at 100 KiB.
    m_known.setMaxCost(kKnownKiB);
    // A group's new picture is in the cache once the details announce it: it is read again.
    connect(&ScreenEvents::shared(), &ScreenEvents::groupPictureDidChange, this,
            [this](const QString &groupId) { forget(groupId, true); });
}

// Replies still queued hold only a weak_ptr to this flag and check it before touching the object.
ConversationPictures::~ConversationPictures() { *m_alive = false; }

ConversationPictures *ConversationPictures::of(QVKAvatarManager *avatars)
{
    if (!avatars)
        return nullptr;
    // Searching only direct children keeps one instance per manager; the new one becomes that
    // child through its QObject parent.
    if (auto *existing = avatars->findChild<ConversationPictures *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new ConversationPictures(avatars);
}

QImage ConversationPictures::picture(const chatstore::QVConversation &conversation, Done done)
{
    if (const auto *group = dynamic_cast<const chatstore::QVGroupConversation *>(&conversation))
        return picture(group->groupId(), true, std::move(done));
    const chatstore::QVContactPtr remote = conversation.remoteContact();
    return remote ? picture(remote->userId(), false, std::move(done)) : QImage();
}

QImage ConversationPictures::picture(const QString &identifier, bool isGroup, Done done)
{
    if (!m_avatars || identifier.isEmpty())
        return {};
    const QString key = keyOf(*m_avatars, identifier, isGroup);
    if (key.isEmpty())
        return {};
    if (const QImage *known = m_known.object(key))
        return *known;
    // A read for this key is already running, so the callback joins it instead of starting
    // another; past 8 waiting, the oldest is dropped.
    if (auto reading = m_reading.find(key); reading != m_reading.end()) {
        if (done) {
            if (reading->done.size() >= kWaitingPerPicture)
                reading->done.erase(reading->done.begin());
            reading->done.push_back(std::move(done));
        }
        return {};
    }
    // Reached once a fetch has ended without a picture and the entry was dropped: null, and no
    // callback is kept.
    if (m_none.contains(key))
        return {};
    const QString folder = m_avatars->cache().folder();
    // A changed cache folder gets a new reader, so no read goes to the previous folder.
    if (!m_reader || m_reader->folder() != folder) {
        m_reader = std::make_shared<AvatarCache>(folder);
        // What we keep decoded is ours: the reader need not keep it too.
        m_reader->setMemoryLimitKiB(1024);
    }
    Asked &asked = m_reading[key];
    asked.identifier = identifier;
    asked.isGroup = isGroup;
    if (done)
        asked.done.push_back(std::move(done));
    std::weak_ptr<bool> alive = m_alive;
    // The reader is captured by shared_ptr, so it lives until the read ends even if this object or
    // the manager goes first.
    runOnThreadPool([alive, reader = m_reader, key, self = QPointer<ConversationPictures>(this)] {
        const QImage read = reader->image(key);
        runOnMainThread([alive, self, key, read] {
            if (!alive.lock() || !self)
                return;
            const auto asked = self->m_reading.constFind(key);
            if (asked == self->m_reading.cend())
                return; // forgotten meanwhile (a new picture): the next ask reads again
            if (!read.isNull()) {
                self->arrived(key, read);
                return;
            }
            // Nothing cached: the server is asked, once this session; the answer comes only with a picture.
            self->m_none.insert(key);
            // A second miss after the fetch was already made ends the wait without asking the
            // server again.
            if (self->m_fetched.contains(key) || !self->m_avatars) {
                self->m_reading.remove(key);
                return;
            }
            self->m_fetched.insert(key);
            self->m_avatars->downloadAvatar(asked->identifier, asked->isGroup, false,
                                            [alive, self, key](const QImage &fetched) {
                                                runOnMainThread([alive, self, key, fetched] {
                                                    if (alive.lock() && self && !fetched.isNull())
                                                        self->arrived(key, fetched);
                                                });
                                            });
        });
    });
    return {};
}

void ConversationPictures::arrived(const QString &key, const QImage &picture)
{
    m_none.remove(key);
    // A 160×160 32-bit image is 102400 bytes, cost 100; the floor of 1 keeps tiny images from
    // costing nothing.
    m_known.insert(key, new QImage(picture), std::max<qsizetype>(1, picture.sizeInBytes() / 1024));
    const Asked asked = m_reading.take(key);
    for (const Done &done : asked.done)
        done(picture);
    // A download answered after forget finds no entry: the image is kept, but no callback runs and
    // no signal goes out.
    if (!asked.identifier.isEmpty())
        emit pictureReady(asked.identifier, asked.isGroup);
}

void ConversationPictures::forget(const QString &identifier, bool isGroup)
{
    if (!m_avatars)
        return;
    const QString key = keyOf(*m_avatars, identifier, isGroup);
    m_known.remove(key);
    m_none.remove(key);
    m_fetched.remove(key);
    // With the entry gone, a read still on its way finds nothing on return and is dropped.
    m_reading.remove(key);
}

ConversationPictures::Lookup ConversationPictures::rowLookup(QVKAvatarManager *avatars)
{
    QPointer<QVKAvatarManager> manager = avatars;
    // The instance is looked up at each call, so a lookup made before first use works, and after
    // the manager is gone it falls back to the default image.
    return [manager](const chatstore::QVConversation &conversation, Done done) {
        const bool group = dynamic_cast<const chatstore::QVGroupConversation *>(&conversation) != nullptr;
        ConversationPictures *pictures = ConversationPictures::of(manager);
        const QImage known = pictures ? pictures->picture(conversation, std::move(done)) : QImage();
        return known.isNull() ? chatstore::QVConversation::defaultAvatarImage(group) : known;
    };
}

} // namespace tarnel
