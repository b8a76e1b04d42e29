/*
 * Answers the program's identity and version texts, preferring values set at run time over the
 * ones the build defined.
 */
#include "foundation/AppInfo.h"

#include <QCoreApplication>

#ifndef TARNEL_VERSION
// Used when the build defines no version.
#define TARNEL_VERSION "0.0.0"
#endif
#ifndef TARNEL_BUILD_NUMBER
#define TARNEL_BUILD_NUMBER "0"
#endif

namespace tarnel::app {

QString bundleIdentifier() { return QStringLiteral("com.corvanta.tarnel"); }

QString shortVersionString()
{
    const QString set = QCoreApplication::applicationVersion();
    return set.isEmpty() ? QStringLiteral(TARNEL_VERSION) : set;
}

namespace {

QString &setBuildNumber()
{
    static QString number;
    return number;
}

} // namespace

QString buildVersionString()
{
    const QString &set = setBuildNumber();
    // An empty stored number, at start or after setting an empty one, falls back to the built-in
    // number.
    return set.isEmpty() ? QStringLiteral(TARNEL_BUILD_NUMBER) : set;
}

void setBuildVersionString(const QString &number) { setBuildNumber() = number; }

} // namespace tarnel::app
