/*
 * Supports model tests in two ways. ModelChecks runs Qt's QAbstractItemModelTester in warning
 * mode. A process-wide message handler, installed by the first live instance and restored by the
 * last, files the tester's non-debug messages (category qt.modeltest) into one shared list that
 * problems() returns. ModelSignalLog turns each structural signal of a model into a short text
 * entry, and take() hands the entries over in order.
 */
#include "support/ModelChecks.h"

#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace tarnel::test {
namespace {

// Shared by all live ModelChecks: problems from any tester land in one list. The list is cleared
// only when the count of live instances rises from zero.
QMutex g_modelChecksMutex;
QStringList g_modelCheckProblems;
QtMessageHandler g_previousModelCheckHandler = nullptr;
int g_modelChecksAlive = 0;

// Other messages, and debug ones from the tester, pass on to the handler that was installed
// before, so ordinary logging keeps working.
void collectModelTesterMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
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
    m_tester.reset();
    QMutexLocker lock(&g_modelChecksMutex);
    // Only the last instance to end restores the previous handler. The problem list stays readable
    // until the next first instance clears it.
    if (--g_modelChecksAlive == 0)
        qInstallMessageHandler(g_previousModelCheckHandler);
}

QStringList ModelChecks::problems() const
{
    QMutexLocker lock(&g_modelChecksMutex);
    return g_modelCheckProblems;
}

ModelSignalLog::ModelSignalLog(QAbstractItemModel *model)
{
    auto range = [](const char *what, int first, int last) {
        return QStringLiteral("%1 %2-%3").arg(QLatin1String(what)).arg(first).arg(last);
    };
    // m_receiver is the context object. Destroying it with the log disconnects these lambdas,
    // which capture this.
    QObject::connect(
        model, &QAbstractItemModel::rowsInserted, &m_receiver,
        [this, range](const QModelIndex &, int first, int last) { m_entries.append(range("insert", first, last)); });
    QObject::connect(
        model, &QAbstractItemModel::rowsRemoved, &m_receiver,
        [this, range](const QModelIndex &, int first, int last) { m_entries.append(range("remove", first, last)); });
    QObject::connect(model, &QAbstractItemModel::rowsMoved, &m_receiver,
                     [this](const QModelIndex &, int first, int last, const QModelIndex &, int destination) {
                         m_entries.append(
                             first == last
                                 ? QStringLiteral("move %1 before %2").arg(first).arg(destination)
                                 : QStringLiteral("move %1-%2 before %3").arg(first).arg(last).arg(destination));
                     });
    QObject::connect(model, &QAbstractItemModel::dataChanged, &m_receiver,
                     [this, range](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                         // Roles are sorted so the entry does not depend on the order the model
                         // listed them. For example, roles {257, 0} on row 1 give "change 1-1
                         // roles 0,257", and an empty role list leaves nothing after "roles ".
                         QList<int> sorted = roles;
                         std::sort(sorted.begin(), sorted.end());
                         QStringList names;
                         for (int role : sorted)
                             names.append(QString::number(role));
                         m_entries.append(range("change", from.row(), to.row()) + QStringLiteral(" roles ")
                                          + names.join(QLatin1Char(',')));
                     });
    QObject::connect(model, &QAbstractItemModel::modelReset, &m_receiver,
                     [this] { m_entries.append(QStringLiteral("reset")); });
    QObject::connect(model, &QAbstractItemModel::layoutChanged, &m_receiver,
                     [this] { m_entries.append(QStringLiteral("layout")); });
}

// Returns the entries so far and leaves the log empty, so each take() answers only the signals
// since the previous one.
QStringList ModelSignalLog::take() { return std::exchange(m_entries, {}); }

} // namespace tarnel::test
