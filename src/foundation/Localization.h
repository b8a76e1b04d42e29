#pragma once

#include <QString>

namespace tarnel {

// Key → text tables shipped as resources (":/strings/<table>.json", a flat JSON object). A key the table
// lacks, or a table that does not exist, shows the key itself.
QString localizedString(const QString &key, const QString &table = QStringLiteral("Localizable"));

// Loads an extra table from a file, replacing a resource table of the same name (tests, translations).
bool loadStringTable(const QString &table, const QString &filePath);

// The chat's own message texts, table "QVXMessageStrings".
class QVXLocalizationDefs
{
public:
    static QString LocalizedStringInMessage(const QString &key);
};

} // namespace tarnel
