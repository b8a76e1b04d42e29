/*
 * Loads each string table on its first lookup into one mutex-guarded cache shared by every thread,
 * and records the keys that fall back to themselves. loadStringTable can replace a table before or
 * after its first lookup.
 */
#include "foundation/Localization.h"

#include "foundation/Log.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QSet>
#include <QStringList>

namespace tarnel {
namespace {

const Logger kLocalizationLog("Localization");

// Each table as parsed: its lookups are binary searches in the parsed object, which the first window's start
// pays less for than copying every entry into a hash (the main table has about 300).
struct Tables {
    QMutex mutex;
    QHash<QString, QJsonObject> tables;
    QHash<QString, bool> loaded;
    QSet<QString> missing;
};

Tables &tables()
{
    static Tables t;
    return t;
}

bool parseTable(const QString &path, QJsonObject *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // A file that cannot be opened is not logged; only one that reads but is not a JSON object is.
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (!doc.isObject()) {
        kLocalizationLog.error("string table {} is not a JSON object: {}", path, err.errorString());
        return false;
    }
    *out = doc.object();
    return true;
}

} // namespace

QString localizedNumber(qint64 number) { return QLocale().toString(number); }

QString localizedString(const QString &key, const QString &table)
{
    Tables &t = tables();
    QMutexLocker lock(&t.mutex);
    // A table that is missing or fails to parse is still marked loaded, with an empty object. Its
    // file is tried only once, and every key then shows as itself.
    if (!t.loaded.value(table)) {
        QJsonObject entries;
        parseTable(QStringLiteral(":/strings/%1.json").arg(table), &entries);
        t.tables.insert(table, entries);
        t.loaded.insert(table, true);
    }
    // A non-string value or an empty string also gives an empty text, so it counts as missing and
    // shows the key.
    const QString text = t.tables[table].value(key).toString();
    if (text.isEmpty()) {
        t.missing.insert(key);
        return key;
    }
    return text;
}

bool loadStringTable(const QString &table, const QString &filePath)
{
    QJsonObject entries;
    // A file that fails leaves any table already loaded under that name in place.
    if (!parseTable(filePath, &entries))
        return false;
    Tables &t = tables();
    QMutexLocker lock(&t.mutex);
    t.tables.insert(table, entries);
    t.loaded.insert(table, true);
    return true;
}

QStringList missingLocalizedKeys()
{
    Tables &t = tables();
    QMutexLocker lock(&t.mutex);
    return QStringList(t.missing.cbegin(), t.missing.cend());
}

void clearMissingLocalizedKeys()
{
    Tables &t = tables();
    QMutexLocker lock(&t.mutex);
    t.missing.clear();
}

QString QVXLocalizationDefs::LocalizedStringInMessage(const QString &key)
{
    return tarnel::localizedString(key, QStringLiteral("QVXMessageStrings"));
}

} // namespace tarnel
