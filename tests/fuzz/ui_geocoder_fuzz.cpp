// The geocoder's answers come from a server on the internet: reading one never crashes, and every place it
// yields has a coordinate on the globe (a finite latitude within ±90° and longitude within ±180°), which the
// map can centre on; its texts make an address line and a label.
#include "ui/maps/Geocoder.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tarnel::maps;

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "geocoder fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QList<Placemark>> places = NominatimGeocoder::parseAnswer(body);
    if (!places)
        return 0;
    for (const Placemark &p : *places) {
        const GeoCoordinate c = p.coordinate;
        check(std::isfinite(c.latitude) && std::isfinite(c.longitude), "a place off the globe (not finite)");
        check(std::abs(c.latitude) <= 90 && std::abs(c.longitude) <= 180, "a place off the globe (out of range)");
        (void)formattedAddress(p);
        const ChosenPlaceText text = chosenPlaceText(p);
        check(text.label.startsWith(p.name), "a label without the place's name");
    }
    return 0;
}
