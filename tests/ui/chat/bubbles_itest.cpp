// Location bubbles against the kit's tile site: a map picture that finishes after its row was given another
// message draws nothing there (that row keeps its own message's look), while the picture is still cached for
// the message it was made for and shows once that message is on screen again.
#include "chatstore/QVMessage.h"
#include "support/FakeMapSite.h"
#include "support/TestKit.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/maps/MapSettings.h"
#include "ui/maps/MapSnapshotter.h"
#include "ui/maps/MapTileCache.h"

#include <QFile>
#include <QListView>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::bubbles;
using namespace tarnel::maps;
using namespace tarnel::test;

namespace {

BubbleContent locationBubble(const QString &uid, std::optional<double> latitude, std::optional<double> longitude)
{
    BubbleContent c;
    c.uid = uid;
    c.kind = BubbleKind::location;
    c.incoming = true;
    c.time = QDateTime(QDate(2026, 3, 10), QTime(12, 0));
    c.latitude = latitude;
    c.longitude = longitude;
    return c;
}

TEST(BubbleMapItest, APictureFinishingAfterItsRowShowsAnotherMessageDrawsNothingThereButIsCached)
{
    FakePlatformServer server;
    ASSERT_TRUE(server.start());
    server.trustCA();
    auto site = std::make_shared<FakeMapSite>();
    installMapSite(server, site);
    MapTileCache tiles(
        MapTileCache::Options{mapSiteTileTemplate(server), home() + QStringLiteral("/tiles"), mapUserAgent()});
    MapSnapshotter snapshotter(&tiles, home() + QStringLiteral("/pictures"));

    QStandardItemModel model(1, 1);
    QListView view;
    view.resize(600, 400);
    view.setModel(&model);
    const BubbleViewParts parts = installBubbles(&view, 0);
    parts.media->setSnapshotter(&snapshotter);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Midlight, QColor(1, 2, 3)); // the plain tile's colour, found again below
    view.setPalette(palette);

    const BubbleContent amsterdam = locationBubble("loc-a", 52.3731, 4.8922);
    model.setData(model.index(0, 0), QVariant::fromValue(amsterdam), kBubbleContentRole);
    QSignalSpy snapshots(&snapshotter, &MapSnapshotter::snapshotReady);
    QSignalSpy ready(parts.media, &BubbleMedia::ready);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    view.viewport()->repaint(); // the first paint asks for the picture
    ASSERT_EQ(parts.media->pending(), 1);

    // Before the picture comes, the row is given a message without a place (its map area stays plain).
    const BubbleContent nowhere = locationBubble("loc-b", std::nullopt, std::nullopt);
    model.setData(model.index(0, 0), QVariant::fromValue(nowhere), kBubbleContentRole);
    ASSERT_EVENTUALLY(snapshots.size() == 1 && ready.size() == 1, true, 60000);
    EXPECT_EQ(ready.at(0).at(0).toString(), "loc-a");
    drainEvents();

    const QRect row = view.visualRect(model.index(0, 0));
    const BubbleLayout l = parts.delegate->layoutOf(model.index(0, 0), row);
    ASSERT_FALSE(l.media.isNull());
    QImage shown = view.viewport()->grab().toImage();
    const QPoint probe = (l.media.topLeft() + QPoint(20, 20)) * shown.devicePixelRatio();
    EXPECT_EQ(shown.pixelColor(probe), QColor(1, 2, 3)); // the other message's plain tile, not the map

    // The picture was kept for the message it was made for...
    EXPECT_TRUE(QFile::exists(snapshotter.picturePath(chatstore::QVMessage::locationImageCacheKeyWith("loc-a"))));
    // ...and shows, without being made again, when that message is on the row again.
    model.setData(model.index(0, 0), QVariant::fromValue(amsterdam), kBubbleContentRole);
    shown = view.viewport()->grab().toImage();
    EXPECT_NE(shown.pixelColor(probe), QColor(1, 2, 3));
    EXPECT_EQ(parts.media->pending(), 0);
    EXPECT_EQ(snapshotter.composed(), 1);
}

} // namespace
