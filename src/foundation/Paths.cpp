#include "foundation/Paths.h"

#include <QDir>
#include <QStandardPaths>

namespace tarnel::Paths {
namespace {

QString ensure(const QString &path)
{
    QDir().mkpath(path);
    return path;
}

QString home()
{
    return qEnvironmentVariable("TARNEL_HOME");
}

QString pick(const char *sub, QStandardPaths::StandardLocation location, const char *suffix)
{
    const QString base = home();
    if (!base.isEmpty())
        return ensure(base + QLatin1Char('/') + QLatin1String(sub));
    QString dir = QStandardPaths::writableLocation(location);
    if (suffix && *suffix)
        dir += QLatin1Char('/') + QLatin1String(suffix);
    return ensure(dir);
}

} // namespace

QString configDir() { return pick("config", QStandardPaths::GenericConfigLocation, "Tarnel"); }
QString dataDir() { return pick("data", QStandardPaths::GenericDataLocation, "Tarnel"); }
QString documentsDir() { return pick("documents", QStandardPaths::GenericDataLocation, "Tarnel/Documents"); }
QString logsDir()
{
    const QString base = home();
    if (!base.isEmpty())
        return ensure(base + QStringLiteral("/logs"));
    return ensure(dataDir() + QStringLiteral("/Logs"));
}
QString cacheDir() { return pick("cache", QStandardPaths::GenericCacheLocation, "Tarnel"); }

} // namespace tarnel::Paths
