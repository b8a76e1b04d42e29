/*
 * Turns phonebook records and groups into self-describing CBOR and back. Each file is one
 * top-level map opened by header() with "format" and "version", followed by that kind's payload:
 * for records, a "fields" list naming each column and then a "records" array of rows in that
 * column order; for groups, a "groups" tree of nested maps. Decoding works the other way, from the
 * file's own column names to positions in kTextKeys, so unknown columns and keys are skipped while
 * damaged, truncated or trailing data makes the whole decode fail. sameStoredFields compares two
 * records on exactly the fields that an encode and decode keep.
 */
#include "directory/PhonebookArchive.h"

#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QVarLengthArray>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarnel::PhonebookArchive {
namespace {

// Decoding checks this name, so a groups file handed to decodeRecords (or the reverse) is refused,
// never misread.
const char kRecordsFormat[] = "tarnel.phonebook.records";
const char kGroupsFormat[] = "tarnel.phonebook.groups";

using TextGetter = const QString &(QVXPhonebookRecord::*)() const;
using TextSetter = void (QVXPhonebookRecord::*)(const QString &);
// One text field of a record. Its index in kTextKeys is also its column number, from writing the
// fields list through to dispatching row values on read.
struct TextKey {
    const char *key;
    TextGetter get;
    TextSetter set; // null: externalImUsername, restored on its own
};

// In the order they are written in.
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
// kTextKeys always has 23 entries, so every written row has 25 values.
constexpr int kTextKeyCount = int(sizeof kTextKeys / sizeof kTextKeys[0]);

// --- writing --------------------------------------------------------------------------------------------

void writeKey(QCborStreamWriter &w, const char *key) { w.append(QLatin1StringView(key)); }

// The columns of a record row: the flag, the group, then the texts in table order.
constexpr int kColumnFlag = -2;
// Negative, so neither can clash with an index into kTextKeys.
constexpr int kColumnGroup = -1;
// A column named in the file that this code does not know; its values are skipped in every row.
constexpr int kColumnUnknown = -3;

// Writes one row in the same order encodeRecords lists in "fields": the flag, the group id, then
// every text.
void writeRecord(QCborStreamWriter &w, const QVXPhonebookRecord &r)
{
    // The count declared here must equal the values appended below, or the writer produces a
    // malformed array.
    w.startArray(quint64(kTextKeyCount + 2));
    w.append(r.isIMOnlyRecord());
    // No group id is written as null, and readRecord then leaves the group unset.
    if (r.groupId())
        w.append(*r.groupId());
    else
        w.appendNull();
    for (const TextKey &k : kTextKeys) {
        const QString &v = (r.*(k.get))();
        // Null and empty are kept apart: a null text is CBOR null, an empty one is a zero-length
        // string, and readText restores each.
        if (v.isNull())
            w.appendNull();
        else
            w.append(v);
    }
    w.endArray();
}

// Writes a group as a map, nesting its subgroups up to kMaxGroupDepth; any deeper subgroups are
// left out.
void writeGroup(QCborStreamWriter &w, const QVXPhonebookGroup &g, int depth)
{
    w.startMap();
    if (!g.name().isNull()) {
        writeKey(w, "groupName");
        w.append(g.name());
    }
    writeKey(w, "groupId");
    w.append(g.groupId());
    // Past the limit the key is left out entirely, so the written tree never exceeds the depth
    // that readGroup accepts.
    if (g.subgroups() && depth < kMaxGroupDepth) {
        writeKey(w, "subgroups");
        w.startArray(quint64(g.subgroups()->size()));
        for (const QVXPhonebookGroupPtr &s : *g.subgroups()) {
            // A null subgroup pointer keeps its place as CBOR null, and readGroupList later drops
            // it.
            if (s)
                writeGroup(w, *s, depth + 1);
            else
                w.appendNull();
        }
        w.endArray();
    }
    w.endMap();
}

// Opens the top-level map without closing it; each encode function adds its own keys and then
// calls endMap.
void header(QCborStreamWriter &w, const char *format)
{
    w.startMap();
    writeKey(w, "format");
    writeKey(w, format);
    writeKey(w, "version");
    w.append(kVersion);
}

// --- reading --------------------------------------------------------------------------------------------

// The size of the buffer being read. A string may announce any length in its header; one longer than what
// is left of the buffer is damage, and must not be allocated before the reader finds out.
thread_local qint64 t_inputSize = 0;

// With 10 bytes left, a chunk announcing 1000 fails here before anything is resized. A negative
// size, meaning unknown, always passes.
bool fitsInInput(const QCborStreamReader &r, qsizetype size) { return size <= t_inputSize - r.currentOffset(); }

// The UTF-8 bytes of the text string at the reader, whole (all chunks).
template<qsizetype N> bool readUtf8(QCborStreamReader &r, QVarLengthArray<char, N> *bytes)
{
    if (!r.isString())
        return false;
    for (;;) {
        const qsizetype size = r.currentStringChunkSize();
        if (!fitsInInput(r, size))
            return false;
        if (size < 0) {
            // No size known in advance: let the reader decode the chunk.
            const auto chunk = r.readString();
            if (chunk.status == QCborStreamReader::Error)
                return false;
            if (chunk.status == QCborStreamReader::EndOfString)
                return true;
            const QByteArray utf8 = chunk.data.toUtf8();
            bytes->append(utf8.constData(), utf8.size());
            continue;
        }
        // Most strings are one short chunk, read in place.
        const qsizetype at = bytes->size();
        // The buffer grows to the announced size first, so the chunk is decoded straight into it.
        bytes->resize(at + size);
        const auto chunk = r.readStringChunk(bytes->data() + at, size);
        if (chunk.status == QCborStreamReader::Error)
            return false;
        if (chunk.status == QCborStreamReader::EndOfString) {
            // Reaching the end of the string reads no bytes, so the space just added is removed
            // again.
            bytes->resize(at);
            return true;
        }
        // Shrinks to the bytes the reader actually delivered.
        bytes->resize(at + chunk.data);
    }
}

// A map key into a small buffer (every key we know is short); false when it is not a text or does not read.
// A longer key comes back empty, which matches nothing.
bool readKey(QCborStreamReader &r, char (&buf)[32])
{
    QVarLengthArray<char, 64> bytes;
    if (!readUtf8(r, &bytes))
        return false;
    // The key needs room for its terminator, so only keys up to 31 bytes are copied: a 40-byte key
    // becomes "".
    const qsizetype n = bytes.size() < qsizetype(sizeof buf) ? bytes.size() : 0;
    std::memcpy(buf, bytes.constData(), size_t(n));
    buf[n] = 0;
    return true;
}

bool readText(QCborStreamReader &r, QString *out)
{
    if (r.isNull()) {
        *out = QString();
        return r.next();
    }
    // A zero-length string becomes a non-null empty QString, keeping it apart from the null
    // produced for CBOR null.
    QVarLengthArray<char, 256> bytes;
    if (!readUtf8(r, &bytes))
        return false;
    *out = bytes.isEmpty() ? QStringLiteral("") : QString::fromUtf8(bytes.constData(), bytes.size());
    return true;
}

// Only values that fit in qint64 are accepted; anything else, including a non-integer, fails the
// decode.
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
        // A magnitude of 2^63 maps to the minimum directly, because negating it as a qint64 would
        // overflow.
        if (magnitude == 0 || magnitude > quint64(std::numeric_limits<qint64>::max()) + 1)
            return false;
        *out = magnitude == quint64(std::numeric_limits<qint64>::max()) + 1 ? std::numeric_limits<qint64>::min()
                                                                            : -qint64(magnitude);
        return r.next();
    }
    return false;
}

