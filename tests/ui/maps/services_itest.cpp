// The maps against a tile server and geocoder of the test kit on loopback HTTPS: tiles cached on disk and
// revalidated under the server's headers, the geocoder's pacing, superseding, failures and answer cache, the
// location picker and the map preview on the real geocoder, and map pictures made once then read back.
#include "chatstore/QVMessage.h"
#include "support/FakeMapSite.h"
#include "support/TestKit.h"
#include "ui/maps/Geocoder.h"
#include "ui/maps/MapScreensLogic.h"
#include "ui/maps/MapSettings.h"
#include "ui/maps/MapSnapshotter.h"
#include "ui/maps/MapTileCache.h"
#include "ui/maps/MapWidgets.h"
#include "ui/maps/PositionProvider.h"

#include <QApplication>
#include <QBuffer>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::maps;
using namespace tarnel::test;

namespace {

class MapSiteTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.trustCA();
        installMapSite(server, site);
    }

    std::unique_ptr<MapTileCache> tileCache(const QString &folderName = QStringLiteral("tiles"))
    {
        return std::make_unique<MapTileCache>(
            MapTileCache::Options{mapSiteTileTemplate(server), home() + QLatin1Char('/') + folderName, mapUserAgent()});
    }
    std::unique_ptr<NominatimGeocoder> geocoder(int intervalMs = 0)
    {
        return std::make_unique<NominatimGeocoder>(
            NominatimGeocoder::Options{mapSiteGeocoderServer(server), mapUserAgent(), "en", intervalMs});
    }
    QList<RecordedRequest> tileRequests(const TileId &t) const
    {
        return server.requests(QStringLiteral("/maps/tiles/%1/%2/%3.png").arg(t.zoom).arg(t.x).arg(t.y));
    }
    // Asks for the tile until the cache has it decoded.
    static QImage tileWhenAvailable(MapTileCache &cache, const TileId &t)
    {
        QImage image;
        waitUntil([&] { return !(image = cache.tile(t)).isNull(); }, 30000);
        return image;
    }
    // Asks for the tile once and waits for it to arrive (asking again would revalidate a stale tile).
    static void askOnceAndWait(MapTileCache &cache, const TileId &t)
    {
        QSignalSpy available(&cache, &MapTileCache::tileAvailable);
        cache.tile(t);
        ASSERT_EVENTUALLY(available.isEmpty(), false, 30000);
    }
    static QImage decoded(const QByteArray &png)
    {
        return QImage::fromData(png, "PNG").convertToFormat(QImage::Format_RGB32);
    }

    FakePlatformServer server;
    std::shared_ptr<FakeMapSite> site = std::make_shared<FakeMapSite>();
};

TEST_F(MapSiteTest, TilesAreCachedOnDiskAndRevalidatedWhenStale)
{
    const TileId fresh{3, 4, 2};
    const TileId stale{3, 5, 2};
    site->setCacheControl("max-age=3600");
    {
        auto cache = tileCache();
        EXPECT_TRUE(cache->tile(fresh).isNull()); // loading
        const QImage image = tileWhenAvailable(*cache, fresh);
        EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), decoded(FakeMapSite::tilePng(3, 4, 2, 1)));
        ASSERT_EQ(tileRequests(fresh).size(), 1);
        const RecordedRequest first = tileRequests(fresh).first();
        EXPECT_EQ(first.header("User-Agent"), mapUserAgent());
        EXPECT_TRUE(first.header("User-Agent").startsWith("Tarnel/"));
        EXPECT_FALSE(first.hasHeader("If-None-Match"));

        site->setCacheControl("no-cache");
        askOnceAndWait(*cache, stale);
        ASSERT_EQ(tileRequests(stale).size(), 1);
    }

    // A new cache over the same folder: the fresh tile comes from disk without a request.
    site->setCacheControl("max-age=3600");
    auto cache = tileCache();
    const QImage fromDisk = tileWhenAvailable(*cache, fresh);
    EXPECT_EQ(fromDisk.convertToFormat(QImage::Format_RGB32), decoded(FakeMapSite::tilePng(3, 4, 2, 1)));
    tarnel::test::nothingHappensFor(100, "A fresh tile is not asked for again",
                                    [&] { return tileRequests(fresh).size() == 1; });
    EXPECT_EQ(tileRequests(fresh).size(), 1);

    // The stale one is shown from disk and revalidated with its ETag: 304, no new picture.
    QSignalSpy available(cache.get(), &MapTileCache::tileAvailable);
    askOnceAndWait(*cache, stale);
    ASSERT_EVENTUALLY(tileRequests(stale).size(), 2, 30000);
    EXPECT_EQ(tileRequests(stale).at(1).header("If-None-Match"), FakeMapSite::tileEtag(3, 5, 2, 1));
    tarnel::test::nothingHappensFor(100, "No second picture is announced for the 304", [&] {
        return available.size() == 1
            && cache->tile(stale).convertToFormat(QImage::Format_RGB32) == decoded(FakeMapSite::tilePng(3, 5, 2, 1));
    });
    EXPECT_EQ(available.size(), 1); // the 304 brought nothing new to draw
    // Renewed for an hour: asking again sends nothing.
    EXPECT_EQ(cache->tile(stale).convertToFormat(QImage::Format_RGB32), decoded(FakeMapSite::tilePng(3, 5, 2, 1)));
    tarnel::test::nothingHappensFor(100, "Nothing is asked again for a renewed tile",
                                    [&] { return tileRequests(stale).size() == 2; });
    EXPECT_EQ(tileRequests(stale).size(), 2);

    // The server's picture changes: a stale tile revalidates to the new one.
    site->setCacheControl("no-cache");
    site->setTileVersion(2);
    const TileId other{3, 6, 2};
    askOnceAndWait(*cache, other); // stored as stale (no-cache), version 2
    auto later = tileCache();
    QSignalSpy laterAvailable(later.get(), &MapTileCache::tileAvailable);
    site->setTileVersion(3);
    later->tile(other);
    ASSERT_EVENTUALLY(laterAvailable.size(), 2, 30000); // from disk, then the new picture
    ASSERT_GE(tileRequests(other).size(), 2);
    EXPECT_EQ(tileRequests(other).at(1).header("If-None-Match"), FakeMapSite::tileEtag(3, 6, 2, 2));
    EXPECT_EQ(later->tile(other).convertToFormat(QImage::Format_RGB32), decoded(FakeMapSite::tilePng(3, 6, 2, 3)));
}

