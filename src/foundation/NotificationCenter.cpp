/*
 * Keeps observers as shared Entry records in one mutex-guarded vector. post snapshots the matching
 * entries under the lock, then calls each callback with the lock released. Removal marks an entry
 * as well as erasing it, so a snapshot that still holds it skips it. Observers whose context died
 * are purged at the next post and are not counted before that. The main-thread posts queue a
 * post() through runOnMainThread, guarding a QObject sender with a QPointer.
 */
#include "foundation/NotificationCenter.h"

#include "foundation/Log.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace tarnel {

NotificationCenter &NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const QString &name, QObject *context, Callback callback,
                                                          const QVariant &object)
{
    auto e = std::make_shared<Entry>();
    e->name = name;
    e->context = context;
    // Kept apart from context because a null QPointer cannot tell an observer that had no context
    // from one whose context was destroyed.
    e->hadContext = context != nullptr;
    e->object = object;
    e->callback = std::move(callback);
    QMutexLocker lock(&m_mutex);
    // Tokens start at 1 and go up by one per registration, so none repeats for the center's
    // lifetime.
    e->token = m_next++;
    m_entries.push_back(e);
    return e->token;
}

void NotificationCenter::removeObserver(Token token)
{
    QMutexLocker lock(&m_mutex);
    std::erase_if(m_entries, [&](const std::shared_ptr<Entry> &e) {
        if (e->token != token)
            return false;
        // The flag is for post(): a snapshot taken before this erase still holds the entry.
        e->removed = true;
        return true;
    });
}

void NotificationCenter::removeObserver(QObject *context) { removeObserver(context, QString()); }

void NotificationCenter::removeObserver(QObject *context, const QString &name)
{
    if (!context)
        return;
    QMutexLocker lock(&m_mutex);
    std::erase_if(m_entries, [&](const std::shared_ptr<Entry> &e) {
        // A null name matches every registration of the context; an empty but non-null name
        // matches only that name.
        if (e->context.data() != context || (!name.isNull() && e->name != name))
            return false;
        e->removed = true;
        return true;
    });
}

int NotificationCenter::observerCount(const QString &name) const
{
    QMutexLocker lock(&m_mutex);
    return int(std::count_if(m_entries.begin(), m_entries.end(), [&](const std::shared_ptr<Entry> &e) {
        // Entries whose context died but that no post has purged yet are left out of the count.
        return e->name == name && !(e->hadContext && e->context.isNull());
    }));
}

void NotificationCenter::post(const Notification &n)
{
    std::vector<std::shared_ptr<Entry>> targets;
    {
        QMutexLocker lock(&m_mutex);
        // Observers whose context object died are dropped here rather than through a destroyed() hook,
        // which would run on the context's thread.
        std::erase_if(m_entries, [](const std::shared_ptr<Entry> &e) { return e->hadContext && e->context.isNull(); });
        for (const auto &e : m_entries)
            if (e->name == n.name && (!e->object.isValid() || e->object == n.object))
                targets.push_back(e);
    }
    // Callbacks run without the lock, so a callback may add, remove or post; the removal check is
    // repeated under the lock before each call.
    for (const auto &e : targets) {
        {
            QMutexLocker lock(&m_mutex);
            if (e->removed || (e->hadContext && e->context.isNull()))
                continue;
        }
        e->callback(n);
    }
}

void NotificationCenter::post(const QString &name, const QVariant &object, const QVariantMap &userInfo)
{
    post(Notification{name, object, userInfo});
}

void NotificationCenter::postNotificationOnMainThread(const Notification &n)
{
    // A sender that is a QObject may be gone by the time the queue reaches the post: its address could then
    // belong to a new object (and pass an observer's sender filter) or be read by an observer. Such a post is
    // dropped; a sender that was null when posted stays null.
    QObject *sender = nullptr;
    if (n.object.metaType().flags().testFlag(QMetaType::PointerToQObject))
        sender = n.object.value<QObject *>();
    if (!sender) {
        // n is captured by value, since the caller's copy may be gone before the queue runs.
        runOnMainThread([this, n] { post(n); });
        return;
    }
    QPointer<QObject> held(sender);
    runOnMainThread([this, n, held] {
        if (held.isNull()) {
            static const Logger log("NotificationCenter");
            log.debug("dropped {}: its sender went away before delivery", n.name);
            return;
        }
        post(n);
    });
}

void NotificationCenter::postNotificationNameOnMainThread(const QString &name, const QVariant &object)
{
    postNotificationOnMainThread(Notification{name, object, {}});
}

void NotificationCenter::postNotificationNameOnMainThread(const QString &name, const QVariant &object,
                                                          const QVariantMap &userInfo)
{
    postNotificationOnMainThread(Notification{name, object, userInfo});
}

bool isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    // This is false while no QCoreApplication instance exists.
    return app && QThread::currentThread() == app->thread();
}

} // namespace tarnel