// Moves past the current value whole, containers included.
bool skip(QCborStreamReader &r) { return r.next(); }

// One row, its values in the columns the file's "fields" named.
QVXPhonebookRecordPtr readRecord(QCborStreamReader &r, const QVarLengthArray<int, 32> &columns)
{
    if (!r.isArray() || !r.enterContainer())
        return nullptr;
    // Columns absent from the file keep the blank record's defaults.
    QVXPhonebookRecordPtr record = QVXPhonebookRecord::createBlank();
    QString externalImUsername;
    QString value;
    qsizetype column = 0;
    while (r.hasNext()) {
        // A row holding more values than "fields" named is damage.
        if (column >= columns.size())
            return nullptr;
        const int field = columns[column++];
        if (field >= 0) {
            if (!readText(r, &value))
                return nullptr;
            // Only externalImUsername has no setter; it is kept apart until every other column has
            // been applied.
            if (kTextKeys[field].set)
                ((*record).*(kTextKeys[field].set))(value);
            else
                externalImUsername = value;
        } else if (field == kColumnFlag) {
            if (!r.isBool())
                return nullptr;
            record->setIsIMOnlyRecord(r.toBool());
            if (!r.next())
                return nullptr;
        } else if (field == kColumnGroup) {
            // A null group is skipped, so the record has no group id.
            if (r.isNull()) {
                if (!r.next())
                    return nullptr;
                continue;
            }
            qint64 id = 0;
            if (!readInteger(r, &id))
                return nullptr;
            record->setGroupId(id);
        } else if (!skip(r)) {
            return nullptr;
        }
    }
    // A row holding fewer values than columns also fails here, as do reader errors inside the row.
    if (column != columns.size() || r.lastError() != QCborError::NoError || !r.leaveContainer())
        return nullptr;
    // Only what was stored: setting smsNumber derived a user name, which the stored one (or none) replaces.
    record->restoreExternalImUsername(externalImUsername);
    return record;
}

