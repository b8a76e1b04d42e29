// The picker's address line and chosen-place label, the geocoder's reading of answers, and the tile cache's
// reading of the server's cache headers: tables of cases.
#include "ui/maps/Geocoder.h"
#include "ui/maps/MapPainter.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/Placemark.h"

#include <gtest/gtest.h>

using namespace tarnel::maps;

namespace {

// Builds a placemark with the fixed name "Place" and any of the five address parts. A null pointer
// leaves that part a null QString, while "" gives an empty one, so the table can tell absent parts
// from empty ones.
Placemark addressParts(const char *number, const char *street, const char *locality, const char *county,
                       const char *state)
{
    Placemark p;
    p.name = QStringLiteral("Place");
    p.subThoroughfare = number ? QString::fromUtf8(number) : QString();
    p.thoroughfare = street ? QString::fromUtf8(street) : QString();
    p.locality = locality ? QString::fromUtf8(locality) : QString();
    p.subAdministrativeArea = county ? QString::fromUtf8(county) : QString();
    p.administrativeArea = state ? QString::fromUtf8(state) : QString();
    return p;
}

// The table fixes the joining rule of formattedAddress. Number and street are joined by a space, a
// comma and space set that pair off from the locality and state, and locality and state are joined
// by a space. For example, number "7" with only the state "Utrecht" gives "7, Utrecht", and
// locality with state alone gives "Amsterdam North Holland" with no comma.
TEST(MapTexts, AddressLineJoinsThePartsThatArePresent)
{
    struct Case {
        Placemark placemark;
        const char *expected;
    };
    const Case cases[] = {
        {addressParts("1", "Museumstraat", "Amsterdam", "Amsterdam", "North Holland"),
         "1 Museumstraat, Amsterdam North Holland"},
        // The county is never printed and never changes a separator.
        {addressParts("1", "Museumstraat", "Amsterdam", nullptr, "North Holland"),
         "1 Museumstraat, Amsterdam North Holland"},
        {addressParts("12", "Keizersgracht", nullptr, nullptr, nullptr), "12 Keizersgracht"},
        {addressParts(nullptr, "Dam", "Amsterdam", nullptr, nullptr), "Dam, Amsterdam"},
        {addressParts("7", nullptr, nullptr, nullptr, "Utrecht"), "7, Utrecht"},
        {addressParts(nullptr, nullptr, "Amsterdam", nullptr, "North Holland"), "Amsterdam North Holland"},
        {addressParts(nullptr, nullptr, nullptr, "Amstelland", nullptr), ""},
        {addressParts(nullptr, nullptr, nullptr, nullptr, nullptr), ""},
        {addressParts("", "Dam", "", nullptr, ""), "Dam"}, // empty parts count as absent
    };
    // The expectation carries no case label, so a failing case is known only by the two strings it
    // prints.
    for (const Case &c : cases)
        EXPECT_EQ(formattedAddress(c.placemark), QString::fromUtf8(c.expected));
}

// chosenPlaceText adds ", locality state" to the name only when both locality and state are
// present, and only then sets a subtitle, which is that same pair. A place missing either one gets
// just its name and a null subtitle. A null name still keeps the leading ", " before the pair.
TEST(MapTexts, ChosenPlaceLabelAndPinSubtitle)
{
    struct Case {
        const char *name;
        const char *locality;
        const char *state;
        const char *label;
        const char *subtitle; // null: no subtitle
    };
    const Case cases[] = {
        {"Rijksmuseum", "Amsterdam", "North Holland", "Rijksmuseum, Amsterdam North Holland",
         "Amsterdam North Holland"},
        {"Rijksmuseum", "Amsterdam", nullptr, "Rijksmuseum", nullptr},
        {"Rijksmuseum", nullptr, "North Holland", "Rijksmuseum", nullptr},
        {nullptr, "Amsterdam", "North Holland", ", Amsterdam North Holland", "Amsterdam North Holland"},
        {nullptr, nullptr, nullptr, "", nullptr},
    };
    for (const Case &c : cases) {
        Placemark p;
        p.name = c.name ? QString::fromUtf8(c.name) : QString();
        p.locality = c.locality ? QString::fromUtf8(c.locality) : QString();
        p.administrativeArea = c.state ? QString::fromUtf8(c.state) : QString();
        const ChosenPlaceText text = chosenPlaceText(p);
        EXPECT_EQ(text.label, QString::fromUtf8(c.label));
        // Nullness is compared rather than emptiness, because a null subtitle means "no subtitle".
        // The label is streamed so a failure names its case.
        EXPECT_EQ(text.subtitle.isNull(), c.subtitle == nullptr) << c.label;
        if (c.subtitle) {
            EXPECT_EQ(text.subtitle, QString::fromUtf8(c.subtitle));
        }
    }
}

// A JSON array is read as search results. Each result needs "lat" and "lon" strings that parse as
// numbers. The address keys map as the expectations show: house_number to subThoroughfare, road to
// thoroughfare, city or town to locality, and state to administrativeArea.
TEST(MapTexts, GeocoderAnswersAsPlaces)
{
    const QByteArray search = R"([
        {"lat":"52.3599900","lon":"4.8852400","name":"Rijksmuseum","display_name":"Rijksmuseum, 1, Museumstraat",
         "address":{"house_number":"1","road":"Museumstraat","city":"Amsterdam","state":"North Holland"}},
        {"lat":"52.37","lon":"4.9","name":"","display_name":"12, Waterlooplein, Amsterdam",
         "address":{"house_number":"12","road":"Waterlooplein","town":"Amsterdam"}},
        {"lat":"x","lon":"4.9","name":"no coordinate"}
    ])";
    // The third entry's "x" latitude drops that entry alone, not the whole answer.
    const auto places = NominatimGeocoder::parseAnswer(search);
    ASSERT_TRUE(places.has_value());
    ASSERT_EQ(places->size(), 2); // the one without a readable coordinate is left out
    EXPECT_EQ(places->at(0).name, "Rijksmuseum");
    EXPECT_EQ(places->at(0).subThoroughfare, "1");
    EXPECT_EQ(places->at(0).thoroughfare, "Museumstraat");
    EXPECT_EQ(places->at(0).locality, "Amsterdam");
    EXPECT_EQ(places->at(0).administrativeArea, "North Holland");
    // No county key was sent, so that part stays null rather than empty.
    EXPECT_TRUE(places->at(0).subAdministrativeArea.isNull());
    // The coordinates come from string-to-double parsing, so the double comparison is used;
    // "52.3599900" and 52.35999 meet within its tolerance.
    EXPECT_DOUBLE_EQ(places->at(0).coordinate.latitude, 52.35999);
    EXPECT_DOUBLE_EQ(places->at(0).coordinate.longitude, 4.88524);
    // A house without a name of its own is called by its address.
    EXPECT_EQ(places->at(1).name, "12 Waterlooplein");
    EXPECT_EQ(places->at(1).locality, "Amsterdam");

    // An object carrying "error" is an answer with no places: the optional is engaged and the list
    // is empty. Text that is not JSON, or a single object without both coordinates, gives no value
    // at all. This lets a caller tell "nothing found" apart from an unreadable answer.
    const auto none = NominatimGeocoder::parseAnswer(R"({"error":"Unable to geocode"})");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
    EXPECT_FALSE(NominatimGeocoder::parseAnswer("<html>busy</html>").has_value());
    EXPECT_FALSE(NominatimGeocoder::parseAnswer(R"({"lat":"1"})").has_value());
}

