/*
 * Collects the warnings that Qt's item-model tester logs under the "qt.modeltest" category while
 * any ModelChecks object is alive. The first instance to be built clears the shared problem list
 * and installs the message handler, and the last one destroyed puts back the previous handler. All
 * instances share one mutex-guarded list, so problems() also returns findings from other live
 * testers.
 */
#include "helpers/ModelChecks.h"

#include <QMutex>
#include <QMutexLocker>

namespace tarnel::test {
namespace {

QMutex g_modelChecksMutex;
QStringList g_modelCheckProblems;
QtMessageHandler g_previousModelCheckHandler = nullptr;
int g_modelChecksAlive = 0;

void collectModelTesterMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Debug output from the tester and messages of any other category go to the previous handler.
    // Only tester warnings and worse count as problems.
    if (context.category && qstrcmp(context.category, "qt.modeltest") == 0 && type != QtDebugMsg) {
        QMutexLocker lock(&g_modelChecksMutex);
        g_modelCheckProblems.append(message);
        return;
    }
    if (g_previousModelCheckHandler)
        g_previousModelCheckHandler(type, context, message);
}

} // namespace

ModelChecks::ModelChecks(QAbstractItemModel *model)
{
    {
        QMutexLocker lock(&g_modelChecksMutex);
        if (g_modelChecksAlive++ == 0) {
            g_modelCheckProblems.clear();
            g_previousModelCheckHandler = qInstallMessageHandler(collectModelTesterMessages);
        }
    }
    m_tester =
        std::make_unique<QAbstractItemModelTester>(model, QAbstractItemModelTester::FailureReportingMode::Warning);
}

ModelChecks::~ModelChecks()
{
    // The tester is destroyed while the collecting handler is still installed, so anything it logs
    // on teardown is still collected.
    m_tester.reset();
    QMutexLocker lock(&g_modelChecksMutex);
    if (--g_modelChecksAlive == 0)
        qInstallMessageHandler(g_previousModelCheckHandler);
}

QStringList ModelChecks::problems() const
{
    QMutexLocker lock(&g_modelChecksMutex);
    return g_modelCheckProblems;
}

} // namespace tarnel::test