// The tile folder has a bound: after 10,000 tile fetches it holds no more than that, the tiles used least
// recently (written or read) gone first, so a tile read from disk now and then stays while those never used again
// go. The bound holds from the first write, also over a folder a previous cache filled.
TEST_F(MapSiteTest, TheTileFolderStaysWithinItsBoundRemovingTheLeastRecentlyUsedTiles)
{
    site->setCacheControl("max-age=3600");
    const QString folder = home() + QStringLiteral("/bounded-tiles");
    const qint64 bound = 512 * 1024;
    auto makeCache = [&] {
        MapTileCache::Options options{mapSiteTileTemplate(server), folder, mapUserAgent()};
        options.maxConcurrentRequests = 8;
        options.memoryTiles = 16;
        options.diskBytes = bound;
        return std::make_unique<MapTileCache>(options);
    };
    auto folderBytes = [&] {
        qint64 total = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    };
    auto pngOf = [&](const TileId &t) {
        return QStringLiteral("%1/%2/%3/%4.png").arg(folder).arg(t.zoom).arg(t.x).arg(t.y);
    };
    const TileId kept{14, 9000, 9000};
    const TileId first{14, 0, 0};
    auto cache = makeCache();
    askOnceAndWait(*cache, kept);
    int settled = 0;
    QObject::connect(cache.get(), &MapTileCache::tileAvailable, [&](const TileId &) { ++settled; });
    QObject::connect(cache.get(), &MapTileCache::tileFailed, [&](const TileId &) { ++settled; });
    const int fetches = 10000;
    int asked = 0;
    int nextLook = 10;
    while (settled < fetches) {
        // A few tiles under way at a time, as a map panning asks for them.
        while (asked < fetches && asked - settled < 16) {
            cache->tile(TileId{14, asked % 100, asked / 100});
            ++asked;
        }
        if (settled >= nextLook) {
            // The kept tile is looked at again every few tiles (far fewer than the bound holds): read from
            // disk, so used.
            nextLook += 10;
            cache->clearMemory();
            ASSERT_FALSE(tileWhenAvailable(*cache, kept).isNull());
            --settled; // its own arrival, from disk, is no fetch
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    EXPECT_EQ(server.requests(QStringLiteral("/maps/tiles/**")).size(), fetches + 1);
    // Once the last tiles are written and the folder trimmed behind them.
    const QString last = pngOf(TileId{14, (fetches - 1) % 100, (fetches - 1) / 100});
    EXPECT_EVENTUALLY(QFile::exists(last), true);
    EXPECT_EVENTUALLY(folderBytes() <= bound, true) << folderBytes() << " bytes";
    EXPECT_EVENTUALLY(QFile::exists(pngOf(first)), false);
    EXPECT_GT(folderBytes(), bound / 2) << "the folder is used, not emptied";
    EXPECT_TRUE(QFile::exists(pngOf(kept)));
    EXPECT_LE(cache->memoryBytes(), cache->memoryLimitBytes());

    // A new cache with a smaller bound over the same folder trims it at its first use.
    cache.reset();
    auto smaller = [&] {
        MapTileCache::Options options{mapSiteTileTemplate(server), folder, mapUserAgent()};
        options.diskBytes = bound / 4;
        return std::make_unique<MapTileCache>(options);
    }();
    askOnceAndWait(*smaller, kept);
    ASSERT_EVENTUALLY(folderBytes() <= bound / 4, true, 30000);
    EXPECT_TRUE(QFile::exists(pngOf(kept)));
}

TEST_F(MapSiteTest, WithoutNetworkTheMapFailsQuietlyAndWritesItsCoordinates)
{
    MapTileCache cache(
        {QStringLiteral("https://127.0.0.1:%1/{z}/{x}/{y}.png").arg(freePort()), home() + "/offline", mapUserAgent()});
    QSignalSpy failed(&cache, &MapTileCache::tileFailed);
    MapWidget map;
    map.setTileCache(&cache);
    map.resize(300, 200);
    map.setRegion(placeRegion({52.3731, 4.8922}), false);
    map.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&map, tarnel::test::kStateWaitMs));
    ASSERT_EVENTUALLY(failed.size() > 0, true, 30000);
    EXPECT_TRUE(cache.isOffline());
    EXPECT_TRUE(map.isShowingCoordinates());
    // Drawn: background and graticule, no tile (and no message box anywhere).
    const QImage shown = map.grab().toImage();
    EXPECT_EQ(shown.size(), QSize(300, 200) * map.devicePixelRatioF());
    EXPECT_TRUE(QApplication::topLevelWidgets().size() >= 1);
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->inherits("QMessageBox"));
}

