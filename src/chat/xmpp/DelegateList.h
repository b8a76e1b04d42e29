#pragma once

#include <QVarLengthArray>

#include <algorithm>
#include <memory>
#include <vector>

namespace tarnel::xmpp {

// Observers of one source, called in the order they were added. Adding the same observer twice keeps one
// entry. An observer removed while a call is going round is not called after its removal; one added during
// it is called from the next call on. Observers are not owned and must remove themselves before they go.
template<typename T> class DelegateList
{
public:
    DelegateList() = default;
    // A call going round when the list goes away calls nobody further.
    ~DelegateList() { m_items->clear(); }
    DelegateList(const DelegateList &) = delete;
    DelegateList &operator=(const DelegateList &) = delete;

    void add(T *delegate)
    {
        if (!delegate || contains(delegate))
            return;
        m_items->push_back(delegate);
    }
    void remove(T *delegate)
    {
        auto &v = *m_items;
        v.erase(std::remove(v.begin(), v.end(), delegate), v.end());
    }
    bool contains(T *delegate) const
    {
        const auto &v = *m_items;
        return std::find(v.begin(), v.end(), delegate) != v.end();
    }
    bool isEmpty() const { return m_items->empty(); }
    int count() const { return int(m_items->size()); }

    template<typename F> void forEach(F &&f)
    {
        // The list itself is shared, so a call that destroys the owner of this list leaves it readable.
        // The snapshot lives on the stack: a stream calls its listeners for every stanza.
        const std::shared_ptr<std::vector<T *>> items = m_items;
        const QVarLengthArray<T *, 16> snapshot(items->begin(), items->end());
        for (T *d : snapshot) {
            if (std::find(items->begin(), items->end(), d) == items->end())
                continue;
            f(d);
        }
    }

private:
    std::shared_ptr<std::vector<T *>> m_items = std::make_shared<std::vector<T *>>();
};

} // namespace tarnel::xmpp