// The range limits are inclusive: -90 and 180 are kept, while 90.5 and -180.01 are dropped. The
// strings "nan", "inf" and "-inf" parse as non-finite numbers and drop only their own entry.
TEST(MapTexts, GeocoderLeavesOutPlacesOffTheGlobe)
{
    // Numbers the map cannot centre on: not finite, or beyond the poles and the antimeridian.
    const auto places = NominatimGeocoder::parseAnswer(R"([
        {"lat":"nan","lon":"4.9","name":"a"}, {"lat":"52","lon":"inf","name":"b"}, {"lat":"-inf","lon":"0","name":"c"},
        {"lat":"90.5","lon":"0","name":"d"}, {"lat":"0","lon":"-180.01","name":"e"},
        {"lat":"-90","lon":"180","name":"edge"}
    ])");
    ASSERT_TRUE(places.has_value());
    ASSERT_EQ(places->size(), 1);
    EXPECT_EQ(places->at(0).name, "edge");
    // A reverse answer off the globe is no answer.
    EXPECT_FALSE(NominatimGeocoder::parseAnswer(R"({"lat":"nan","lon":"nan","name":"x"})").has_value());
}

// tileFreshness adds max-age seconds to now. 604800 s is seven days; 3600 is one hour, and the
// other directives beside it change nothing. "max-age=0" and "no-cache" both give an expiry equal
// to now, yet the tile stays storable. Of these cases, only "no-store" makes it not storable, and
// even then the expiry is now.
TEST(MapTexts, TileLifetimeFromCacheHeaders)
{
    // A fixed UTC "now" makes every expected expiry an exact instant. QDateTime equality compares
    // instants.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T12:00:00Z"), Qt::ISODate);
    struct Case {
        const char *cacheControl;
        const char *expires;
        const char *expectedExpiry;
        bool storable;
    };
    const Case cases[] = {
        {"max-age=604800", "", "2026-03-08T12:00:00Z", true},
        {"public, max-age=3600, stale-while-revalidate=60", "", "2026-03-01T13:00:00Z", true},
        {"max-age=0", "", "2026-03-01T12:00:00Z", true},
        {"no-cache", "", "2026-03-01T12:00:00Z", true},
        {"no-store", "", "2026-03-01T12:00:00Z", false},
        // Cache-Control wins over Expires; without it Expires counts; an unreadable date is past.
        {"max-age=60", "Sun, 01 Mar 2026 18:00:00 GMT", "2026-03-01T12:01:00Z", true},
        {"", "Sun, 01 Mar 2026 18:00:00 GMT", "2026-03-01T18:00:00Z", true},
        {"", "0", "2026-03-01T12:00:00Z", true},
        // Neither: a day.
        {"", "", "2026-03-02T12:00:00Z", true},
    };
    for (const Case &c : cases) {
        // The ETag passed in comes back unchanged in every case. A past or unreadable Expires,
        // such as "0", is pinned at now rather than before it.
        const TileFreshness f = tileFreshness(c.cacheControl, c.expires, "\"e1\"", "", now);
        EXPECT_EQ(f.expires, QDateTime::fromString(QString::fromLatin1(c.expectedExpiry), Qt::ISODate))
            << c.cacheControl << " / " << c.expires;
        EXPECT_EQ(f.storable, c.storable) << c.cacheControl;
        EXPECT_EQ(f.etag, "\"e1\"");
    }
}

// The output has five decimals of the absolute value plus a hemisphere letter. So -33.8688 becomes
// "33.86880° S" and -70.5 becomes "70.50000° W". The literal holds a degree sign, hence fromUtf8.
TEST(MapTexts, CoordinatesAsTheOfflineMapWritesThem)
{
    EXPECT_EQ(coordinateText({52.3731, 4.8922}), QString::fromUtf8("52.37310° N, 4.89220° E"));
    EXPECT_EQ(coordinateText({-33.8688, -70.5}), QString::fromUtf8("33.86880° S, 70.50000° W"));
}

} // namespace
