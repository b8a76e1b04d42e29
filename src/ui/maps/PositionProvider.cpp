/*
 * Turns a settings string into a position source and implements the two sources. One wraps the
 * platform's Qt Positioning source; the other reports a stored coordinate. Both report through the
 * base class's positionUpdated and positionFailed signals, and both defer their first report from
 * start() to the event loop.
 */
#include "ui/maps/PositionProvider.h"

#include <QGeoCoordinate>
#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QTimer>

namespace tarnel::maps {

SystemPositionProvider::SystemPositionProvider(QObject *parent) : PositionProvider(parent) {}

void SystemPositionProvider::start()
{
    // The source is made on the first start only; a later start just restarts its updates.
    if (!m_source) {
        // GeoClue grants positions per program, by its desktop file's name.
        m_source = QGeoPositionInfoSource::createDefaultSource(
            {{QStringLiteral("desktopId"), QStringLiteral("tarnel")}}, this);
        if (!m_source) {
            // Queued so that a caller connecting after start() returns still hears the failure; a
            // later start() tries to create the source again.
            QTimer::singleShot(0, this, [this] { emit positionFailed(QStringLiteral("no location service")); });
            return;
        }
        m_source->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
        connect(m_source, &QGeoPositionInfoSource::positionUpdated, this, [this](const QGeoPositionInfo &info) {
            const QGeoCoordinate c = info.coordinate();
            // Fixes without a valid coordinate are dropped silently.
            if (c.isValid())
                emit positionUpdated({c.latitude(), c.longitude()});
        });
        connect(m_source, &QGeoPositionInfoSource::errorOccurred, this, [this](QGeoPositionInfoSource::Error error) {
            emit positionFailed(QStringLiteral("location service error %1").arg(int(error)));
        });
    }
    m_source->startUpdates();
}

void FixedPositionProvider::start()
{
    // Queued like the system provider's failure, so the position arrives after start() returns.
    QTimer::singleShot(0, this, [this] { emit positionUpdated(m_position); });
}

void FixedPositionProvider::moveTo(const GeoCoordinate &position)
{
    m_position = position;
    emit positionUpdated(position);
}

std::unique_ptr<PositionProvider> makePositionProvider(const QString &setting)
{
    const QString value = setting.trimmed();
    if (value.isEmpty() || value == QLatin1String("system"))
        return std::make_unique<SystemPositionProvider>();
    const QStringList parts = value.split(QLatin1Char(','));
    if (parts.size() == 2) {
        bool latOk = false;
        bool lonOk = false;
        const double latitude = parts[0].trimmed().toDouble(&latOk);
        const double longitude = parts[1].trimmed().toDouble(&lonOk);
        // Anything else, "none" included, ends at the null return: "52.5" has one part, and
        // "52.5,200" fails the longitude range.
        if (latOk && lonOk && std::abs(latitude) <= 90 && std::abs(longitude) <= 180)
            return std::make_unique<FixedPositionProvider>(GeoCoordinate{latitude, longitude});
    }
    return nullptr;
}

} // namespace tarnel::maps
