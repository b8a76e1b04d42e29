#pragma once

#include "directory/QVXPhonebookRecord.h"

#include <QList>
#include <QStringList>

namespace tarnel::test {

// The record identifiers of a list, in order, for compact assertions.
inline QStringList recordIds(const QList<QVXPhonebookRecordPtr> &records)
{
    QStringList out;
    for (const auto &r : records)
        out << r->recordId();
    return out;
}

} // namespace tarnel::test
