/*
 * Copies and compares group trees. copy makes a shallow clone whose lists are new but whose groups
 * and records are shared, and sameTree walks two trees in step.
 */
#include "directory/QVXPhonebookGroup.h"

namespace tarnel {

QVXPhonebookGroupPtr QVXPhonebookGroup::copy() const
{
    auto group = create();
    group->m_name = m_name;
    group->m_groupId = m_groupId;
    group->m_subgroups = m_subgroups;
    group->m_records = m_records;
    return group;
}

bool QVXPhonebookGroup::sameTree(const QVXPhonebookGroup &a, const QVXPhonebookGroup &b)
{
    // A null name and an empty name count as different.
    if (a.m_groupId != b.m_groupId || a.m_name != b.m_name || a.m_name.isNull() != b.m_name.isNull())
        return false;
    if (a.m_subgroups.has_value() != b.m_subgroups.has_value())
        return false;
    if (!a.m_subgroups)
        return true;
    if (a.m_subgroups->size() != b.m_subgroups->size())
        return false;
    for (qsizetype i = 0; i < a.m_subgroups->size(); ++i) {
        const QVXPhonebookGroupPtr &x = a.m_subgroups->at(i);
        const QVXPhonebookGroupPtr &y = b.m_subgroups->at(i);
        // Null children match only each other; non-null children are compared by recursion, so the
        // recursion goes as deep as the tree.
        if (!x || !y ? x != y : !sameTree(*x, *y))
            return false;
    }
    return true;
}

} // namespace tarnel
