#include "ChildProcess.h"

#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

namespace tarnel::test {
namespace {
const char *const kHomeVar = "TARNEL_TEST_PARENT_HOME";
const char *const kArgPrefix = "TARNEL_TEST_ARG_";
const char *const kReportPrefix = "@@child@@ ";
} // namespace

std::unique_ptr<QProcess> startChildTest(const QString &testName, const QMap<QString, QString> &args)
{
    UserDefaults::flushAll();
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kHomeVar), home());
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        env.insert(QString::fromLatin1(kArgPrefix) + it.key(), it.value());
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QCoreApplication::applicationFilePath(),
             {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=") + testName});
    return p;
}

QMap<QString, QString> runChildTest(const QString &testName, const QMap<QString, QString> &args)
{
    const std::unique_ptr<QProcess> p = startChildTest(testName, args);
    if (!p->waitForStarted(30000) || !p->waitForFinished(120000) || p->exitStatus() != QProcess::NormalExit ||
        p->exitCode() != 0) {
        std::fprintf(stderr, "child %s failed:\n%s\n%s\n", qPrintable(testName), p->readAllStandardOutput().constData(),
                     p->readAllStandardError().constData());
        return {};
    }
    return childReport(p->readAllStandardOutput());
}

QMap<QString, QString> childReport(const QByteArray &standardOutput)
{
    QMap<QString, QString> out;
    const QList<QByteArray> lines = standardOutput.split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith(kReportPrefix))
            continue;
        const QString rest = QString::fromUtf8(line.mid(int(qstrlen(kReportPrefix))));
        const qsizetype eq = rest.indexOf(u'=');
        if (eq > 0)
            out.insert(rest.left(eq), rest.mid(eq + 1));
    }
    return out;
}

bool enterParentHome()
{
    const QByteArray parent = qgetenv(kHomeVar);
    if (parent.isEmpty())
        return false;
    qputenv("TARNEL_HOME", parent);
    UserDefaults::resetSharedForTesting();
    return true;
}

QString childArgument(const QString &key) { return qEnvironmentVariable((QString::fromLatin1(kArgPrefix) + key).toUtf8()); }

void report(const QString &key, const QString &value)
{
    std::printf("%s%s=%s\n", kReportPrefix, key.toUtf8().constData(), value.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace tarnel::test
