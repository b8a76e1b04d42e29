#include "foundation/Localization.h"

#include "foundation/Log.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSet>
#include <QStringList>

namespace tarnel {
namespace {

const Logger kLocalizationLog("Localization");

struct Tables {
    QMutex mutex;
    QHash<QString, QHash<QString, QString>> tables;
    QHash<QString, bool> loaded;
    QSet<QString> missing;
};

Tables &tables()
{
    static Tables t;
    return t;
}

bool parseTable(const QString &path, QHash<QString, QString> *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
    if (!doc.isObject()) {
        kLocalizationLog.error("string table {} is not a JSON object: {}", path, err.errorString());
        return false;
    }
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it)
        out->insert(it.key(), it.value().toString());
    return true;
}

} // namespace

QString localizedString(const QString &key, const QString &table)
{
    Tables &t = tables();
    QMutexLocker lock(&t.mutex);
    if (!t.loaded.value(table)) {
        QHash<QString, QString> entries;
        parseTable(QStringLiteral(":/strings/%1.json").arg(table), &entries);
        t.tables.insert(table, entries);
        t.loaded.insert(table, true);
    }
    const auto &entries = t.tables[table];
    auto it = entries.constFind(key);
    if (it == entries.cend() || it->isEmpty()) {
        t.missing.insert(key);
        return key;
    }
    return *it;
}

bool loadStringTable(const QString &table, const QString &filePath)
{
    QHash<QString, QString> entries;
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
