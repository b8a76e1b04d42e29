#pragma once

#include "account/QVUtilities.h"
#include "directory/QVXPhonebookRecord.h"
#include "foundation/UserDefaults.h"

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

// The test locale names no country, and without one no national number formats (nor becomes an SMS user):
// tests of SMS user names read numbers in the region a user can choose in the settings.
inline void readNumbersInRegion(const QString &region)
{
    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), region);
}

} // namespace tarnel::test
