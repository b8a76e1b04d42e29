#pragma once

#include <QString>
#include <QStringList>

namespace tarnel {

// Key → text tables shipped as resources (":/strings/<table>.json", a flat JSON object). A key the table
// lacks, or a table that does not exist, shows the key itself.
QString localizedString(const QString &key, const QString &table = QStringLiteral("Localizable"));

// A count as the user's locale writes whole numbers ("39,997" in English, "39.997" in German): QLocale's default,
// the system's unless the program set another. Any thread.
QString localizedNumber(qint64 number);

// Loads an extra table from a file, replacing a resource table of the same name (tests, translations).
bool loadStringTable(const QString &table, const QString &filePath);

// The keys looked up since the last clear that their table lacks, so they showed as themselves: a text
// nobody wrote. Tests read it to find such texts on screen.
QStringList missingLocalizedKeys();
void clearMissingLocalizedKeys();

// The chat's own message texts, table "QVXMessageStrings".
class QVXLocalizationDefs
{
public:
    static QString LocalizedStringInMessage(const QString &key);
};

} // namespace tarnel
