#include "foundation/Paths.h"

#include <QDir>
#include <QStandardPaths>

#include <algorithm>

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

QString safeFileName(const QString &name)
{
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base = name.mid(cut + 1);
    base.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        return QStringLiteral("");
    return base;
}

} // namespace tarnel::Paths
