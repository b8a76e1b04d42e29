/*
 * Reads the phonebook download in two stages. validateResponse only checks the reply's shape and
 * keeps the raw record list and the group tree. The records are made later, either lazily by
 * qvx_resultPhonebookRecords or by recordsFromList on another thread. Groups become a tree through
 * a recursion with a depth bound, and their identifiers are read by a lenient integer reader.
 * updatePhonebook hands the records to the manager through merge, which times the manager's own
 * merge.
 */
#include "directory/QVXGetPhonebookRequest.h"

#include "directory/QVXPhonebookManager.h"
#include "foundation/Log.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace tarnel {

namespace {

const tarnel::Logger kQVXGetPhonebookRequestLog("QVXGetPhonebookRequest");

// The JSON parser already refuses deeper nesting; this only keeps our own recursion bounded.
constexpr int kMaxGroupDepth = 128;

// Reads an identifier given as a number or as a text; anything else, null included, gives 0.
// Examples: 12.9 gives 12, "  -7abc" gives -7, and "abc" gives 0.
qint64 integerValue(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // NaN and the infinities have no integer value, so they read as 0.
        if (!std::isfinite(d))
            return 0;
        // The value is truncated toward zero and then clamped to bounds that fit in qint64, so
        // even 1e300 converts to a defined integer.
        return qint64(std::clamp(std::trunc(d), -9223372036854775808.0, 9223372036854774784.0));
    }
    if (value.isString()) {
        // Leading blanks, a sign and the digits that follow, as a number text is usually read.
        const QString text = value.toString().trimmed();
        qsizetype end = 0;
        if (end < text.size() && (text.at(end) == u'-' || text.at(end) == u'+'))
            ++end;
        while (end < text.size() && text.at(end) >= u'0' && text.at(end) <= u'9')
            ++end;
        bool ok = false;
        // A run of digits too long for qint64 makes toLongLong fail, so an overflowing text reads
        // as 0 and is not clamped.
        const qint64 n = QStringView(text).left(end).toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// Builds one group and its subgroups by recursion. At depth kMaxGroupDepth the "included" list is
// ignored, so that group becomes a leaf.
QVXPhonebookGroupPtr groupAt(const QJsonObject &json, int depth)
{
    auto group = QVXPhonebookGroup::create();
    const QJsonValue name = json.value(QLatin1String("name"));
    if (name.isString())
        group->setName(name.toString());
    group->setGroupId(integerValue(json.value(QLatin1String("id"))));
    const QJsonValue included = json.value(QLatin1String("included"));
    if (included.isArray() && depth < kMaxGroupDepth) {
        QList<QVXPhonebookGroupPtr> subgroups;
        for (const QJsonValue &element : included.toArray()) {
            if (element.isObject())
                subgroups.append(groupAt(element.toObject(), depth + 1));
        }
        // An "included" list with no object elements leaves the subgroups absent rather than
        // empty, and sameTree treats those two cases as different.
        if (!subgroups.isEmpty())
            group->setSubgroups(std::move(subgroups));
    }
    return group;
}

} // namespace

QVXGetPhonebookRequest::QVXGetPhonebookRequest(const QString &token, QVXPhonebookManager *phonebookManager,
                                               bool hasGroupHierarchy)
    : QVXNetworkTokenRequest(token), m_manager(phonebookManager), m_hasGroupHierarchy(hasGroupHierarchy)
{}

QVXGetPhonebookRequest::~QVXGetPhonebookRequest() = default;

QVXPhonebookManager *QVXGetPhonebookRequest::phonebookManager() const { return m_manager.data(); }

QString QVXGetPhonebookRequest::requestURL() const
{
    return m_hasGroupHierarchy ? QStringLiteral("v2/get/app/phonebook/?allfields=1")
                               : QStringLiteral("get/app/phonebook/?allfields=1");
}

QVXPhonebookGroupPtr QVXGetPhonebookRequest::groupFromJson(const QJsonObject &json) { return groupAt(json, 0); }

bool QVXGetPhonebookRequest::parseShape(const QJsonValue &response, QJsonArray *list,
                                        std::optional<QList<QVXPhonebookGroupPtr>> *groups)
{
    // Reset first, so a refused reply, or a reply with no usable hierarchy, always leaves nullopt.
    groups->reset();
    if (response.isArray()) {
        *list = response.toArray();
        return true;
    }
    if (!response.isObject())
        return false;
    const QJsonObject object = response.toObject();
    // A reply that says it failed is no phonebook, whatever else it carries.
    if (object.value(QLatin1String("success")) == QJsonValue(false))
        return false;
    const QJsonValue listValue = object.value(QLatin1String("list"));
    // Without its list the reply says nothing about the phonebook; taking it for an empty one would
    // wipe the user's cache on any error reply.
    if (!listValue.isArray())
        return false;
    *list = listValue.toArray();
    const QJsonValue hierarchy = object.value(QLatin1String("hierarchy"));
    // Elements of a hierarchy list that are not objects are dropped, so a list with no objects
    // gives an empty group list that is still present.
    if (hierarchy.isObject()) {
        *groups = QList<QVXPhonebookGroupPtr>{groupFromJson(hierarchy.toObject())};
    } else if (hierarchy.isArray()) {
        QList<QVXPhonebookGroupPtr> top;
        for (const QJsonValue &element : hierarchy.toArray()) {
            if (element.isObject())
                top.append(groupFromJson(element.toObject()));
        }
        *groups = std::move(top);
    }
    return true;
}

QList<QVXPhonebookRecordPtr> QVXGetPhonebookRequest::recordsFromList(const QJsonArray &list)
{
    QList<QVXPhonebookRecordPtr> records;
    records.reserve(list.size());
    for (const QJsonValue &element : list) {
        if (element.isObject())
            records.append(QVXPhonebookRecord::fromJSON(element.toObject()));
    }
    return records;
}

bool QVXGetPhonebookRequest::parseResponse(const QJsonValue &response, Parsed *out)
{
    QJsonArray list;
    std::optional<QList<QVXPhonebookGroupPtr>> groups;
    // parseResponse is parseShape followed by making the records at once; the request itself puts
    // off that second half.
    if (!parseShape(response, &list, &groups))
        return false;
    out->records = recordsFromList(list);
    out->groups = std::move(groups);
    return true;
}

bool QVXGetPhonebookRequest::validateResponse()
{
    if (!QVXNetworkTokenRequest::validateResponse())
        return false;
    // Only the shape here (the main thread): making 20,000 records waits for whoever needs them.
    QJsonArray list;
    std::optional<QList<QVXPhonebookGroupPtr>> groups;
    if (!parseShape(responseJSON(), &list, &groups)) {
        kQVXGetPhonebookRequestLog.error("phonebook reply without its record list; the cached phonebook stays");
        return false;
    }
    m_list = std::move(list);
    // The records made from an earlier reply are dropped and marked as not made, so a second
    // validation never returns stale records.
    m_records.clear();
    m_recordsMade = false;
    m_groups = std::move(groups);
    return true;
}

const QList<QVXPhonebookRecordPtr> &QVXGetPhonebookRequest::qvx_resultPhonebookRecords() const
{
    // Made once, on the first call, and kept in the mutable fields, so later calls return the same
    // list.
    if (!m_recordsMade) {
        m_records = recordsFromList(m_list);
        m_recordsMade = true;
    }
    return m_records;
}

void QVXGetPhonebookRequest::updatePhonebook(bool save)
{
    kQVXGetPhonebookRequestLog.info("updatePhonebook");
    // The manager is held by a QPointer, so once it is destroyed the merge is skipped.
    if (QVXPhonebookManager *manager = m_manager.data())
        merge(*manager, qvx_resultPhonebookRecords(), save);
}

void QVXGetPhonebookRequest::merge(QVXPhonebookManager &manager, const QList<QVXPhonebookRecordPtr> &records, bool save)
{
    QElapsedTimer timer;
    timer.start();
    // mergeFetchedRecords runs on the main thread; the log shows in seconds how long it held that
    // thread.
    manager.mergeFetchedRecords(records, save);
    kQVXGetPhonebookRequestLog.info("executionTime = {:f}", double(timer.nsecsElapsed()) / 1e9);
}

} // namespace tarnel
