#include "foundation/UserDefaults.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <memory>

namespace tarnel {
namespace {

const Logger kLog("UserDefaults");

// On disk: {"format": 1, "values": {key: value}}. Strings, bools, integers and arrays are plain JSON; every
// other type is a one-key object naming its type, so plain JSON objects never occur and nothing is ambiguous.
constexpr int kFormat = 1;
const QLatin1String kReal("$real"), kData("$data"), kDict("$dict"), kDate("$date");

QJsonValue toJson(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return QJsonValue(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return QJsonObject{{kReal, v.toDouble()}};
    case QMetaType::QByteArray:
        return QJsonObject{{kData, QString::fromLatin1(v.toByteArray().toBase64())}};
    case QMetaType::QDateTime:
        return QJsonObject{{kDate, v.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), toJson(it.value()));
        return QJsonObject{{kDict, o}};
    }
    case QMetaType::QVariantHash: {
        QJsonObject o;
        const QVariantHash m = v.toHash();
        for (auto it = m.cbegin(); it != m.cend(); ++it)
            o.insert(it.key(), toJson(it.value()));
        return QJsonObject{{kDict, o}};
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant &e : v.toList())
            a.append(toJson(e));
        return a;
    }
    case QMetaType::QString:
        return v.toString();
    default:
        if (v.canConvert<QString>())
            return v.toString();
        return QJsonValue();
    }
}

bool fromJson(const QJsonValue &j, QVariant *out)
{
    switch (j.type()) {
    case QJsonValue::Bool:
        *out = j.toBool();
        return true;
    case QJsonValue::Double: {
        const QVariant raw = j.toVariant();
        if (raw.typeId() != QMetaType::LongLong)
            return false; // plain numbers are always integers in our files
        *out = raw.toLongLong();
        return true;
    }
    case QJsonValue::String:
        *out = j.toString();
        return true;
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &e : j.toArray()) {
            QVariant v;
            if (!fromJson(e, &v))
                return false;
            list.append(v);
        }
        *out = list;
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject o = j.toObject();
        if (o.size() != 1)
            return false;
        const QString tag = o.begin().key();
        const QJsonValue val = o.begin().value();
        if (tag == kReal && val.isDouble()) {
            *out = val.toDouble();
        } else if (tag == kData && val.isString()) {
            auto r = QByteArray::fromBase64Encoding(val.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            if (!r)
                return false;
            *out = *r;
        } else if (tag == kDate && val.isString()) {
            *out = QDateTime::fromString(val.toString(), Qt::ISODateWithMs);
        } else if (tag == kDict && val.isObject()) {
            QVariantMap m;
            const QJsonObject inner = val.toObject();
            for (auto it = inner.begin(); it != inner.end(); ++it) {
                QVariant v;
                if (!fromJson(it.value(), &v))
                    return false;
                m.insert(it.key(), v);
            }
            *out = m;
        } else {
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool isNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

struct Shared {
    QMutex mutex;
    std::unique_ptr<UserDefaults> standard, account, secure;
};

Shared &shared()
{
    static Shared s;
    return s;
}

UserDefaults &get(std::unique_ptr<UserDefaults> &slot, const QString &fileName, bool priv)
{
    QMutexLocker lock(&shared().mutex);
    if (!slot)
        slot = std::make_unique<UserDefaults>(Paths::configDir() + QLatin1Char('/') + fileName, priv);
    return *slot;
}

} // namespace

const QString &UserDefaults::accountSuiteName()
{
    static const QString name = QStringLiteral("group.com.corvanta.inc.corvantaDesktop");
    return name;
}

const QString &UserDefaults::secureSuiteName()
{
    static const QString name = QStringLiteral("kqt.kpn.giwqzjifqfi.irs.jthznickgnv.n44");
    return name;
}

UserDefaults &UserDefaults::standard() { return get(shared().standard, QStringLiteral("standard.json"), false); }
UserDefaults &UserDefaults::accountSuite() { return get(shared().account, accountSuiteName() + ".json", true); }
UserDefaults &UserDefaults::secureSuite() { return get(shared().secure, secureSuiteName() + ".json", true); }

void UserDefaults::resetSharedForTesting()
{
    QMutexLocker lock(&shared().mutex);
    // Deliberately leaked: a test may still hold a reference taken before the reset.
    (void)shared().standard.release();
    (void)shared().account.release();
    (void)shared().secure.release();
}

UserDefaults::UserDefaults(QString filePath, bool privateFile) : m_path(std::move(filePath)), m_private(privateFile)
{
    QMutexLocker lock(&m_mutex);
    loadLocked();
}

void UserDefaults::loadLocked()
{
    QFile f(m_path);
    if (!f.exists())
        return;
    QString error;
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
    } else {
        const QByteArray bytes = f.readAll();
        f.close();
        if (decode(bytes, &m_values, &error))
            return;
    }
    const QString aside = m_path + QStringLiteral(".corrupt");
    QFile::remove(aside);
    const bool moved = QFile::rename(m_path, aside);
    kLog.error("cannot read settings file {}: {}; {} and starting empty", m_path, error,
               moved ? QStringLiteral("kept it as ") + aside : QStringLiteral("could not move it aside"));
    m_values.clear();
}

QByteArray UserDefaults::encode(const QVariantMap &values)
{
    QJsonObject o;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        o.insert(it.key(), toJson(it.value()));
    return QJsonDocument(QJsonObject{{"format", kFormat}, {"values", o}}).toJson(QJsonDocument::Indented);
}

bool UserDefaults::decode(const QByteArray &json, QVariantMap *values, QString *error)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = pe.errorString();
        return false;
    }
    const QJsonObject root = doc.object();
    if (!doc.isObject() || root.value("format").toInt() != kFormat || !root.value("values").isObject()) {
        *error = QStringLiteral("not a settings file of a known format");
        return false;
    }
    QVariantMap out;
    const QJsonObject vals = root.value("values").toObject();
    for (auto it = vals.begin(); it != vals.end(); ++it) {
        QVariant v;
        if (!fromJson(it.value(), &v)) {
            *error = QStringLiteral("bad value under key \"%1\"").arg(it.key());
            return false;
        }
        out.insert(it.key(), v);
    }
    *values = std::move(out);
    return true;
}