TEST_F(MapSiteTest, GeocoderNamesItselfCachesAnswersAndPacesItsRequests)
{
    auto client = geocoder(0);
    QSignalSpy found(client.get(), &Geocoder::searchFinished);
    const quint64 first = client->search(QStringLiteral("museum"), placeRegion({52.3731, 4.8922}));
    ASSERT_EVENTUALLY(found.size(), 1, 30000);
    EXPECT_EQ(found.at(0).at(0).toULongLong(), first);
    const auto places = found.at(0).at(1).value<QList<Placemark>>();
    ASSERT_EQ(places.size(), 1);
    EXPECT_EQ(places.at(0).name, "Rijksmuseum");
    const RecordedRequest request = server.lastRequest();
    EXPECT_EQ(request.header("User-Agent"), mapUserAgent());
    EXPECT_EQ(request.parameter("q"), "museum");
    EXPECT_EQ(request.parameter("format"), "jsonv2");
    EXPECT_EQ(request.parameter("viewbox"), "4.884700,52.380600,4.899700,52.365600");

    // The same question again is answered from memory.
    client->search(QStringLiteral("museum"), placeRegion({52.3731, 4.8922}));
    ASSERT_EVENTUALLY(found.size(), 2, 30000);
    EXPECT_EQ(client->requestsSent(), 1);

    // With a one-minute interval the first request goes at once, the rest wait; a newer search replaces the
    // one waiting, which fails as superseded.
    auto paced = geocoder(60000);
    QSignalSpy pacedFailed(paced.get(), &Geocoder::requestFailed);
    QSignalSpy pacedFound(paced.get(), &Geocoder::searchFinished);
    paced->search(QStringLiteral("park"), {});
    drainEvents(); // sent
    const quint64 waiting = paced->search(QStringLiteral("station"), {});
    paced->search(QStringLiteral("dam"), {});
    ASSERT_EVENTUALLY(pacedFound.size() == 1 && pacedFailed.size() == 1, true, 30000);
    EXPECT_EQ(pacedFailed.at(0).at(0).toULongLong(), waiting);
    tarnel::test::nothingHappensFor(200, "Nothing more is sent for the paced search", [&] {
        return paced->requestsSent() == 1 && server.requests(QStringLiteral("/maps/nominatim/search")).size() == 2;
    });
    EXPECT_EQ(paced->requestsSent(), 1);
    EXPECT_EQ(server.requests(QStringLiteral("/maps/nominatim/search")).size(), 2);

    // No server: unavailable, and every request fails.
    NominatimGeocoder none({QUrl(), mapUserAgent(), "en", 0});
    EXPECT_FALSE(none.isAvailable());
    QSignalSpy noneFailed(&none, &Geocoder::requestFailed);
    const quint64 refused = none.search(QStringLiteral("dam"), {});
    ASSERT_EVENTUALLY(noneFailed.size(), 1);
    EXPECT_EQ(noneFailed.at(0).at(0).toULongLong(), refused);
}

