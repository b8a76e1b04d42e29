// The server's phonebook reply comes from outside: parsing it must never crash, and what it yields must
// survive the trips the program makes with it (back to JSON for the edit requests, into the cache file).
#include "directory/PhonebookArchive.h"
#include "directory/QVXGetPhonebookRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

using namespace tarnel;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QJsonParseError error{};
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), &error);
    if (error.error != QJsonParseError::NoError)
        return 0;
    const QJsonValue reply = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    QVXGetPhonebookRequest::Parsed parsed;
    if (!QVXGetPhonebookRequest::parseResponse(reply, &parsed))
        return 0;

    for (const QVXPhonebookRecordPtr &record : std::as_const(parsed.records)) {
        const QJsonObject json = record->toJSON();
        check(QVXPhonebookRecord::fromJSON(json)->toJSON() == json);
    }

    // Texts that are not valid Unicode come back repaired from the file; from then on they stay as they are.
    namespace Archive = tarnel::PhonebookArchive;
    const auto stored = Archive::decodeRecords(Archive::encodeRecords(parsed.records));
    check(stored.has_value() && stored->size() == parsed.records.size());
    const auto again = Archive::decodeRecords(Archive::encodeRecords(*stored));
    check(again.has_value() && again->size() == stored->size());
    for (qsizetype i = 0; i < stored->size(); ++i)
        check(Archive::sameStoredFields(*stored->at(i), *again->at(i)));

    const QList<QVXPhonebookGroupPtr> groups = parsed.groups.value_or(QList<QVXPhonebookGroupPtr>());
    const auto storedGroups = Archive::decodeGroups(Archive::encodeGroups(groups));
    check(storedGroups.has_value() && storedGroups->size() == groups.size());
    const auto groupsAgain = Archive::decodeGroups(Archive::encodeGroups(*storedGroups));
    check(groupsAgain.has_value() && groupsAgain->size() == storedGroups->size());
    for (qsizetype i = 0; i < storedGroups->size(); ++i)
        check(QVXPhonebookGroup::sameTree(*storedGroups->at(i), *groupsAgain->at(i)));
    return 0;
}