bool UserDefaults::writeLocked()
{
    QSaveFile f(m_path);
    if (!f.open(QIODevice::WriteOnly)) {
        kLog.error("cannot write settings file {}: {}", m_path, f.errorString());
        return false;
    }
    if (m_private)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(encode(m_values));
    if (!f.commit()) {
        kLog.error("cannot write settings file {}: {}", m_path, f.errorString());
        return false;
    }
    return true;
}

QVariant UserDefaults::object(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

bool UserDefaults::has(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QString UserDefaults::string(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

bool UserDefaults::boolValue(const QString &key) const
{
    const QVariant v = object(key);
    return isNumber(v) ? v.toDouble() != 0.0 : false;
}

qint64 UserDefaults::integer(const QString &key) const
{
    const QVariant v = object(key);
    if (!isNumber(v))
        return 0;
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float ? qint64(v.toDouble()) : v.toLongLong();
}

double UserDefaults::real(const QString &key) const
{
    const QVariant v = object(key);
    return isNumber(v) ? v.toDouble() : 0.0;
}

QByteArray UserDefaults::data(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : QByteArray();
}

QVariantList UserDefaults::array(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

QStringList UserDefaults::stringArray(const QString &key) const
{
    QStringList out;
    for (const QVariant &v : array(key)) {
        if (v.typeId() != QMetaType::QString)
            return {};
        out.append(v.toString());
    }
    return out;
}

QVariantMap UserDefaults::dictionary(const QString &key) const
{
    const QVariant v = object(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

QVariantMap UserDefaults::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

namespace {

// The form a value is kept in: string lists become lists, hashes maps, every integer a 64-bit integer.
QVariant storedForm(const QVariant &value)
{
    if (value.typeId() == QMetaType::QStringList)
        return QVariant(value.toList());
    if (value.typeId() == QMetaType::QVariantHash) {
        QVariantMap m;
        const QVariantHash h = value.toHash();
        for (auto it = h.cbegin(); it != h.cend(); ++it)
            m.insert(it.key(), it.value());
        return m;
    }
    if (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::UInt ||
        value.typeId() == QMetaType::Long || value.typeId() == QMetaType::ULongLong)
        return value.toLongLong();
    return value;
}

bool isRemoval(const QVariant &value) { return !value.isValid() || value.typeId() == QMetaType::Nullptr; }

} // namespace

bool UserDefaults::setObject(const QString &key, const QVariant &value)
{
    if (isRemoval(value))
        return remove(key);
    const QVariant stored = storedForm(value);
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, stored);
    return writeLocked();
}

bool UserDefaults::setObjects(const QVariantMap &values)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (isRemoval(it.value()))
            m_values.remove(it.key());
        else
            m_values.insert(it.key(), storedForm(it.value()));
    }
    return writeLocked();
}

bool UserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    if (!m_values.remove(key) && QFile::exists(m_path))
        return true;
    return writeLocked();
}

bool UserDefaults::remove(const QStringList &keys)
{
    QMutexLocker lock(&m_mutex);
    for (const QString &k : keys)
        m_values.remove(k);
    return writeLocked();
}

} // namespace tarnel
