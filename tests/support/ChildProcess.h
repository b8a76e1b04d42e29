#pragma once

#include <QMap>
#include <QString>

#include <functional>
#include <memory>

class QProcess;

// Second processes of a test: a test program holds small child entry points besides its tests, and a test
// runs one of them as a copy of the program started with --child=<name> (the test main runs the entry
// instead of the tests). The child shares the caller's settings home, so a test can check what really reaches
// the disk and what another process reads back, or how something behaves when a process ends abruptly.
//
//   // at file scope: a name, and the child's main; its exit code is the child's
//   static const tarnel::test::ChildEntry reportIdentifier("uuid-report", [] {
//       tarnel::test::report("uuid", QVXUUID::UUID());
//       return 0;
//   });
//   // in the test
//   const auto child = tarnel::test::runChild("uuid-report");
//   EXPECT_EQ(child.value("uuid"), mine);
namespace tarnel::test {

class ChildEntry
{
public:
    // Registers main under name (unique within the program) when the program starts.
    ChildEntry(const char *name, std::function<int()> main);
};

// Runs the child entry `name` to its end with the arguments given (childArgument() in the child). This
// process's settings stores are flushed first, so the child reads what the caller stored. Answers the
// child's "key=value" report lines (see report()); an empty map when the child failed (its output goes to
// standard error).
QMap<QString, QString> runChild(const QString &name, const QMap<QString, QString> &args = {});
// The same child, started and left running: for children that end some other way than by exit code 0.
// `environment`: variables set (or replaced) in the child's environment besides (a display to run on).
std::unique_ptr<QProcess> startChild(const QString &name, const QMap<QString, QString> &args = {},
                                     const QMap<QString, QString> &environment = {});
// The report lines in a child's standard output.
QMap<QString, QString> childReport(const QByteArray &standardOutput);

// In the child: an argument passed by the parent.
QString childArgument(const QString &key);
// In the child: one report line for the parent.
void report(const QString &key, const QString &value);

// The test main's --child=<name>: runs that entry in the home of the test that started it (a fresh one when
// started by hand) and answers its exit code.
int runChildEntry(const QString &name);

} // namespace tarnel::test
