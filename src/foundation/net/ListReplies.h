#pragma once

#include <QHash>
#include <QtGlobal>

#include <iterator>
#include <utility>

namespace tarnel {

// A list (or a state) read from the site describes the site as it was when the list was asked. Two ways it
// can show the past: a reply that overtook a newer list's and arrives after it, and a list asked before a
// change made here (a message deleted, a greeting recorded, a forward cleared) that arrives after the change
// and so knows nothing of it. This keeps the two apart for one list: lists are numbered as they are sent
// (ask()); a reply is taken only when no list asked after it has been taken (take()); a change made here is
// noted against the lists asked so far (changedHere()) and stays to be applied over every list taken until
// one asked after it is: from then on the site's own answer says what the item is.
//
// `Change` is what this program changed of one item (by `Key`), default-constructible; fields set on the
// same item add up. One thread (the owner's).
template<typename Key, typename Change>
class ListReplies
{
public:
    // The number of the list sent now (hand it to take() with the reply).
    quint64 ask() { return ++m_asked; }

    // Whether the reply to the list numbered `asked` is to be shown: false (drop it) when a list asked after
    // it has been taken already. Taken, it makes the changes that a list asked after them confirms forgotten;
    // the others (changes()) are to be applied over it.
    bool take(quint64 asked)
    {
        if (asked <= m_taken)
            return false;
        m_taken = asked;
        for (auto it = m_changes.begin(); it != m_changes.end();)
            it = asked > it->asOf ? m_changes.erase(it) : std::next(it);
        return true;
    }

    // The change made here to the item, as of now.
    Change &changedHere(const Key &key)
    {
        Noted &noted = m_changes[key];
        noted.asOf = m_asked;
        return noted.change;
    }
    // The change made here to the item that no list taken so far knows of; null for none.
    const Change *change(const Key &key) const
    {
        const auto it = m_changes.constFind(key);
        return it == m_changes.cend() ? nullptr : &it->change;
    }
    bool hasChanges() const { return !m_changes.isEmpty(); }
    // Calls `apply(key, change)` for every change no list taken so far knows of.
    template<typename Apply>
    void forEachChange(Apply &&apply) const
    {
        for (auto it = m_changes.cbegin(); it != m_changes.cend(); ++it)
            apply(it.key(), it->change);
    }

    // Starts anew (another account): replies to every list asked until now are dropped, and what was
    // changed here is forgotten.
    void reset()
    {
        m_taken = ++m_asked;
        m_changes.clear();
    }
    quint64 asked() const { return m_asked; }
    quint64 taken() const { return m_taken; }

private:
    struct Noted {
        quint64 asOf = 0; // the lists asked when the change was made: none of them knows of it
        Change change{};
    };
    quint64 m_asked = 0;
    quint64 m_taken = 0;
    QHash<Key, Noted> m_changes;
};

} // namespace tarnel
