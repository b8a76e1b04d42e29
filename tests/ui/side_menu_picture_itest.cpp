// The side menu's own picture against the fake platform site: a download asked before the user changed the
// picture here and answered after it never shows the picture the change replaced; one asked after shows what
// the site holds.
#include "account/QVXUserProfile.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/main/QVKMenuViewController.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kPictureWait = tarnel::test::kStateWaitMs;

} // namespace

TEST(SideMenuPictureTest, ADownloadAskedBeforeThePictureChangedHereNeverShowsTheOldOne)
{
    FakePlatformServer server;
    ASSERT_TRUE(server.start());
    server.useAsSharedAgentSite();
    auto site = std::make_shared<FakeDirectorySite>();
    installDirectorySite(server, site);
    const QByteArray earlier = testPicture(16, 1);
    const QByteArray chosen = testPicture(16, 2);
    site->setAvatar("user", "1001", earlier);
    // The site's picture, made when asked, waits until the test lets it go.
    HeldReplies pictures;
    server.rest("GET", "get/im/user/*/avatar", pictures.holding([site](const RecordedRequest &r) {
        const std::optional<FakeDirectorySite::Avatar> avatar = site->avatar("user", r.captures.value(0));
        return avatar ? FakeResponse::file(avatar->bytes, avatar->contentType) : FakeResponse::status(404);
    }));
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("pbx.example.com");
    profile->setExtension("1001");
    profile->setNetworkToken("tok-picture");
    QTemporaryDir folder;
    QVKAvatarManager avatars(profile, server.restBaseUrl(), std::make_shared<AvatarCache>(folder.filePath("cache")));
    const auto settled = [&avatars] {
        EXPECT_EVENTUALLY(avatars.pendingDownloadCount(), 0, kPictureWait);
        avatars.waitForCacheWork();
        drainEvents();
    };

    QVKMenuViewController menu;
    SessionServices services;
    services.userProfile = profile;
    services.avatarManager = &avatars;
    menu.receiveServices(services);
    menu.show();
    ASSERT_EVENTUALLY(pictures.count(), 1, kPictureWait) << "the picture was not asked";

    // While it is on its way the user picks another picture.
    const QString path = folder.filePath("chosen.png");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(chosen);
    file.close();
    ASSERT_TRUE(menu.uploadAvatar(path));
    ASSERT_EVENTUALLY(menu.avatarView()->image() == QImage::fromData(chosen), true, kPictureWait)
        << "the upload was not answered";
    ASSERT_EQ(site->avatar("user", "1001")->bytes, chosen);
    pictures.release(0);
    settled();
    EXPECT_TRUE(menu.avatarView()->image() == QImage::fromData(chosen)) << "the picture replaced here came back";

    // Shown again, the menu asks again: that answer knows of the change and is shown.
    site->setAvatar("user", "1001", testPicture(16, 3)); // changed elsewhere since
    menu.hide();
    menu.show();
    ASSERT_EVENTUALLY(pictures.count(), 2, kPictureWait) << "the picture was not asked again";
    pictures.release(1);
    settled();
    EXPECT_TRUE(menu.avatarView()->image() == QImage::fromData(testPicture(16, 3)))
        << "a picture asked after the change is the site's word";
    QVXNetworkAgent::resetSharedForTesting();
    drainEvents();
}
