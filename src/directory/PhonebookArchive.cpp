#include "directory/PhonebookArchive.h"

#include <QCborStreamReader>
#include <QCborStreamWriter>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarnel::PhonebookArchive {
namespace {

const char kRecordsFormat[] = "tarnel.phonebook.records";
const char kGroupsFormat[] = "tarnel.phonebook.groups";

using TextGetter = const QString &(QVXPhonebookRecord::*)() const;
using TextSetter = void (QVXPhonebookRecord::*)(const QString &);
struct TextKey {
    const char *key;
    TextGetter get;
    TextSetter set; // null: externalImUsername, restored on its own
};

// smsNumber comes before externalImUsername, so the stored user name wins over the derived one.
const TextKey kTextKeys[] = {
    {"recordId", &QVXPhonebookRecord::recordId, &QVXPhonebookRecord::setRecordId},
    {"firstName", &QVXPhonebookRecord::firstName, &QVXPhonebookRecord::setFirstName},
    {"lastName", &QVXPhonebookRecord::lastName, &QVXPhonebookRecord::setLastName},
    {"firstNamePronunciation", &QVXPhonebookRecord::firstNamePronunciation,
     &QVXPhonebookRecord::setFirstNamePronunciation},
    {"lastNamePronunciation", &QVXPhonebookRecord::lastNamePronunciation,
     &QVXPhonebookRecord::setLastNamePronunciation},
    {"otherName", &QVXPhonebookRecord::otherName, &QVXPhonebookRecord::setOtherName},
    {"company", &QVXPhonebookRecord::company, &QVXPhonebookRecord::setCompany},
    {"department", &QVXPhonebookRecord::department, &QVXPhonebookRecord::setDepartment},
    {"jobTitle", &QVXPhonebookRecord::jobTitle, &QVXPhonebookRecord::setJobTitle},
    {"nameTitle", &QVXPhonebookRecord::nameTitle, &QVXPhonebookRecord::setNameTitle},
    {"phoneNum", &QVXPhonebookRecord::phoneNum, &QVXPhonebookRecord::setPhoneNum},
    {"mobileNumber", &QVXPhonebookRecord::mobileNumber, &QVXPhonebookRecord::setMobileNumber},
    {"smsNumber", &QVXPhonebookRecord::smsNumber, &QVXPhonebookRecord::setSmsNumber},
    {"otherNumber", &QVXPhonebookRecord::otherNumber, &QVXPhonebookRecord::setOtherNumber},
    {"fax", &QVXPhonebookRecord::fax, &QVXPhonebookRecord::setFax},
    {"email", &QVXPhonebookRecord::email, &QVXPhonebookRecord::setEmail},
    {"loc", &QVXPhonebookRecord::loc, &QVXPhonebookRecord::setLoc},
    {"recordOwner", &QVXPhonebookRecord::recordOwner, &QVXPhonebookRecord::setRecordOwner},
    {"recordType", &QVXPhonebookRecord::recordType, &QVXPhonebookRecord::setRecordType},
    {"imUser", &QVXPhonebookRecord::imUser, &QVXPhonebookRecord::setImUser},
    {"inServerName", &QVXPhonebookRecord::inServerName, &QVXPhonebookRecord::setInServerName},
    {"externalImUsername", &QVXPhonebookRecord::externalImUsername, nullptr},
    {"selectedNumber", &QVXPhonebookRecord::selectedNumber, &QVXPhonebookRecord::setSelectedNumber},
};
constexpr int kTextKeyCount = int(sizeof kTextKeys / sizeof kTextKeys[0]);

// --- writing --------------------------------------------------------------------------------------------

void writeKey(QCborStreamWriter &w, const char *key) { w.append(QLatin1StringView(key)); }

void writeRecord(QCborStreamWriter &w, const QVXPhonebookRecord &r)
{
    w.startMap();
    writeKey(w, "isIMRecord");
    w.append(r.isIMOnlyRecord());
    if (r.groupId()) {
        writeKey(w, "groupId");
        w.append(*r.groupId());
    }
    for (const TextKey &k : kTextKeys) {
        const QString &v = (r.*(k.get))();
        if (v.isNull())
            continue;
        writeKey(w, k.key);
        w.append(v);
    }
    w.endMap();
}

void writeGroup(QCborStreamWriter &w, const QVXPhonebookGroup &g, int depth)
{
    w.startMap();
    if (!g.name().isNull()) {
        writeKey(w, "groupName");
        w.append(g.name());
    }
    writeKey(w, "groupId");
    w.append(g.groupId());
    if (g.subgroups() && depth < kMaxGroupDepth) {
        writeKey(w, "subgroups");
        w.startArray(quint64(g.subgroups()->size()));
        for (const QVXPhonebookGroupPtr &s : *g.subgroups()) {
            if (s)
                writeGroup(w, *s, depth + 1);
            else
                w.appendNull();
        }
        w.endArray();
    }
    w.endMap();
}

void header(QCborStreamWriter &w, const char *format)
{
    w.startMap();
    writeKey(w, "format");
    writeKey(w, format);
    writeKey(w, "version");
    w.append(kVersion);
}

// --- reading --------------------------------------------------------------------------------------------

// A map key into a small buffer (every key we know is short); false when it is not a text or does not read.
// A longer key is consumed and comes back empty, which matches nothing.
bool readKey(QCborStreamReader &r, char (&buf)[32])
{
    buf[0] = 0;
    if (!r.isString())
        return false;
    qsizetype used = 0;
    bool tooLong = false;
    for (;;) {
        const qsizetype room = qsizetype(sizeof buf) - 1 - used;
        const qsizetype size = r.currentStringChunkSize();
        if (size < 0 || tooLong || size > room) {
            tooLong = tooLong || size > room;
            // Consumes the chunk (or the end of the string) without keeping it.
            const auto skipped = r.readString();
            if (skipped.status == QCborStreamReader::Error)
                return false;
            if (skipped.status == QCborStreamReader::EndOfString)
                break;
            continue;
        }
        const auto chunk = r.readStringChunk(buf + used, room);
        if (chunk.status == QCborStreamReader::Error)
            return false;
        if (chunk.status == QCborStreamReader::EndOfString)
            break;
        used += chunk.data;
    }
    buf[tooLong ? 0 : used] = 0;
    return true;
}

bool readText(QCborStreamReader &r, QString *out)
{
    if (r.isNull()) {
        *out = QString();
        return r.next();
    }
    if (!r.isString())
        return false;
    QString text;
    auto chunk = r.readString();
    while (chunk.status == QCborStreamReader::Ok) {
        if (text.isNull())
            text = std::move(chunk.data);
        else
            text += chunk.data;
        chunk = r.readString();
    }
    if (chunk.status == QCborStreamReader::Error)
        return false;
    *out = text.isNull() ? QStringLiteral("") : text;
    return true;
}

bool readInteger(QCborStreamReader &r, qint64 *out)
{
    if (r.isUnsignedInteger()) {
        const quint64 v = r.toUnsignedInteger();
        if (v > quint64(std::numeric_limits<qint64>::max()))
            return false;
        *out = qint64(v);
        return r.next();
    }
    if (r.isNegativeInteger()) {
        // The reader gives the magnitude: -1 comes back as 1, the most negative value as 2^63.
        const quint64 magnitude = quint64(r.toNegativeInteger());
        if (magnitude == 0 || magnitude > quint64(std::numeric_limits<qint64>::max()) + 1)
            return false;
        *out = magnitude == quint64(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min()
                                                                             : -qint64(magnitude);
        return r.next();
    }
    return false;
}

bool skip(QCborStreamReader &r) { return r.next(); }

QVXPhonebookRecordPtr readRecord(QCborStreamReader &r)
{
    if (!r.isMap() || !r.enterContainer())
        return nullptr;
    QVXPhonebookRecordPtr record = QVXPhonebookRecord::createBlank();
    QString stored[kTextKeyCount];
    bool present[kTextKeyCount] = {};
    char key[32];
    while (r.hasNext()) {
        if (!readKey(r, key))
            return nullptr;
        if (std::strcmp(key, "isIMRecord") == 0) {
            if (!r.isBool())
                return nullptr;
            record->setIsIMOnlyRecord(r.toBool());
            if (!r.next())
                return nullptr;
            continue;
        }
        if (std::strcmp(key, "groupId") == 0) {
            if (r.isNull()) {
                if (!r.next())
                    return nullptr;
                continue;
            }
            qint64 id = 0;
            if (!readInteger(r, &id))
                return nullptr;
            record->setGroupId(id);
            continue;
        }
        int index = -1;
        for (int i = 0; i < kTextKeyCount; ++i) {
            if (std::strcmp(key, kTextKeys[i].key) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            if (!skip(r))
                return nullptr;
            continue;
        }
        if (!readText(r, &stored[index]))
            return nullptr;
        present[index] = true;
    }
    if (r.lastError() != QCborError::NoError || !r.leaveContainer())
        return nullptr;
    QString externalImUsername;
    for (int i = 0; i < kTextKeyCount; ++i) {
        if (!present[i])
            continue;
        if (kTextKeys[i].set)
            ((*record).*(kTextKeys[i].set))(stored[i]);
        else
            externalImUsername = stored[i];
    }
    // Only what was stored: setting smsNumber derived a user name, which the stored one (or none) replaces.
    record->restoreExternalImUsername(externalImUsername);
    return record;
}

QVXPhonebookGroupPtr readGroup(QCborStreamReader &r, int depth);

bool readGroupList(QCborStreamReader &r, int depth, QList<QVXPhonebookGroupPtr> *out)
{
    if (!r.isArray() || !r.enterContainer())
        return false;
    while (r.hasNext()) {
        if (r.isNull()) {
            if (!r.next())
                return false;
            continue;
        }
        QVXPhonebookGroupPtr g = readGroup(r, depth);
        if (!g)
            return false;
        out->append(std::move(g));
    }
    return r.lastError() == QCborError::NoError && r.leaveContainer();
}

QVXPhonebookGroupPtr readGroup(QCborStreamReader &r, int depth)
{
    if (depth > kMaxGroupDepth || !r.isMap() || !r.enterContainer())
        return nullptr;
    auto group = QVXPhonebookGroup::create();
    char key[32];
    while (r.hasNext()) {
        if (!readKey(r, key))
            return nullptr;
        if (std::strcmp(key, "groupName") == 0) {
            QString name;
            if (!readText(r, &name))
                return nullptr;
            group->setName(name);
        } else if (std::strcmp(key, "groupId") == 0) {
            qint64 id = 0;
            if (!readInteger(r, &id))
                return nullptr;
            group->setGroupId(id);
        } else if (std::strcmp(key, "subgroups") == 0) {
            if (r.isNull()) {
                if (!r.next())
                    return nullptr;
                continue;
            }
            QList<QVXPhonebookGroupPtr> subgroups;
            if (!readGroupList(r, depth + 1, &subgroups))
                return nullptr;
            group->setSubgroups(std::move(subgroups));
        } else if (!skip(r)) {
            return nullptr;
        }
    }
    if (r.lastError() != QCborError::NoError || !r.leaveContainer())
        return nullptr;
    return group;
}

// Reads the header map up to the payload key and calls `payload` on its value; the rest of the map must
// read cleanly too. Unknown keys are skipped.
template <typename Payload>
bool readFile(const QByteArray &data, const char *format, const char *payloadKey, Payload &&payload)
{
    QCborStreamReader r(data);
    if (!r.isMap() || !r.enterContainer())
        return false;
    bool formatOk = false;
    bool versionOk = false;
    bool payloadRead = false;
    char key[32];
    while (r.hasNext()) {
        if (!readKey(r, key))
            return false;
        if (std::strcmp(key, "format") == 0) {
            QString f;
            if (!readText(r, &f))
                return false;
            formatOk = f == QLatin1String(format);
        } else if (std::strcmp(key, "version") == 0) {
            qint64 v = 0;
            if (!readInteger(r, &v))
                return false;
            versionOk = v == kVersion;
        } else if (std::strcmp(key, payloadKey) == 0 && !payloadRead) {
            if (!payload(r))
                return false;
            payloadRead = true;
        } else if (!skip(r)) {
            return false;
        }
    }
    if (r.lastError() != QCborError::NoError || !r.leaveContainer())
        return false;
    // Nothing may follow the one top-level item.
    if (r.currentOffset() != data.size())
        return false;
    return formatOk && versionOk && payloadRead;
}

} // namespace

QByteArray encodeRecords(const QList<QVXPhonebookRecordPtr> &records)
{
    QByteArray out;
    out.reserve(records.size() * 320 + 64);
    QCborStreamWriter w(&out);
    header(w, kRecordsFormat);
    writeKey(w, "records");
    qsizetype count = 0;
    for (const auto &r : records)
        count += r != nullptr;
    w.startArray(quint64(count));
    for (const auto &r : records) {
        if (r)
            writeRecord(w, *r);
    }
    w.endArray();
    w.endMap();
    return out;
}

std::optional<QList<QVXPhonebookRecordPtr>> decodeRecords(const QByteArray &data)
{
    QList<QVXPhonebookRecordPtr> records;
    const bool ok = readFile(data, kRecordsFormat, "records", [&records](QCborStreamReader &r) {
        if (!r.isArray())
            return false;
        if (r.isLengthKnown() && r.length() < quint64(std::numeric_limits<int>::max()))
            records.reserve(qsizetype(std::min<quint64>(r.length(), 1u << 20)));
        if (!r.enterContainer())
            return false;
        while (r.hasNext()) {
            QVXPhonebookRecordPtr record = readRecord(r);
            if (!record)
                return false;
            records.append(std::move(record));
        }
        return r.lastError() == QCborError::NoError && r.leaveContainer();
    });
    if (!ok)
        return std::nullopt;
    return records;
}

QByteArray encodeGroups(const QList<QVXPhonebookGroupPtr> &groups)
{
    QByteArray out;
    QCborStreamWriter w(&out);
    header(w, kGroupsFormat);
    writeKey(w, "groups");
    if (groups.isEmpty()) {
        w.appendNull();
    } else {
        w.startArray(quint64(groups.size()));
        for (const auto &g : groups) {
            if (g)
                writeGroup(w, *g, 0);
            else
                w.appendNull();
        }
        w.endArray();
    }
    w.endMap();
    return out;
}

std::optional<QList<QVXPhonebookGroupPtr>> decodeGroups(const QByteArray &data)
{
    QList<QVXPhonebookGroupPtr> groups;
    const bool ok = readFile(data, kGroupsFormat, "groups", [&groups](QCborStreamReader &r) {
        if (r.isNull())
            return r.next();
        return readGroupList(r, 0, &groups);
    });
    if (!ok)
        return std::nullopt;
    return groups;
}

bool sameStoredFields(const QVXPhonebookRecord &a, const QVXPhonebookRecord &b)
{
    if (a.isIMOnlyRecord() != b.isIMOnlyRecord() || a.groupId() != b.groupId())
        return false;
    for (const TextKey &k : kTextKeys) {
        const QString &x = (a.*(k.get))();
        const QString &y = (b.*(k.get))();
        if (x.isNull() != y.isNull() || x != y)
            return false;
    }
    return true;
}

} // namespace tarnel::PhonebookArchive
