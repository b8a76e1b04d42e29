#include "account/QVXUUID.h"

#include "foundation/UserDefaults.h"

#include <QMutex>
#include <QUuid>

namespace tarnel {

namespace {

// Serialises "read, else make and store" so concurrent first calls agree on one identifier.
QMutex &uuidMutex()
{
    static QMutex m;
    return m;
}

QString storedIdentifier()
{
    // Anything but a non-empty text under the key counts as no identifier.
    return StandardDefaults().string(QVXUUID::userDefaultsKey());
}

} // namespace

const QString &QVXUUID::userDefaultsKey()
{
    static const QString key = QStringLiteral("com.corvanta.key.uuid");
    return key;
}

QString QVXUUID::UUID()
{
    QMutexLocker lock(&uuidMutex());
    const QString stored = storedIdentifier();
    if (!stored.isEmpty())
        return stored;
    const QString fresh = randomUUID();
    StandardDefaults().setString(userDefaultsKey(), fresh);
    return fresh;
}

void QVXUUID::save(const QString &value)
{
    if (value.isEmpty())
        return;
    QMutexLocker lock(&uuidMutex());
    if (storedIdentifier().isEmpty())
        StandardDefaults().setString(userDefaultsKey(), value);
}

QString QVXUUID::randomUUID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QVariant QVXUUID::valueForUserDefaultsKey(const QString &key) { return StandardDefaults().object(key); }

bool QVXUUID::setValueForUserDefaultsKey(const QVariant &value, const QString &key)
{
    return StandardDefaults().setObject(key, value);
}

} // namespace tarnel