class RecordingLocationDelegate : public QVKSendLocationViewControllerDelegate
{
public:
    void didSelectLocation(double latitude, double longitude) override { chosen.append({latitude, longitude}); }
    QList<GeoCoordinate> chosen;
};

TEST_F(MapSiteTest, PickerFollowsPositionClicksAndChosenResults)
{
    auto client = geocoder(0);
    FixedPositionProvider position({52.3731, 4.8922});
    LocationPicker picker;
    RecordingLocationDelegate delegate;
    picker.setDelegate(&delegate);
    QSignalSpy regions(&picker, &LocationPicker::regionRequested);
    picker.setSources({client.get(), &position});
    picker.start();

    // The position fix: pin (no title), chosen coordinate, the map on it, the name once the geocoder answers.
    ASSERT_EVENTUALLY(picker.locationName(), "Dam Square", 30000);
    ASSERT_TRUE(picker.selectedCoordinate().has_value());
    EXPECT_EQ(*picker.selectedCoordinate(), (GeoCoordinate{52.3731, 4.8922}));
    EXPECT_EQ(picker.pin(), (MapPin{{52.3731, 4.8922}, QString(), QString()}));
    ASSERT_FALSE(regions.isEmpty());
    const auto region = regions.last().at(0).value<MapRegion>();
    EXPECT_EQ(region.center, (GeoCoordinate{52.3731, 4.8922}));
    EXPECT_DOUBLE_EQ(region.latitudeSpan, 0.015);
    EXPECT_DOUBLE_EQ(region.longitudeSpan, 0.015);

    // A chosen result: name, comma, locality and state in the label; the pin titled; no look-up.
    QSignalSpy results(&picker, &LocationPicker::searchResultsChanged);
    picker.search(QStringLiteral("museum"));
    ASSERT_EVENTUALLY(results.size(), 1, 30000);
    ASSERT_EQ(picker.searchResults().size(), 1);
    const int reverseBefore = server.requests(QStringLiteral("/maps/nominatim/reverse")).size();
    picker.chooseResult(0);
    EXPECT_EQ(picker.locationName(), "Rijksmuseum, Amsterdam North Holland");
    EXPECT_EQ(picker.pin(), (MapPin{{52.35999, 4.88524}, "Rijksmuseum", "Amsterdam North Holland"}));
    EXPECT_EQ(*picker.selectedCoordinate(), (GeoCoordinate{52.35999, 4.88524}));
    EXPECT_EQ(picker.selectedPin()->name, "Rijksmuseum");
    picker.chooseResult(-1); // no row: nothing
    EXPECT_EQ(picker.locationName(), "Rijksmuseum, Amsterdam North Holland");
    tarnel::test::nothingHappensFor(100, "No place is looked up for no row", [&] {
        return server.requests(QStringLiteral("/maps/nominatim/reverse")).size() == reverseBefore;
    });
    EXPECT_EQ(server.requests(QStringLiteral("/maps/nominatim/reverse")).size(), reverseBefore);

    // A click on open water: the pin moves, the label keeps the previous name, send uses the click.
    QSignalSpy reversed(client.get(), &Geocoder::reverseGeocodeFinished);
    picker.clickedAt({52.1, 4.1});
    EXPECT_EQ(picker.pin(), (MapPin{{52.1, 4.1}, QString(), QString()}));
    ASSERT_EVENTUALLY(reversed.size(), 1, 30000);
    EXPECT_EQ(picker.locationName(), "Rijksmuseum, Amsterdam North Holland");
    QSignalSpy closing(&picker, &LocationPicker::closeRequested);
    EXPECT_TRUE(picker.send());
    ASSERT_EQ(delegate.chosen.size(), 1);
    EXPECT_EQ(delegate.chosen.at(0), (GeoCoordinate{52.1, 4.1}));
    EXPECT_EQ(closing.size(), 1);
}

