#pragma once

#include "foundation/NotificationCenter.h"

#include <QHash>
#include <QMetaMethod>
#include <QObject>

#include <functional>

namespace tarnel {

// The base of a layer's typed events: a QObject whose signals stand for the layer's announcements on the
// default notification center, so the screens connect to signals and the announcements' names stay in the
// layer. A signal observes its announcement only once something is connected to it, and until this object
// goes: a layer that skips building an announcement nobody observes (the chat store's changes) keeps doing
// so. The signals are emitted on the posting thread, so a receiver on the main thread gets a post of another
// thread queued.
class NotificationSignals : public QObject
{
    Q_OBJECT
public:
    explicit NotificationSignals(QObject *parent = nullptr) : QObject(parent) {}
    ~NotificationSignals() override { NotificationCenter::defaultCenter().removeObserver(this); }

protected:
    // `signal` stands for posts named `name` (only those of `object`, when it is valid); `emitter` emits it. A
    // signal may stand for several names (a transfer's end, well or not), each bound once.
    template<typename Signal>
    void bind(Signal signal, const QString &name, NotificationCenter::Callback emitter, const QVariant &object = {})
    {
        m_bindings.insert(QMetaMethod::fromSignal(signal).methodIndex(), Binding{name, std::move(emitter), object});
    }

    void connectNotify(const QMetaMethod &signal) override
    {
        for (auto found = m_bindings.find(signal.methodIndex());
             found != m_bindings.end() && found.key() == signal.methodIndex(); ++found) {
            if (found->observing)
                continue;
            found->observing = true;
            NotificationCenter::defaultCenter().addObserver(found->name, this, found->emitter, found->object);
        }
    }

private:
    struct Binding {
        QString name;
        NotificationCenter::Callback emitter;
        QVariant object;
        bool observing = false;
    };
    QMultiHash<int, Binding> m_bindings;
};

} // namespace tarnel
