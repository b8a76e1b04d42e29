/*
 * Builds phonebook reply JSON for tests from a record index alone, so any record's fields can be
 * recomputed from its number. The record builder uses the phone and mobile helpers, and the list
 * builder repeats it over a range of indexes. The v2 and hierarchy builders wrap a list and a
 * fixed group tree.
 */
#include "support/PhonebookFixtures.h"

namespace tarnel::test {

QString phonebookPhoneNumber(int i) { return QString::number(1000 + i); }

QString phonebookMobileNumber(int i)
{
    // The index wraps at a million. The exchange is 200 plus n/10000 and the line is n%10000
    // padded to four digits, so i = 12345 gives +1 (555) 201-2345.
    const int n = i % 1000000;
    return QStringLiteral("+1 (555) %1-%2").arg(200 + n / 10000).arg(n % 10000, 4, 10, QLatin1Char('0'));
}

QJsonObject phonebookRecordJson(int i)
{
    const QString id = QString::number(i);
    return QJsonObject{
        {"id", id},
        {"group", 1 + i % 4},
        {"firstname", QStringLiteral("Given") + id},
        {"lastname", QStringLiteral("Family") + id},
        {"firstname_p", ""},
        {"lastname_p", ""},
        {"othername", ""},
        {"company", "Zelvo Test"},
        {"department", i % 2 ? "Sales" : "Support"},
        {"jobTitle", "Agent"},
        {"nametitle", ""},
        {"phone_number", phonebookPhoneNumber(i)},
        {"mobile_number", phonebookMobileNumber(i)},
        {"sms_number", phonebookMobileNumber(i)},
        {"other_number", ""},
        {"fax", ""},
        {"email", QStringLiteral("person%1@example.com").arg(i)},
        {"location", "HQ"},
        {"recordOwner", "0"},
        {"recordType", i % 10 == 0 ? "User" : "System"},
        {"im_user", QStringLiteral("u") + id},
    };
}

QJsonArray phonebookRecordsJson(int count, int firstId)
{
    QJsonArray records;
    for (int i = firstId; i < firstId + count; ++i)
        records.append(phonebookRecordJson(i));
    return records;
}

QJsonObject phonebookV2Json(const QJsonArray &records, const QJsonValue &hierarchy)
{
    QJsonObject reply{{"list", records}};
    // An undefined hierarchy leaves the key out, while null or any other value is stored as given.
    if (!hierarchy.isUndefined())
        reply.insert(QStringLiteral("hierarchy"), hierarchy);
    return reply;
}

QJsonObject phonebookHierarchyJson()
{
    const QJsonObject night{{"name", "Night shift"}, {"id", "4"}, {"included", QJsonArray()}};
    const QJsonObject support{{"name", "Support"}, {"id", 3}, {"included", QJsonArray{night}}};
    const QJsonObject sales{{"name", "Sales"}, {"id", 2}};
    return QJsonObject{{"name", "All"}, {"id", 1}, {"included", QJsonArray{sales, support}}};
}

} // namespace tarnel::test
