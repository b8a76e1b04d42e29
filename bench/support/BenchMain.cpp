// Benchmarks run inside a Qt application (offscreen) with a private TARNEL_HOME, like the tests.
#include "foundation/UserDefaults.h"

#include <QApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("TARNEL_HOME", home.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("TARNEL_LOG_LEVEL"))
        qputenv("TARNEL_LOG_LEVEL", "warn");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The settings still pending go to the home before it is removed, not at exit after it.
    tarnel::UserDefaults::flushAll();
    return 0;
}
