#pragma once

#include <future>
#include <utility>

namespace tarnel::test {

// Holds a store's writer thread from construction until release() or destruction (a failed assertion between
// them must not leave the writer waiting): the writes handed over meanwhile queue behind it.
class HeldWriter
{
public:
    template <typename Store>
    explicit HeldWriter(Store &store)
    {
        store.writeBehind([held = m_hold.get_future().share()] { held.wait(); });
    }
    ~HeldWriter() { release(); }
    HeldWriter(const HeldWriter &) = delete;
    HeldWriter &operator=(const HeldWriter &) = delete;

    void release()
    {
        if (!std::exchange(m_released, true))
            m_hold.set_value();
    }

private:
    std::promise<void> m_hold;
    bool m_released = false;
};

} // namespace tarnel::test