TEST_F(MapSiteTest, ASecondSearchSupersedesTheFirstAndAFailedSearchKeepsTheList)
{
    auto client = geocoder(0);
    LocationPicker picker;
    picker.setSources({client.get(), nullptr});
    QSignalSpy answered(client.get(), &Geocoder::searchFinished);
    QSignalSpy results(&picker, &LocationPicker::searchResultsChanged);

    // The first search's answer comes late, after the second was asked: only the second counts.
    site->setSlowSearch(QStringLiteral("vondel"), 400);
    picker.search(QStringLiteral("vondel"));
    ASSERT_TRUE(server.waitForRequests(1)); // on its way
    picker.search(QStringLiteral("station"));
    ASSERT_EVENTUALLY(answered.size(), 2, 30000);
    EXPECT_EQ(results.size(), 1);
    ASSERT_EQ(picker.searchResults().size(), 1);
    EXPECT_EQ(picker.searchResults().at(0).name, "Central Station");

    // A failed search leaves the list as it was.
    site->setGeocoderFailing(true);
    QSignalSpy failed(client.get(), &Geocoder::requestFailed);
    picker.search(QStringLiteral("park"));
    ASSERT_EVENTUALLY(failed.size(), 1, 30000);
    EXPECT_EQ(results.size(), 1);
    ASSERT_EQ(picker.searchResults().size(), 1);
    EXPECT_EQ(picker.searchResults().at(0).name, "Central Station");

    // Empty text searches nothing.
    const int searches = server.requests(QStringLiteral("/maps/nominatim/search")).size();
    picker.search(QString());
    tarnel::test::nothingHappensFor(100, "Nothing is searched for empty text", [&] {
        return server.requests(QStringLiteral("/maps/nominatim/search")).size() == searches;
    });
    EXPECT_EQ(server.requests(QStringLiteral("/maps/nominatim/search")).size(), searches);
}

TEST_F(MapSiteTest, PickerSheetThroughItsWidgets)
{
    auto client = geocoder(0);
    auto tiles = tileCache();
    MapServices services{tiles.get(), client.get(), nullptr, [] { return std::unique_ptr<PositionProvider>(); }};
    QVKSendLocationViewController sheet(services);
    RecordingLocationDelegate delegate;
    sheet.setDelegate(&delegate);
    sheet.resize(800, 500);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, tarnel::test::kStateWaitMs));
    EXPECT_TRUE(sheet.searchStatusLabel()->isHidden());

    // Without a position, a click or a choice, Send does nothing and the sheet stays.
    QSignalSpy dismissed(&sheet, &QVKSendLocationViewController::dismissRequested);
    QTest::mouseClick(sheet.sendButton(), Qt::LeftButton);
    EXPECT_EQ(dismissed.size(), 0);
    EXPECT_TRUE(delegate.chosen.isEmpty());

    // Typing does not search; Enter does.
    QTest::keyClicks(sheet.searchField(), QStringLiteral("square"));
    tarnel::test::nothingHappensFor(100, "Typing searches nothing", [&] {
        return server.requests(QStringLiteral("/maps/nominatim/search")).isEmpty();
    });
    EXPECT_TRUE(server.requests(QStringLiteral("/maps/nominatim/search")).isEmpty());
    QTest::keyClick(sheet.searchField(), Qt::Key_Return);
    ASSERT_EVENTUALLY(sheet.resultModel()->rowCount(), 1, 30000);
    EXPECT_EQ(server.requests(QStringLiteral("/maps/nominatim/search")).size(), 1);
    EXPECT_EQ(sheet.resultModel()->index(0).data().toString(), "Dam Square");
    EXPECT_EQ(sheet.resultModel()->index(0).data(LocationSearchResultModel::AddressRole).toString(),
              "Dam, Amsterdam North Holland");

    // Down in the field goes into the results, on the first one, as in the chat's pickers.
    sheet.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet, tarnel::test::kStateWaitMs));
    sheet.searchField()->setFocus();
    QTest::keyClick(sheet.searchField(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), sheet.tableView());
    EXPECT_EQ(sheet.tableView()->currentIndex(), sheet.resultModel()->index(0));

    // Enter on the row chooses it; Send hands it to the delegate and dismisses.
    sheet.tableView()->setFocus();
    sheet.tableView()->setCurrentIndex(sheet.resultModel()->index(0));
    emit sheet.tableView()->activated(sheet.resultModel()->index(0));
    EXPECT_EQ(sheet.locationNameLabel()->text(), "Dam Square, Amsterdam North Holland");
    EXPECT_EQ(sheet.mapView()->pin()->title, "Dam Square");
    QTest::mouseClick(sheet.sendButton(), Qt::LeftButton);
    ASSERT_EQ(delegate.chosen.size(), 1);
    EXPECT_EQ(delegate.chosen.at(0), (GeoCoordinate{52.3731, 4.8922}));
    EXPECT_EQ(dismissed.size(), 1);

    // Without a geocoder server the sheet says search is unavailable.
    NominatimGeocoder none({QUrl(), mapUserAgent(), "en", 0});
    QVKSendLocationViewController unavailable({tiles.get(), &none, nullptr, {}});
    EXPECT_FALSE(unavailable.searchStatusLabel()->isHidden());
    EXPECT_EQ(unavailable.searchStatusLabel()->text(), "Place search is unavailable");
    EXPECT_FALSE(unavailable.searchField()->isEnabled());
}

