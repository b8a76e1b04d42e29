#pragma once

#include <memory>

namespace tarnel {

// The base of the screens' delegate interfaces: a view keeps a WeakDelegate to it, which reads as null once the
// delegate is gone, so a view never calls a delegate that no longer exists.
class DelegateTarget
{
public:
    DelegateTarget() : m_alive(std::make_shared<char>()) {}
    DelegateTarget(const DelegateTarget &) : DelegateTarget() {}
    DelegateTarget &operator=(const DelegateTarget &) { return *this; }
    virtual ~DelegateTarget() = default;

private:
    template<typename T> friend class WeakDelegate;
    std::shared_ptr<char> m_alive;
};

template<typename T> class WeakDelegate
{
public:
    WeakDelegate() = default;
    WeakDelegate(T *target) { *this = target; }
    WeakDelegate &operator=(T *target)
    {
        m_target = target;
        m_alive =
            target ? std::weak_ptr<char>(static_cast<const DelegateTarget *>(target)->m_alive) : std::weak_ptr<char>();
        return *this;
    }
    T *get() const { return m_alive.expired() ? nullptr : m_target; }
    explicit operator bool() const { return get() != nullptr; }
    T *operator->() const { return get(); }

private:
    T *m_target = nullptr;
    std::weak_ptr<char> m_alive;
};

} // namespace tarnel
