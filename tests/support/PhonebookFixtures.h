#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace tarnel::test {

// Server phonebooks of any size, as the platform's phonebook endpoint sends them, for the fake platform
// server and the benchmarks:
//   server.rest("GET", "get/app/phonebook", FakeResponse::json(phonebookRecordsJson(20000)));
//   server.rest("GET", "v2/get/app/phonebook", FakeResponse::json(phonebookV2Json(phonebookRecordsJson(50),
//                                                                                  phonebookHierarchyJson())));
// Record i (counting from `firstId`) has the identifier "<i>", the names "Given<i>" / "Family<i>", the
// phone number "<1000 + i>", the chat user "u<i>", one mobile number that is also its SMS number, and the
// group 1 + i % 4.
QJsonObject phonebookRecordJson(int i);
QJsonArray phonebookRecordsJson(int count, int firstId = 1);
// The phone number record i has ("<1000 + i>").
QString phonebookPhoneNumber(int i);
// The mobile number record i has ("+1 (555) 2xx-xxxx" style, unique for i below a million).
QString phonebookMobileNumber(int i);
// {"list": records, "hierarchy": hierarchy}
QJsonObject phonebookV2Json(const QJsonArray &records, const QJsonValue &hierarchy);
// Groups 1 "All" with subgroups 2 "Sales" and 3 "Support" (3 holding 4 "Night shift" as text id "4").
QJsonObject phonebookHierarchyJson();

} // namespace tarnel::test
