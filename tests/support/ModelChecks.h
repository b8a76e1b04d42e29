#pragma once

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QList>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>

#include <memory>

namespace tarnel::test {

// Watches a model with Qt's item-model tester for as long as it lives and collects what the tester finds
// wrong (its warnings), so a test can assert there was nothing:
//   ModelChecks checks(&model);
//   ... load, search, reload ...
//   EXPECT_EQ(checks.problems(), QStringList());
class ModelChecks
{
public:
    explicit ModelChecks(QAbstractItemModel *model);
    ~ModelChecks();
    ModelChecks(const ModelChecks &) = delete;
    ModelChecks &operator=(const ModelChecks &) = delete;

    QStringList problems() const;

private:
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

// Counts the structural signals of a model, to tell exact changes from resets.
struct ModelSignalCounts {
    explicit ModelSignalCounts(QAbstractItemModel *model)
        : resets(model, &QAbstractItemModel::modelReset), inserted(model, &QAbstractItemModel::rowsInserted),
          removed(model, &QAbstractItemModel::rowsRemoved), changed(model, &QAbstractItemModel::dataChanged),
          moved(model, &QAbstractItemModel::rowsMoved), layouts(model, &QAbstractItemModel::layoutChanged)
    {}
    void clear()
    {
        for (QSignalSpy *s : {&resets, &inserted, &removed, &changed, &moved, &layouts})
            s->clear();
    }
    QSignalSpy resets;
    QSignalSpy inserted;
    QSignalSpy removed;
    QSignalSpy changed;
    QSignalSpy moved;
    QSignalSpy layouts;
};

// Writes down a flat model's signals in order, to compare with the exact changes a test expects:
//   "insert 0-2", "remove 3-3", "move 4 before 0" (Qt's destination row, counted before the move),
//   "change 1-1 roles 0,257" (roles ascending), "reset", "layout".
class ModelSignalLog
{
public:
    explicit ModelSignalLog(QAbstractItemModel *model);
    QStringList take();

private:
    QStringList m_entries;
    QObject m_receiver;
};

} // namespace tarnel::test
