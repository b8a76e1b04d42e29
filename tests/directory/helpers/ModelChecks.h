#pragma once

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QList>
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

} // namespace tarnel::test
