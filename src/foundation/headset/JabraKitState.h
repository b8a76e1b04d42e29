#pragma once

// The Jabra stand-in's state behind JabraKit.h, for what feeds the kit headsets and their events from
// outside: the test kit's JabraKitDriver (tests/support/headset), and a hardware back end should one come.
// The program itself uses JabraKit.h only.

#include "foundation/headset/JabraKit.h"
#include "foundation/headset/KitThread.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnel::jabra {

// The kit's state. Delegates are called with the kit locked (a recursive lock, so they may call back into
// the kit), which is what makes removing a delegate wait for a callback in progress.
struct JabraKitState {
    struct Entry {
        std::unique_ptr<JabraDevice> device;
        std::unique_ptr<JabraDeviceCallControl> callControl;
        std::vector<JabraDeviceCallControlDelegate *> delegates;
        bool connected = true;
    };

    headset::KitThread thread{"jabra-kit"};
    std::recursive_mutex mutex;
    QString apiKey;
    bool anyOperation = false;
    bool apiKeyFirst = false;
    std::optional<JabraConfigParams> config;
    bool nonJabraDetection = false;
    int logLevel = 0;
    QByteArray data;
    std::vector<JabraDeviceManagerDelegate *> delegates;
    std::vector<std::unique_ptr<Entry>> devices; // every headset since the last reset
    int nextId = 1;

    static JabraDeviceManager *manager()
    {
        static JabraDeviceManager m;
        return &m;
    }
    // Lives for the process (never destroyed), so a delegate that lets go at exit never meets a kit that is
    // already gone.
    static JabraKitState &get()
    {
        static auto *s = new JabraKitState;
        return *s;
    }
    void touch() { anyOperation = true; }
    // A headset the kit has seen (connected, or one that failed to connect), with a call control when it
    // has one; answers its entry, which the kit keeps until reset.
    Entry *addDevice(const QString &name, bool jabra, bool hasCallControl, bool connected)
    {
        auto e = std::make_unique<Entry>();
        e->device.reset(new JabraDevice(nextId++, name, jabra));
        if (hasCallControl) {
            e->callControl.reset(new JabraDeviceCallControl(e->device.get()));
            e->device->m_callControl = e->callControl.get();
        }
        e->connected = connected;
        devices.push_back(std::move(e));
        return devices.back().get();
    }
    Entry *entry(int id) const
    {
        for (const auto &e : devices)
            if (e->device->identifier() == id)
                return e.get();
        return nullptr;
    }
    Entry *entry(const JabraDeviceCallControl *control) const
    {
        for (const auto &e : devices)
            if (e->callControl.get() == control)
                return e.get();
        return nullptr;
    }
    bool hasDelegate(JabraDeviceManagerDelegate *d) const
    {
        return std::find(delegates.begin(), delegates.end(), d) != delegates.end();
    }
    void toDelegates(const std::function<void(JabraDeviceManagerDelegate *)> &call)
    {
        const auto copy = delegates;
        for (auto *d : copy)
            if (hasDelegate(d))
                call(d);
    }
    void toCallControl(int id,
                       const std::function<void(JabraDeviceCallControl *, JabraDeviceCallControlDelegate *)> &call)
    {
        Entry *e = entry(id);
        if (!e || !e->connected || !e->callControl)
            return;
        const auto copy = e->delegates;
        for (auto *d : copy)
            if (std::find(e->delegates.begin(), e->delegates.end(), d) != e->delegates.end())
                call(e->callControl.get(), d);
    }
    void deliver(const std::function<void(JabraKitState &)> &event)
    {
        thread.run([&] {
            std::lock_guard lock(mutex);
            event(*this);
        });
    }
};

} // namespace tarnel::jabra
