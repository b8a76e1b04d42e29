#pragma once

#include "ui/common/WeakDelegate.h"
#include "ui/maps/Geocoder.h"
#include "ui/maps/MapViewport.h"
#include "ui/maps/Placemark.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace tarnel::maps {

class PositionProvider;

// The one pin a map shows.
struct MapPin {
    GeoCoordinate coordinate;
    QString title;    // null: none
    QString subtitle; // null: none
    friend bool operator==(const MapPin &, const MapPin &) = default;
};

// Receiver of the place the picker sends (the chat room, which makes the location message of it).
class QVKSendLocationViewControllerDelegate : public DelegateTarget
{
public:
    virtual void didSelectLocation(double latitude, double longitude) = 0;
};

// The location picker's state and rules, without a window. The sources are the geocoder (search and reverse
// look-ups) and the position; either may be null. The chosen coordinate comes from the latest of a position
// fix, a click on the map and a chosen search result; the label names it once the geocoder answers (for a fix or
// a click) or at once (a result). Only the answer to the latest request of each kind counts; failures leave pin,
// label and results as they were. Main thread.
class LocationPicker : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        Geocoder *geocoder = nullptr;
        PositionProvider *position = nullptr;
    };
    explicit LocationPicker(QObject *parent = nullptr);

    void setSources(const Sources &sources);
    // Starts following the position (never stopped while the picker lives).
    void start();
    void setDelegate(QVKSendLocationViewControllerDelegate *delegate) { m_delegate = delegate; }

    std::optional<GeoCoordinate> selectedCoordinate() const { return m_selected; }
    std::optional<Placemark> selectedPin() const { return m_selectedPin; }
    std::optional<MapPin> pin() const { return m_pin; }
    QString locationName() const { return m_locationName; }
    const QList<Placemark> &searchResults() const { return m_results; }
    bool isSearchAvailable() const;
    // The map's region, as the view last reported it; searches prefer places in it.
    void setVisibleRegion(const MapRegion &region) { m_visibleRegion = region; }

    // What the user does.
    void clickedAt(const GeoCoordinate &coordinate);
    // Runs the search with the field's text (on Enter); empty text does nothing.
    void search(const QString &text);
    // Double-click or Enter on a result row; -1 (no row) does nothing.
    void chooseResult(int row);
    // Without a chosen coordinate nothing happens (false); else the delegate and locationChosen get it and the
    // sheet asks to close.
    bool send();
    void cancel();

signals:
    void pinChanged();
    void locationNameChanged();
    // The list is replaced (a successful search).
    void searchResultsChanged();
    // The map is to show this region (animated).
    void regionRequested(const tarnel::maps::MapRegion &region);
    void locationChosen(double latitude, double longitude);
    void closeRequested();

private:
    void positionUpdated(const GeoCoordinate &coordinate);
    void positionFailed(const QString &description);
    void reverseGeocode(const GeoCoordinate &coordinate);
    void setLocationName(const QString &name);
    void setPin(const std::optional<MapPin> &pin);

    QPointer<Geocoder> m_geocoder;
    QPointer<PositionProvider> m_position;
    WeakDelegate<QVKSendLocationViewControllerDelegate> m_delegate;
    std::optional<GeoCoordinate> m_selected;
    std::optional<Placemark> m_selectedPin;
    std::optional<MapPin> m_pin;
    QString m_locationName;
    QList<Placemark> m_results;
    MapRegion m_visibleRegion;
    quint64 m_searchRequest = 0;
    quint64 m_reverseRequest = 0;
    bool m_started = false;
};

// A map that follows the user's position and can show one pin; the preview form also reverse-geocodes the
// pinned location once: when a place comes back it is pinned and its name becomes the window title; with no
// place (open water, a failure) there is no pin and no title. Main thread.
class MapViewState : public QObject
{
    Q_OBJECT
public:
    struct Sources {
        Geocoder *geocoder = nullptr;
        PositionProvider *position = nullptr;
    };
    explicit MapViewState(QObject *parent = nullptr);

    void setSources(const Sources &sources);
    // The place the preview shows; set before start().
    void setPinnedLocation(const std::optional<GeoCoordinate> &location) { m_pinnedLocation = location; }
    std::optional<GeoCoordinate> pinnedLocation() const { return m_pinnedLocation; }
    // Starts following the position and, with a pinned location, looks it up.
    void start();

    void showPin(const GeoCoordinate &coordinate);
    std::optional<MapPin> pin() const { return m_pin; }
    // The window title; none until a placemark names the pinned location.
    std::optional<QString> title() const { return m_title; }

signals:
    void pinChanged();
    void titleChanged();
    void regionRequested(const tarnel::maps::MapRegion &region);

private:
    QPointer<Geocoder> m_geocoder;
    QPointer<PositionProvider> m_position;
    std::optional<GeoCoordinate> m_pinnedLocation;
    std::optional<MapPin> m_pin;
    std::optional<QString> m_title;
    quint64 m_reverseRequest = 0;
    bool m_started = false;
};

} // namespace tarnel::maps
