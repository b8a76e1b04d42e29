#pragma once

#include "ui/maps/MapProjection.h"

#include <QList>
#include <QString>

namespace tarnel::maps {

// A named place as a geocoder answers it. Absent parts are null strings.
struct Placemark {
    GeoCoordinate coordinate;
    QString name;
    QString subThoroughfare;       // house number
    QString thoroughfare;          // street
    QString locality;              // city, town or village
    QString subAdministrativeArea; // county
    QString administrativeArea;    // state or province
};

// The address line of a result row: "<number> <street>, <locality> <area>", each part only when present, a
// blank or comma only between parts that are there (the county is never shown and never decides a separator).
QString formattedAddress(const Placemark &placemark);

// What choosing a search result shows: the label under the map and the pin's subtitle. Both locality and
// administrative area present: "<name>, <locality> <area>" and "<locality> <area>"; otherwise the name alone
// and no subtitle (null).
struct ChosenPlaceText {
    QString label;
    QString subtitle;
};
ChosenPlaceText chosenPlaceText(const Placemark &placemark);

} // namespace tarnel::maps
