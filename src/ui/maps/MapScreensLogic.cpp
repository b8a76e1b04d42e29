/*
 * Holds the window-free logic of two map screens. The geocoder and position source arrive through
 * setSources, and their signals drive the state. Each lookup's id is stored, and an answer is used
 * only if its id still matches, so stale answers are dropped. LocationPicker turns a position fix,
 * a map click or a chosen search result into the selected coordinate, pin and label, and hands the
 * coordinate on in send. MapViewState follows the position and, once started, reverse-geocodes the
 * one pinned location to pin and title it.
 */
#include "ui/maps/MapScreensLogic.h"

#include "foundation/Log.h"
#include "ui/maps/PositionProvider.h"

namespace tarnel::maps {

namespace {
const tarnel::Logger kMapScreensLog("QVKMapScreens");

QString placemarkName(const Placemark &placemark)
{
    // Turns a null name into an empty, non-null one. setLocationName then treats it as a real
    // change from a null label.
    return placemark.name.isNull() ? QString(QLatin1String("")) : placemark.name;
}
} // namespace

LocationPicker::LocationPicker(QObject *parent) : QObject(parent) {}

void LocationPicker::setSources(const Sources &sources)
{
    // Old sources are disconnected before new ones are wired, so their late answers no longer
    // reach this object.
    if (m_geocoder)
        disconnect(m_geocoder, nullptr, this, nullptr);
    if (m_position)
        disconnect(m_position, nullptr, this, nullptr);
    m_geocoder = sources.geocoder;
    m_position = sources.position;
    if (m_geocoder) {
        connect(m_geocoder, &Geocoder::searchFinished, this, [this](quint64 request, const QList<Placemark> &found) {
            // Only the latest search's answer replaces the list. Earlier searches that finish late
            // are ignored.
            if (request != m_searchRequest)
                return;
            m_results = found;
            emit searchResultsChanged();
        });
        connect(m_geocoder, &Geocoder::reverseGeocodeFinished, this,
                [this](quint64 request, const QList<Placemark> &found) {
                    // An empty answer leaves the current label in place.
                    if (request != m_reverseRequest || found.isEmpty())
                        return;
                    setLocationName(placemarkName(found.first()));
                });
    }
    if (m_position) {
        connect(m_position, &PositionProvider::positionUpdated, this, &LocationPicker::positionUpdated);
        connect(m_position, &PositionProvider::positionFailed, this, &LocationPicker::positionFailed);
        // If start() came first, a source set later starts at once.
        if (m_started)
            m_position->start();
    }
}

void LocationPicker::start()
{
    m_started = true;
    if (m_position)
        m_position->start();
}

bool LocationPicker::isSearchAvailable() const { return m_geocoder && m_geocoder->isAvailable(); }

void LocationPicker::positionUpdated(const GeoCoordinate &coordinate)
{
    kMapScreensLog.info("The position source reported a position");
    emit regionRequested(placeRegion(coordinate));
    // The pin has no title or subtitle until the reverse lookup names the place through the label.
    setPin(MapPin{coordinate, QString(), QString()});
    reverseGeocode(coordinate);
    m_selected = coordinate;
    emit regionRequested(placeRegion(coordinate));
}

void LocationPicker::positionFailed(const QString &description)
{
    kMapScreensLog.info("The position source failed: {}", description.toStdString());
}

void LocationPicker::clickedAt(const GeoCoordinate &coordinate)
{
    m_selected = coordinate;
    setPin(MapPin{coordinate, QString(), QString()});
    // A click does not move the map region, unlike a fix or a chosen result.
    reverseGeocode(coordinate);
}

void LocationPicker::reverseGeocode(const GeoCoordinate &coordinate)
{
    if (m_geocoder)
        m_reverseRequest = m_geocoder->reverseGeocode(coordinate);
}

void LocationPicker::search(const QString &text)
{
    if (text.isEmpty() || !m_geocoder)
        return;
    // The visible region goes with the query, so places inside it are preferred.
    m_searchRequest = m_geocoder->search(text, m_visibleRegion);
}

void LocationPicker::chooseResult(int row)
{
    // The range check covers -1 (no row) and a row left over from an earlier list.
    if (row < 0 || row >= m_results.size())
        return;
    const Placemark placemark = m_results.at(row);
    m_selectedPin = placemark;
    // A click's look-up still on its way must not rename the chosen place.
    m_reverseRequest = 0;
    const ChosenPlaceText text = chosenPlaceText(placemark);
    m_selected = placemark.coordinate;
    setPin(MapPin{placemark.coordinate, placemarkName(placemark), text.subtitle});
    // A chosen result names the place at once, with no lookup.
    setLocationName(text.label);
    emit regionRequested(placeRegion(placemark.coordinate));
}

bool LocationPicker::send()
{
    if (!m_selected)
        return false;
    // The delegate is told only while it still exists; locationChosen is emitted either way.
    if (auto *delegate = m_delegate.get())
        delegate->didSelectLocation(m_selected->latitude, m_selected->longitude);
    emit locationChosen(m_selected->latitude, m_selected->longitude);
    emit closeRequested();
    return true;
}

void LocationPicker::cancel() { emit closeRequested(); }

void LocationPicker::setLocationName(const QString &name)
{
    // QString's == treats null and empty as equal, so nullness is compared too. That way a change
    // from null to empty still emits.
    if (m_locationName == name && m_locationName.isNull() == name.isNull())
        return;
    m_locationName = name;
    emit locationNameChanged();
}

void LocationPicker::setPin(const std::optional<MapPin> &pin)
{
    // The signal is emitted even when the pin is unchanged.
    m_pin = pin;
    emit pinChanged();
}

MapViewState::MapViewState(QObject *parent) : QObject(parent) {}

void MapViewState::setSources(const Sources &sources)
{
    if (m_geocoder)
        disconnect(m_geocoder, nullptr, this, nullptr);
    if (m_position)
        disconnect(m_position, nullptr, this, nullptr);
    m_geocoder = sources.geocoder;
    m_position = sources.position;
    if (m_geocoder) {
        connect(m_geocoder, &Geocoder::reverseGeocodeFinished, this,
                [this](quint64 request, const QList<Placemark> &found) {
                    // An answer counts only for the current lookup and while a location is pinned.
                    // Resetting the id makes any later duplicate answer ignored.
                    if (request != m_reverseRequest || found.isEmpty() || !m_pinnedLocation)
                        return;
                    m_reverseRequest = 0;
                    showPin(*m_pinnedLocation);
                    m_title = placemarkName(found.first());
                    emit titleChanged();
                });
    }
    if (m_position) {
        // Position updates only move the region. They never pin anything here.
        connect(m_position, &PositionProvider::positionUpdated, this, [this](const GeoCoordinate &coordinate) {
            kMapScreensLog.info("The position source reported a position");
            emit regionRequested(placeRegion(coordinate));
        });
        connect(m_position, &PositionProvider::positionFailed, this, [](const QString &description) {
            kMapScreensLog.info("The position source failed: {}", description.toStdString());
        });
    }
}

void MapViewState::start()
{
    // Repeated calls are ignored, so the position source is started and the pinned location is
    // looked up only once.
    if (m_started)
        return;
    m_started = true;
    if (m_position)
        m_position->start();
    if (m_pinnedLocation && m_geocoder)
        m_reverseRequest = m_geocoder->reverseGeocode(*m_pinnedLocation);
}

void MapViewState::showPin(const GeoCoordinate &coordinate)
{
    // The pin carries no title. The name goes to the window title instead.
    m_pin = MapPin{coordinate, QString(), QString()};
    emit pinChanged();
    emit regionRequested(placeRegion(coordinate));
}

} // namespace tarnel::maps
