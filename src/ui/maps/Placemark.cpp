/*
 * Builds display strings from a Placemark's parts: a one-line address, and the title with optional
 * subtitle for a chosen place. Empty parts are skipped together with their separators.
 */
#include "ui/maps/Placemark.h"

namespace tarnel::maps {

namespace {
bool placemarkHasPart(const QString &part) { return !part.isEmpty(); }
} // namespace

QString formattedAddress(const Placemark &p)
{
    // When either side is empty, its separator is dropped too: number "12" with an empty street
    // gives "12".
    const auto joined = [](const QString &first, const QString &separator, const QString &second) {
        if (!placemarkHasPart(first))
            return second;
        if (!placemarkHasPart(second))
            return first;
        return first + separator + second;
    };
    const QString street = joined(p.subThoroughfare, QStringLiteral(" "), p.thoroughfare);
    const QString area = joined(p.locality, QStringLiteral(" "), p.administrativeArea);
    const QString text = joined(street, QStringLiteral(", "), area);
    // An all-empty placemark yields an empty, non-null string.
    return text.isNull() ? QString(QLatin1String("")) : text;
}
ChosenPlaceText chosenPlaceText(const Placemark &p)
{
    const QString name = p.name.isNull() ? QString(QLatin1String("")) : p.name;
    // A subtitle is given only when both locality and area are present: "Park" with "Springfield"
    // and "IL" gives "Park, Springfield IL" over "Springfield IL".
    if (placemarkHasPart(p.locality) && placemarkHasPart(p.administrativeArea)) {
        const QString where = p.locality + QLatin1Char(' ') + p.administrativeArea;
        return {name + QStringLiteral(", ") + where, where};
    }
    return {name, QString()};
}

} // namespace tarnel::maps
