/*
 * Registers named child entry points in one process-wide map while the program starts, and lets a
 * test run this same executable with --child=<name>, where runChildEntry looks that entry up and
 * runs it. The parent passes its settings home and each argument as environment variables, and the
 * child answers with prefixed "key=value" lines on standard output, which childReport turns back
 * into a map. Settings are flushed before the child starts and reset after its entry returns, so
 * each process reads from disk what the other stored.
 */
#include "ChildProcess.h"

#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace tarnel::test {
namespace {
// The parent's settings home; when it is absent or empty, the child runs in a temporary home of
// its own.
const char *const kHomeVar = "TARNEL_TEST_PARENT_HOME";
// Each argument travels as a variable named with this prefix plus its key, so key "mode" becomes
// TARNEL_TEST_ARG_mode.
const char *const kArgPrefix = "TARNEL_TEST_ARG_";
// Only lines starting with this marker count as report lines; any other output of the child is
// ignored by childReport.
const char *const kReportPrefix = "@@child@@ ";

// Filled by the ChildEntry objects while the program starts, read only after that.
std::map<std::string, std::function<int()>> &entries()
{
    // A function-local static exists before any file-scope ChildEntry constructor uses it,
    // whatever order static objects in other files are built in.
    static std::map<std::string, std::function<int()>> all;
    return all;
}
} // namespace

ChildEntry::ChildEntry(const char *name, std::function<int()> main)
{
    // emplace keeps the existing entry and answers false on a repeated name, which aborts at
    // startup rather than leaving one of the two unreachable.
    if (!entries().emplace(name, std::move(main)).second) {
        std::fprintf(stderr, "two child entries are named %s\n", name);
        std::abort();
    }
}

std::unique_ptr<QProcess> startChild(const QString &name, const QMap<QString, QString> &args,
                                     const QMap<QString, QString> &environment)
{
    // The child reads the same home from disk, so values stored here but not yet written must
    // reach it first.
    UserDefaults::flushAll();
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kHomeVar), home());
    for (auto it = args.cbegin(); it != args.cend(); ++it)
        env.insert(QString::fromLatin1(kArgPrefix) + it.key(), it.value());
    // Applied after the arguments, so a variable given here replaces an argument variable of the
    // same name.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        env.insert(it.key(), it.value());
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    p->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child=") + name});
    return p;
}

QMap<QString, QString> runChild(const QString &name, const QMap<QString, QString> &args)
{
    const std::unique_ptr<QProcess> p = startChild(name, args);
    // Not started within 30 s, not finished within 120 s, crashed or a non-zero exit code all
    // print both output streams and answer an empty map.
    if (!p->waitForStarted(30000) || !p->waitForFinished(120000) || p->exitStatus() != QProcess::NormalExit
        || p->exitCode() != 0) {
        std::fprintf(stderr, "child %s failed (exit code %d):\n%s\n%s\n", qPrintable(name), p->exitCode(),
                     p->readAllStandardOutput().constData(), p->readAllStandardError().constData());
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
        // Drops the marker: "@@child@@ uuid=abc" leaves "uuid=abc".
        const QString rest = QString::fromUtf8(line.mid(int(qstrlen(kReportPrefix))));
        const qsizetype eq = rest.indexOf(u'=');
        // eq > 0 demands a non-empty key, so lines without '=' or starting with it are skipped;
        // only the first '=' splits, so a value may hold '='. A later line with the same key
        // replaces an earlier one.
        if (eq > 0)
            out.insert(rest.left(eq), rest.mid(eq + 1));
    }
    return out;
}

QString childArgument(const QString &key)
{
    return qEnvironmentVariable((QString::fromLatin1(kArgPrefix) + key).toUtf8());
}

void report(const QString &key, const QString &value)
{
    std::printf("%s%s=%s\n", kReportPrefix, key.toUtf8().constData(), value.toUtf8().constData());
    // Flushed line by line so a report reaches the parent even when the child ends abruptly
    // afterwards.
    std::fflush(stdout);
}

int runChildEntry(const QString &name)
{
    const auto entry = entries().find(name.toStdString());
    if (entry == entries().end()) {
        // An unknown name lists the names this program holds and answers exit code 2.
        std::fprintf(stderr, "this program has no child entry named %s; it has:", qPrintable(name));
        for (const auto &e : entries())
            std::fprintf(stderr, " %s", e.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    // Lives until the function returns, covering the whole run of the entry, and is removed then.
    QTemporaryDir ownHome;
    const QByteArray parentHome = qgetenv(kHomeVar);
    qputenv("TARNEL_HOME", parentHome.isEmpty() ? ownHome.path().toUtf8() : parentHome);
    // Reset after TARNEL_HOME is set, so the entry's settings belong to the home just chosen.
    UserDefaults::resetSharedForTesting();
    const int code = entry->second();
    // What the child stored is on disk before the parent looks, as after a test.
    UserDefaults::resetSharedForTesting();
    return code;
}

} // namespace tarnel::test
