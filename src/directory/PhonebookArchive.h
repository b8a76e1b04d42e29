#pragma once

#include "directory/QVXPhonebookGroup.h"
#include "directory/QVXPhonebookRecord.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace tarnel {

// The phonebook's cache files: the record list of one server and extension, and its group hierarchy.
//
// Both are CBOR (RFC 8949), read as a stream straight into records so that a large phonebook loads fast:
//   records file: {"format": "tarnel.phonebook.records", "version": 1,
//                  "fields": ["isIMRecord", "groupId", "recordId", "firstName", ...],
//                  "records": [[false, 3, "17", "Ann", ...], ...]}
//   groups file:  {"format": "tarnel.phonebook.groups", "version": 1,
//                  "groups": null | [{"groupName": "All", "groupId": 1, "subgroups": [...]}, ...]}
// "fields" names the column of each value in the record rows by its archive key (isIMRecord, groupId,
// recordId, firstName, lastName, firstNamePronunciation, lastNamePronunciation, otherName, company,
// department, jobTitle, nameTitle, phoneNum, mobileNumber, smsNumber, otherNumber, fax, email, loc,
// recordOwner, recordType, imUser, inServerName, externalImUsername, selectedNumber); an absent value is
// null. Keys once per file rather than once per record keep a large phonebook small and quick to read.
// Reading restores every field as stored, externalImUsername included (it is not derived again). Columns
// and keys we do not know are skipped, so a later version may add fields; anything else that does not fit
// makes the whole file unreadable, and the caller treats an unreadable file as a missing one.
namespace PhonebookArchive {

inline constexpr int kVersion = 1;
// Deeper group trees than this are taken for damage.
inline constexpr int kMaxGroupDepth = 128;

QByteArray encodeRecords(const QList<QVXPhonebookRecordPtr> &records);
// nullopt: not a records file of this program.
std::optional<QList<QVXPhonebookRecordPtr>> decodeRecords(const QByteArray &data);

// No groups at all is written as null and read back as an empty list.
QByteArray encodeGroups(const QList<QVXPhonebookGroupPtr> &groups);
std::optional<QList<QVXPhonebookGroupPtr>> decodeGroups(const QByteArray &data);

// Every stored field of two records agrees (for tests and tools).
bool sameStoredFields(const QVXPhonebookRecord &a, const QVXPhonebookRecord &b);

} // namespace PhonebookArchive
} // namespace tarnel
