#pragma once

#include <QMap>
#include <QString>

#include <memory>

class QProcess;

// Runs one test of this same test program in a second process that shares the caller's settings home, so a
// test can check what really reaches the disk and what another process reads back.
namespace tarnel::test {

// Runs the (disabled) test `testName` ("Suite.DISABLED_Name") in a child whose home is the caller's home.
// This process's settings stores are flushed first, so the child reads what the caller stored.
// Answers the child's "key=value" report lines (see report()); an empty map when the child failed.
QMap<QString, QString> runChildTest(const QString &testName, const QMap<QString, QString> &args = {});
// The same child, started and left running: for children that end some other way than by exit code 0.
std::unique_ptr<QProcess> startChildTest(const QString &testName, const QMap<QString, QString> &args = {});
// The report lines in a child's standard output.
QMap<QString, QString> childReport(const QByteArray &standardOutput);

// In the child: moves to the parent's home. False (and the test should return) when not run as a child.
bool enterParentHome();
// In the child: an argument passed by the parent.
QString childArgument(const QString &key);
// In the child: one report line for the parent.
void report(const QString &key, const QString &value);

} // namespace tarnel::test
