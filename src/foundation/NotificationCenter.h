#pragma once

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel {

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

// The process-wide announcement bus. Observers register by name, optionally only for one sender object,
// and are called synchronously on the posting thread by post(). The *OnMainThread posts always queue onto
// the Qt main thread, even when called there, and run in the order requested; a queued post whose sender
// (object) is a QObject that was destroyed before delivery is dropped, so no observer ever sees a dead sender.
// An observer may be removed at any time, also from inside a callback of the post that reaches it.
class NotificationCenter
{
public:
    using Callback = std::function<void(const Notification &)>;
    using Token = quint64;

    static NotificationCenter &defaultCenter();

    // context: when given, the observer goes away with that object, and removeObserver(context) drops all
    // of its registrations at once. object: when valid, only posts whose object equals it are delivered.
    Token addObserver(const QString &name, QObject *context, Callback callback, const QVariant &object = {});
    void removeObserver(Token token);
    void removeObserver(QObject *context);
    void removeObserver(QObject *context, const QString &name);

    void post(const Notification &n);
    void post(const QString &name, const QVariant &object = {}, const QVariantMap &userInfo = {});

    void postNotificationOnMainThread(const Notification &n);
    void postNotificationNameOnMainThread(const QString &name, const QVariant &object);
    void postNotificationNameOnMainThread(const QString &name, const QVariant &object, const QVariantMap &userInfo);

    int observerCount(const QString &name) const;

private:
    struct Entry {
        Token token;
        QString name;
        QPointer<QObject> context;
        bool hadContext;
        QVariant object;
        Callback callback;
        bool removed = false;
    };
    mutable QMutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;
    Token m_next = 1;
};

// Runs fn on the Qt main thread, always queued, in the order requested (a hand-over a ThreadSanitizer build
// sees: foundation/HandOver.h).
void runOnMainThread(std::function<void()> fn);
bool isMainThread();

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::Notification)