TEST_F(MapSiteTest, PreviewPinsAndTitlesANamedPlaceOnly)
{
    auto client = geocoder(0);
    struct Case {
        const char *what;
        std::optional<GeoCoordinate> pinned;
        std::optional<QString> title;
    };
    const Case cases[] = {
        {"a named place", GeoCoordinate{52.35999, 4.88524}, QStringLiteral("Rijksmuseum")},
        {"open water", GeoCoordinate{52.1, 3.5}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy answered(client.get(), &Geocoder::reverseGeocodeFinished);
        MapViewState preview;
        preview.setSources({client.get(), nullptr});
        preview.setPinnedLocation(c.pinned);
        preview.start();
        ASSERT_EVENTUALLY(answered.size(), 1, 30000);
        EXPECT_EQ(preview.title(), c.title);
        if (c.title)
            EXPECT_EQ(preview.pin(), (MapPin{*c.pinned, QString(), QString()}));
        else
            EXPECT_FALSE(preview.pin().has_value());
    }

    // A failed look-up: no pin, no title, through the preview screen.
    site->setGeocoderFailing(true);
    QSignalSpy failed(client.get(), &Geocoder::requestFailed);
    QVKMapPreviewViewController screen({nullptr, client.get(), nullptr, {}});
    screen.setPinnedLocation(GeoCoordinate{52.3731, 4.8922});
    screen.show();
    ASSERT_EVENTUALLY(failed.size(), 1, 30000);
    EXPECT_FALSE(screen.mapView()->pin().has_value());
    EXPECT_FALSE(screen.state().title().has_value());
    EXPECT_EQ(screen.windowTitle(), "Map");

    // Without a pinned location the preview is the plain map: it follows the position, pins nothing.
    FixedPositionProvider position({-33.8688, 151.2093});
    MapViewState plain;
    QSignalSpy regions(&plain, &MapViewState::regionRequested);
    plain.setSources({client.get(), &position});
    plain.start();
    ASSERT_EVENTUALLY(regions.size(), 1);
    EXPECT_EQ(regions.at(0).at(0).value<MapRegion>().center, (GeoCoordinate{-33.8688, 151.2093}));
    EXPECT_FALSE(plain.pin().has_value());
    EXPECT_FALSE(plain.title().has_value());
}

TEST_F(MapSiteTest, MapPictureIsMadeOnceThenReadFromTheCache)
{
    const QString folder = home() + QStringLiteral("/pictures");
    const QSize size(240, 160);
    QImage first;
    int tileRequestsAfterFirst = 0;
    {
        auto tiles = tileCache();
        MapSnapshotter snapshotter(tiles.get(), folder);
        QSignalSpy ready(&snapshotter, &MapSnapshotter::snapshotReady);
        EXPECT_EQ(snapshotter.requestForMessage(QStringLiteral("uid-1"), std::nullopt, 4.8922, size, 1.0, {}), 0u);
        EXPECT_EQ(snapshotter.requestForMessage(QString(), 52.3731, 4.8922, size, 1.0, {}), 0u);
        const quint64 id = snapshotter.requestForMessage(QStringLiteral("uid-1"), 52.3731, 4.8922, size, 1.0, {});
        ASSERT_NE(id, 0u);
        ASSERT_EVENTUALLY(ready.size(), 1, 30000);
        EXPECT_EQ(ready.at(0).at(1).toString(), "com.corvanta.map.bubble.cell.uid-1");
        first = ready.at(0).at(2).value<QImage>();
        EXPECT_EQ(first.size(), size);
        EXPECT_EQ(snapshotter.composed(), 1);
        EXPECT_TRUE(QFile::exists(snapshotter.picturePath(QStringLiteral("com.corvanta.map.bubble.cell.uid-1"))));
        // The pin at the centre: its red head above the point.
        const QColor head = first.pixelColor(120, 80 - 25 - 8);
        EXPECT_GT(head.red(), 200);
        EXPECT_LT(head.green(), 100);
        // And a tile of the site beneath (not the plain background): the tile's "road" colour somewhere.
        tileRequestsAfterFirst = server.requests(QStringLiteral("/maps/tiles/**")).size();
        EXPECT_GT(tileRequestsAfterFirst, 0);
    }
    auto tiles = tileCache(QStringLiteral("other-tiles")); // nothing cached there
    MapSnapshotter again(tiles.get(), folder);
    QSignalSpy ready(&again, &MapSnapshotter::snapshotReady);
    again.requestForMessage(QStringLiteral("uid-1"), 52.3731, 4.8922, size, 1.0, {});
    ASSERT_EVENTUALLY(ready.size(), 1, 30000);
    EXPECT_EQ(again.composed(), 0);
    EXPECT_EQ(server.requests(QStringLiteral("/maps/tiles/**")).size(), tileRequestsAfterFirst);
    EXPECT_EQ(ready.at(0).at(2).value<QImage>().convertToFormat(QImage::Format_ARGB32),
              first.convertToFormat(QImage::Format_ARGB32));

    // A cache entry that is no picture is made again and replaced.
    const QString broken = again.picturePath(QStringLiteral("com.corvanta.map.bubble.cell.uid-2"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    again.requestForMessage(QStringLiteral("uid-2"), -33.8688, 151.2093, size, 1.0, {});
    ASSERT_EVENTUALLY(ready.size(), 2, 30000);
    EXPECT_EQ(again.composed(), 1);
    EXPECT_FALSE(QImage(broken, "PNG").isNull());
}

// The pictures' folder has a bound as the tiles' has: after many location messages it holds no more than that,
// the pictures shown least recently (made or read) gone first, so a picture shown now and then stays while those
// never shown again go. A new snapshotter with a smaller bound over the same folder trims it at its first use.
TEST_F(MapSiteTest, TheMapPicturesFolderStaysWithinItsBoundRemovingTheLeastRecentlyShown)
{
    const QSize size(240, 160);
    const GeoCoordinate place{52.3731, 4.8922};
    auto tiles = tileCache();
    // One picture's bytes: every picture below is of the same place at the same size, so of the same bytes.
    qint64 pictureBytes = 0;
    {
        MapSnapshotter measure(tiles.get(), home() + QStringLiteral("/measured-pictures"));
        QSignalSpy ready(&measure, &MapSnapshotter::snapshotReady);
        measure.request(QStringLiteral("measure"), place, size, 1.0, {});
        ASSERT_EVENTUALLY(ready.size(), 1, 30000);
        pictureBytes = QFileInfo(measure.picturePath(QStringLiteral("measure"))).size();
        ASSERT_GT(pictureBytes, 0);
    }
    const QString folder = home() + QStringLiteral("/bounded-pictures");
    const qint64 bound = 5 * pictureBytes + pictureBytes / 2; // five pictures
    auto folderBytes = [&] {
        qint64 total = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    };
    auto keyOf = [](int n) { return QStringLiteral("com.corvanta.map.bubble.cell.uid-%1").arg(n); };
    {
        MapSnapshotter snapshotter(tiles.get(), folder, bound);
        QSignalSpy ready(&snapshotter, &MapSnapshotter::snapshotReady);
        auto show = [&](int n) {
            const qsizetype before = ready.size();
            snapshotter.request(keyOf(n), place, size, 1.0, {});
            ASSERT_EVENTUALLY(ready.size(), before + 1, 30000);
        };
        const int messages = 30;
        for (int n = 0; n < messages; ++n) {
            ASSERT_NO_FATAL_FAILURE(show(n));
            // The first is shown again every other message (read from the folder, so used).
            if (n % 2 == 1) {
                ASSERT_NO_FATAL_FAILURE(show(0));
            }
        }
        EXPECT_EQ(snapshotter.composed(), messages) << "the first picture was read back, not made again";
        EXPECT_LE(folderBytes(), bound);
        EXPECT_GT(folderBytes(), bound / 2) << "the folder is used, not emptied";
        EXPECT_TRUE(QFile::exists(snapshotter.picturePath(keyOf(0))));
        EXPECT_FALSE(QFile::exists(snapshotter.picturePath(keyOf(1))));
        EXPECT_TRUE(QFile::exists(snapshotter.picturePath(keyOf(messages - 1))));

        // A picture gone is made again when its message is shown.
        ASSERT_NO_FATAL_FAILURE(show(1));
        EXPECT_EQ(snapshotter.composed(), messages + 1);
        EXPECT_TRUE(QFile::exists(snapshotter.picturePath(keyOf(1))));
    }

    MapSnapshotter smaller(tiles.get(), folder, 2 * pictureBytes + pictureBytes / 2);
    // The folder's clock marks uses to a few milliseconds, so pictures made within one tick look equally recent to
    // a new snapshotter. The first picture is marked as the one shown last, as a user scrolling back to it would.
    {
        QFile first(smaller.picturePath(keyOf(0)));
        ASSERT_TRUE(first.open(QIODevice::ReadWrite));
        ASSERT_TRUE(first.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    }
    QSignalSpy ready(&smaller, &MapSnapshotter::snapshotReady);
    smaller.request(keyOf(0), place, size, 1.0, {});
    ASSERT_EVENTUALLY(ready.size(), 1, 30000);
    EXPECT_EQ(smaller.composed(), 0);
    EXPECT_LE(folderBytes(), 2 * pictureBytes + pictureBytes / 2);
    EXPECT_TRUE(QFile::exists(smaller.picturePath(keyOf(0))));
}

TEST_F(MapSiteTest, AMapPictureWithoutTilesIsShownButNotKept)
{
    MapTileCache offline(
        {QStringLiteral("https://127.0.0.1:%1/{z}/{x}/{y}.png").arg(freePort()), home() + "/off", mapUserAgent()});
    MapSnapshotter snapshotter(&offline, home() + QStringLiteral("/pictures-offline"));
    QSignalSpy ready(&snapshotter, &MapSnapshotter::snapshotReady);
    snapshotter.requestForMessage(QStringLiteral("uid-9"), 52.3731, 4.8922, {120, 90}, 2.0, {});
    ASSERT_EVENTUALLY(ready.size(), 1, 30000);
    const QImage picture = ready.at(0).at(2).value<QImage>();
    EXPECT_EQ(picture.size(), QSize(240, 180)); // at the pixel ratio
    EXPECT_FALSE(QFile::exists(snapshotter.picturePath(QStringLiteral("com.corvanta.map.bubble.cell.uid-9"))));
}

} // namespace

namespace {

QByteArray pngOfSide(int width, int height, const QColor &colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

TEST(MapTileDecoding, OnlyTilesOfTheExpectedSizeAreKeptAndDoubleOnesAreScaled)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QSize size; // null: refused
    };
    const Case cases[] = {
        {"256 square", pngOfSide(256, 256, Qt::red), QSize(256, 256)},
        {"512 square, scaled", pngOfSide(512, 512, Qt::red), QSize(256, 256)},
        {"4096 square", pngOfSide(4096, 4096, Qt::red), QSize()},
        {"1024 square", pngOfSide(1024, 1024, Qt::red), QSize()},
        {"256 by 255", pngOfSide(256, 255, Qt::red), QSize()},
        {"300 by 200", pngOfSide(300, 200, Qt::red), QSize()},
        {"not a picture", QByteArray("<html>rate limited</html>"), QSize()},
        {"nothing", QByteArray(), QSize()},
        {"cut off", pngOfSide(256, 256, Qt::red).left(60), QSize()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QImage image = decodeTile(c.bytes);
        EXPECT_EQ(image.isNull(), c.size.isEmpty());
        if (!image.isNull()) {
            EXPECT_EQ(image.size(), c.size);
        }
        if (!c.size.isEmpty()) {
            EXPECT_EQ(image.pixelColor(128, 128), QColor(Qt::red));
        }
    }
}

TEST_F(MapSiteTest, OversizedTilesFromTheServerAreRefusedAndTheDecodedTilesStayWithinTheirBytes)
{
    // Zoom 6 answers 4096 × 4096 tiles, zoom 7 double-size ones; the rest are the site's own 256 × 256.
    server.route(QStringLiteral("GET"), QStringLiteral("/maps/tiles/6/**"),
                 FakeResponse::file(pngOfSide(4096, 4096, Qt::blue), "image/png"));
    server.route(QStringLiteral("GET"), QStringLiteral("/maps/tiles/7/**"),
                 FakeResponse::file(pngOfSide(512, 512, Qt::green), "image/png"));
    MapTileCache cache(
        {mapSiteTileTemplate(server), home() + QStringLiteral("/bounded"), mapUserAgent(), 2, /*memoryTiles*/ 4});
    EXPECT_EQ(cache.memoryLimitBytes(), 4 * 256 * 256 * 4);
    QSignalSpy failed(&cache, &MapTileCache::tileFailed);
    QSignalSpy available(&cache, &MapTileCache::tileAvailable);

    const TileId huge{6, 10, 20};
    cache.tile(huge);
    ASSERT_EVENTUALLY(failed.isEmpty(), false, 30000);
    EXPECT_TRUE(cache.tile(huge).isNull());
    EXPECT_TRUE(available.isEmpty());
    EXPECT_FALSE(QFile::exists(home() + QStringLiteral("/bounded/6/10/20.png"))); // nothing kept on disk either

    const QImage doubled = tileWhenAvailable(cache, TileId{7, 3, 3});
    EXPECT_EQ(doubled.size(), QSize(256, 256));
    EXPECT_EQ(doubled.pixelColor(100, 100), QColor(Qt::green));

    // Ten tiles asked for; the memory holds four tiles' bytes at most.
    for (int x = 0; x < 10; ++x)
        EXPECT_EQ(tileWhenAvailable(cache, TileId{4, x, 5}).size(), QSize(256, 256));
    EXPECT_GT(cache.memoryBytes(), 0);
    EXPECT_LE(cache.memoryBytes(), cache.memoryLimitBytes());
}
