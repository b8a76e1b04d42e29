#pragma once

#include "ui/maps/MapProjection.h"

#include <QObject>
#include <QString>

#include <memory>

class QGeoPositionInfoSource;

namespace tarnel::maps {

// The user's current position: updates keep coming after start() until the provider goes. Main thread.
class PositionProvider : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void start() = 0;

signals:
    void positionUpdated(const tarnel::maps::GeoCoordinate &coordinate);
    void positionFailed(const QString &description);
};

// The desktop's location service through Qt Positioning (GeoClue where it runs). Without one it fails once
// at start.
class SystemPositionProvider : public PositionProvider
{
    Q_OBJECT
public:
    explicit SystemPositionProvider(QObject *parent = nullptr);
    void start() override;

private:
    QGeoPositionInfoSource *m_source = nullptr;
};

// One position, given at start and repeated to nobody: a fixed place (the demo, a setting).
class FixedPositionProvider : public PositionProvider
{
    Q_OBJECT
public:
    explicit FixedPositionProvider(const GeoCoordinate &position, QObject *parent = nullptr)
        : PositionProvider(parent), m_position(position)
    {}
    void start() override;
    // Reports a further position (tests play the user moving).
    void moveTo(const GeoCoordinate &position);

private:
    GeoCoordinate m_position;
};

// The position source the settings name: "system" (the default), "none" (null), or "<lat>,<lon>" (fixed).
std::unique_ptr<PositionProvider> makePositionProvider(const QString &setting);

} // namespace tarnel::maps