// The "fields" list: which field each column of the rows holds.
bool readColumns(QCborStreamReader &r, QVarLengthArray<int, 32> *columns)
{
    // Maps each name in "fields" to a kTextKeys index, or to the flag, group or unknown marker.
    if (!r.isArray() || !r.enterContainer())
        return false;
    char key[32];
    while (r.hasNext()) {
        // The check comes before the append, so at most 1025 columns are accepted; a longer list
        // fails the decode.
        if (columns->size() > 1024 || !readKey(r, key))
            return false;
        // A repeated name maps to the same field, and in each row the later column's value
        // overwrites the earlier one.
        int field = kColumnUnknown;
        if (std::strcmp(key, "isIMRecord") == 0) {
            field = kColumnFlag;
        } else if (std::strcmp(key, "groupId") == 0) {
            field = kColumnGroup;
        } else {
            for (int i = 0; i < kTextKeyCount; ++i) {
                if (std::strcmp(key, kTextKeys[i].key) == 0) {
                    field = i;
                    break;
                }
            }
        }
        columns->append(field);
    }
    return r.lastError() == QCborError::NoError && r.leaveContainer();
}

QVXPhonebookGroupPtr readGroup(QCborStreamReader &r, int depth);

// Appends the groups at `depth` to `out`; any group that fails to read fails the whole list.
bool readGroupList(QCborStreamReader &r, int depth, QList<QVXPhonebookGroupPtr> *out)
{
    if (!r.isArray() || !r.enterContainer())
        return false;
    while (r.hasNext()) {
        // Null entries, as writeGroup and encodeGroups write for null pointers, are skipped.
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

// Reads a map, handing each key to `handle`, which reads its value and answers 1 (read), 0 (damaged) or
// -1 (not a key it knows: the value is skipped).
template<typename Handle> bool readMap(QCborStreamReader &r, Handle &&handle)
{
    // Stops at the first failed key or value; duplicate keys are handed to `handle` each time.
    if (!r.isMap() || !r.enterContainer())
        return false;
    char key[32];
    while (r.hasNext()) {
        if (!readKey(r, key))
            return false;
        // A key too long for the buffer arrives here as "" and so is treated as unknown.
        const int handled = handle(static_cast<const char *>(key));
        if (handled == 0 || (handled < 0 && !skip(r)))
            return false;
    }
    return r.lastError() == QCborError::NoError && r.leaveContainer();
}

QVXPhonebookGroupPtr readGroup(QCborStreamReader &r, int depth)
{
    // Refuses trees nested deeper than the writer produces, which also bounds the recursion.
    if (depth > kMaxGroupDepth)
        return nullptr;
    // Keys may come in any order; missing ones keep the new group's defaults, and a repeated key
    // overwrites the earlier value.
    auto group = QVXPhonebookGroup::create();
    const bool ok = readMap(r, [&](const char *key) {
        if (std::strcmp(key, "groupName") == 0) {
            QString name;
            if (!readText(r, &name))
                return 0;
            group->setName(name);
        } else if (std::strcmp(key, "groupId") == 0) {
            qint64 id = 0;
            if (!readInteger(r, &id))
                return 0;
            group->setGroupId(id);
        } else if (std::strcmp(key, "subgroups") == 0) {
            // A null "subgroups" leaves the group's subgroups unset.
            if (r.isNull())
                return r.next() ? 1 : 0;
            QList<QVXPhonebookGroupPtr> subgroups;
            if (!readGroupList(r, depth + 1, &subgroups))
                return 0;
            group->setSubgroups(std::move(subgroups));
        } else {
            return -1;
        }
        return 1;
    });
    return ok ? group : nullptr;
}

// Reads the top-level map: checks "format" and "version" and hands every other key to `handle` (as for
// readMap). Nothing may follow the map.
template<typename Handle> bool readArchiveFile(const QByteArray &data, const char *format, Handle &&handle)
{
    QCborStreamReader r(data);
    // Set per thread and per call, before any string is read, so decodes running on other threads
    // use their own input size.
    t_inputSize = data.size();
    bool formatOk = false;
    bool versionOk = false;
    const bool ok = readMap(r, [&](const char *key) {
        if (std::strcmp(key, "format") == 0) {
            QString f;
            if (!readText(r, &f))
                return 0;
            formatOk = f == QLatin1String(format);
            return 1;
        }
        if (std::strcmp(key, "version") == 0) {
            qint64 v = 0;
            if (!readInteger(r, &v))
                return 0;
            versionOk = v == kVersion;
            return 1;
        }
        return handle(key, r);
    });
    // The map must end exactly at the buffer's end, and both "format" and "version" must have been
    // present and matching.
    return ok && r.currentOffset() == data.size() && formatOk && versionOk;
}

} // namespace

// Writes the column names first, so decodeRecords can read the rows that follow; the writer relies
// on that order.
QByteArray encodeRecords(const QList<QVXPhonebookRecordPtr> &records)
{
    QByteArray out;
    // Only a size hint, about 200 bytes per record; the buffer grows past it as needed.
    out.reserve(records.size() * 200 + 512);
    QCborStreamWriter w(&out);
    header(w, kRecordsFormat);
    writeKey(w, "fields");
    w.startArray(quint64(kTextKeyCount + 2));
    writeKey(w, "isIMRecord");
    writeKey(w, "groupId");
    for (const TextKey &k : kTextKeys)
        writeKey(w, k.key);
    w.endArray();
    writeKey(w, "records");
    qsizetype count = 0;
    // Null records are counted out so the declared array length matches the rows written.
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

// Returns nullopt on any damage or when "records" is missing; an empty array gives an empty list.
std::optional<QList<QVXPhonebookRecordPtr>> decodeRecords(const QByteArray &data)
{
    QList<QVXPhonebookRecordPtr> records;
    QVarLengthArray<int, 32> columns;
    bool haveColumns = false;
    bool haveRecords = false;
    const bool ok = readArchiveFile(data, kRecordsFormat, [&](const char *key, QCborStreamReader &r) {
        // Only the first "fields" is read; any later one, like a second "records", is skipped as
        // unknown.
        if (std::strcmp(key, "fields") == 0 && !haveColumns) {
            haveColumns = true;
            return readColumns(r, &columns) ? 1 : 0;
        }
        if (std::strcmp(key, "records") != 0 || haveRecords)
            return -1;
        // The rows mean nothing without the columns, which we always write first.
        if (!haveColumns || !r.isArray())
            return 0;
        haveRecords = true;
        // The declared length is capped at the file size, so a forged count cannot force a huge
        // reservation.
        if (r.isLengthKnown())
            // Every row takes at least one byte of the file.
            records.reserve(qsizetype(std::min<quint64>(r.length(), quint64(data.size()))));
        if (!r.enterContainer())
            return 0;
        while (r.hasNext()) {
            QVXPhonebookRecordPtr record = readRecord(r, columns);
            if (!record)
                return 0;
            records.append(std::move(record));
        }
        return r.lastError() == QCborError::NoError && r.leaveContainer() ? 1 : 0;
    });
    // One bad row fails the whole decode, so no partial list is ever returned.
    if (!ok || !haveRecords)
        return std::nullopt;
    return records;
}

// An empty list is written as null, and decodeGroups reads null back as an empty list.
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

// A missing "groups" key returns nullopt; null subgroup entries are dropped from the result.
std::optional<QList<QVXPhonebookGroupPtr>> decodeGroups(const QByteArray &data)
{
    QList<QVXPhonebookGroupPtr> groups;
    bool haveGroups = false;
    const bool ok = readArchiveFile(data, kGroupsFormat, [&](const char *key, QCborStreamReader &r) {
        if (std::strcmp(key, "groups") != 0 || haveGroups)
            return -1;
        haveGroups = true;
        // Null counts as present, so it gives an empty list rather than a failure.
        if (r.isNull())
            return r.next() ? 1 : 0;
        return readGroupList(r, 0, &groups) ? 1 : 0;
    });
    if (!ok || !haveGroups)
        return std::nullopt;
    return groups;
}

// Compares the IM-only flag, the group id and every text in kTextKeys, which is what encodeRecords
// stores.
bool sameStoredFields(const QVXPhonebookRecord &a, const QVXPhonebookRecord &b)
{
    if (a.isIMOnlyRecord() != b.isIMOnlyRecord() || a.groupId() != b.groupId())
        return false;
    for (const TextKey &k : kTextKeys) {
        const QString &x = (a.*(k.get))();
        const QString &y = (b.*(k.get))();
        // QString equality treats null and empty as equal, so null-ness is compared separately, as
        // the archive keeps it.
        if (x.isNull() != y.isNull() || x != y)
            return false;
    }
    return true;
}

} // namespace tarnel::PhonebookArchive
