// The greeting requests against the fake platform server: listing, downloading into the account's own file,
// cut-off downloads, uploading and deleting, and types and user names that must never change a path.
#include "account/QVXNetworkTokenRequest.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkError.h"
#include "pbx/MailGreetingFiles.h"
#include "pbx/QVDeleteMailGreetingRequest.h"
#include "pbx/QVDownloadMailGreetingRequest.h"
#include "pbx/QVGetMailBoxGreetingRequest.h"
#include "pbx/QVUploadMailGreetingRequest.h"
#include "support/FakePlatformServer.h"
#include "support/FakeVoicemailSite.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Each test gets a started fake platform server, with the shared network agent pointed at it. It
// also gets a voicemail site holding three greetings: "temp" and "greet" for user 2001, and "temp"
// for user 2002.
class MailGreetingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        site->setGreeting("2001", "temp", "TEMP-2001");
        site->setGreeting("2001", "greet", "NAME-2001");
        site->setGreeting("2002", "temp", "TEMP-2002");
        // The site is installed after its greetings are set. Tests that override routes install it
        // again to get its normal answers back.
        installVoicemailSite(server, site);
    }
    void TearDown() override
    {
        // The shared agent is reset and pending events are drained in TearDown, which runs before
        // the server, site and delegate members are destroyed.
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    testing::AssertionResult run(const std::shared_ptr<QVXNetworkRequest> &request)
    {
        // The wait target is one past the outcomes already recorded, so an earlier request in the
        // same test cannot satisfy it.
        const int before = delegate.successes() + delegate.failures();
        request->setDelegate(&delegate);
        request->start();
        return delegate.waitForSuccess(before + 1);
    }

    FakePlatformServer server;
    std::shared_ptr<FakeVoicemailSite> site = std::make_shared<FakeVoicemailSite>();
    RecordingRequestDelegate delegate;
    // The greeting folder of user 2001 on the test host. The tests below check that it holds only
    // the expected file, or nothing at all.
    const QString folder = MailGreetingFiles::folder("pbx.example.com", "2001");
};

} // namespace

TEST_F(MailGreetingTest, ListsTheGreetingsOfTheMailbox)
{
    auto list = QVXNetworkTokenRequest::create<QVGetMailBoxGreetingRequest>("tok-g", QString("2001"));
    ASSERT_TRUE(run(list));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    // The mailbox user is a path segment, and the token travels only in the header.
    EXPECT_EQ(r.path, "/RESTful/index.php/get/user/mailboxgreeting/2001");
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok-g");
    const QJsonArray data = list->responseJSON().toObject().value("data").toArray();
    ASSERT_EQ(data.size(), 2);
    // The entries come in the order the site was given them in SetUp: "temp", then "greet".
    EXPECT_EQ(data[0].toObject().value("filename").toString(), "temp");
    EXPECT_EQ(data[1].toObject().value("filename").toString(), "greet");
}

TEST_F(MailGreetingTest, DownloadsIntoTheAccountsOwnFile)
{
    const QString mine = MailGreetingFiles::file(folder, "temp");
    // The second download is for user 2002, into that user's own folder, and must not overwrite
    // 2001's file.
    const QString theirs = MailGreetingFiles::file(MailGreetingFiles::folder("pbx.example.com", "2002"), "temp");
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVDownloadMailGreetingRequest>("tok-g", QString("2001"),
                                                                                  QString("temp"), mine)));
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/get/user/mailboxgreeting/2001/temp/download");
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVDownloadMailGreetingRequest>("tok-g", QString("2002"),
                                                                                  QString("temp"), theirs)));
    EXPECT_EQ(fileBytes(mine), "TEMP-2001");
    EXPECT_EQ(fileBytes(theirs), "TEMP-2002");
    // The folder holds the finished file alone, with no partial or temporary file left beside it.
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList({"temp.mp3"}));
}

TEST_F(MailGreetingTest, ACutOffOrMissingDownloadLeavesNothing)
{
    const QString file = MailGreetingFiles::file(folder, "temp");
    // Three failures: a 64 KiB body cut off after 500 bytes, a dropped connection, and a 404.
    // After each one, neither the target file nor anything else may exist in the folder.
    for (const FakeResponse &answer : {FakeResponse::file(QByteArray(64 * 1024, 'g'), "audio/mpeg").cutOffAfter(500),
                                       FakeResponse::dropConnection(), FakeResponse::status(404)}) {
        // Replaces the download route for any user and type, so the next request gets this answer.
        server.rest("GET", "get/user/mailboxgreeting/*/*/download", answer);
        EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVDownloadMailGreetingRequest>("tok-g", QString("2001"),
                                                                                       QString("temp"), file)));
        EXPECT_FALSE(QFileInfo::exists(file));
        EXPECT_TRUE(QDir(folder).isEmpty());
    }
}

TEST_F(MailGreetingTest, UploadsTheNamePromptAsAudioMp4)
{
    // The length is given explicitly so that the embedded NUL bytes stay part of the audio data.
    auto upload = QVXNetworkTokenRequest::create<QVUploadMailGreetingRequest>(
        "tok-g", QString("2001"), QByteArray("RIFF\x24\0\0\0WAVE", 12), QString("greet"), QString("recording.wav"));
    ASSERT_TRUE(run(upload));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/post/user/mailboxgreeting/2001");
    // Five parts: the audio, then four method fields.
    ASSERT_EQ(r.parts.size(), 5);
    EXPECT_EQ(r.parts[0].name, "greet");
    EXPECT_EQ(r.parts[0].fileName, "recording.wav");
    // The audio part is sent as audio/mp4 whatever the file name's extension says.
    EXPECT_EQ(r.parts[0].contentType, "audio/mp4");
    EXPECT_EQ(r.parts[0].data, QByteArray("RIFF\x24\0\0\0WAVE", 12));
    QStringList names;
    for (int i = 1; i < r.parts.size(); ++i) {
        names.append(r.parts[i].name);
        // Each method field carries the value "upload", in the fixed order checked below.
        EXPECT_EQ(r.parts[i].data, "upload");
    }
    EXPECT_EQ(names,
              QStringList({"greet_add_method_busy", "greet_add_method_greet", "greet_add_method_unavail",
                           "greet_add_method_temp"}));
    EXPECT_EQ(site->greeting("2001", "greet"), QByteArray("RIFF\x24\0\0\0WAVE", 12));
}

TEST_F(MailGreetingTest, DeletingAGreetingRemovesItsFile)
{
    const QString file = MailGreetingFiles::file(folder, "temp");
    // The greeting is downloaded first, so there is a file for the delete to remove.
    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVDownloadMailGreetingRequest>("tok-g", QString("2001"),
                                                                                  QString("temp"), file)));
    ASSERT_TRUE(QFileInfo::exists(file));

    // Refused by the platform, by status or by its answer: the request fails and the file stays.
    for (const FakeResponse &refusal :
         {FakeResponse::status(500), FakeResponse::jsonText(R"({"success": false})"),
          FakeResponse::jsonText(R"({"success": 0})"), FakeResponse::jsonText(R"({"success": "true"})")}) {
        server.rest("POST", "delete/user/mailboxgreeting/*/*", refusal);
        EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVDeleteMailGreetingRequest>("tok-g", QString("temp"),
                                                                                     QString("2001"), folder)));
        EXPECT_TRUE(QFileInfo::exists(file));
    }
    // Puts back the site's normal routes after the refusal overrides.
    installVoicemailSite(server, site);

    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVDeleteMailGreetingRequest>("tok-g", QString("temp"),
                                                                                QString("2001"), folder)));
    EXPECT_EQ(server.lastRequest().method, "POST");
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/delete/user/mailboxgreeting/2001/temp");
    EXPECT_FALSE(site->hasGreeting("2001", "temp"));
    // Deleting 2001's greeting leaves 2002's greeting of the same type in place.
    EXPECT_TRUE(site->hasGreeting("2002", "temp"));
    EXPECT_FALSE(QFileInfo::exists(file));
}

TEST_F(MailGreetingTest, HostileTypesAndUserNamesNeverChangeThePath)
{
    // Every kind of type here (a traversal, an embedded slash, a query character, an empty string)
    // must be rejected as a bad URL by all three requests before anything is sent; the count of
    // zero below checks this.
    for (const QString &type : {QString("../../message/17"), QString("temp/../busy"), QString("temp?x"), QString("")}) {
        SCOPED_TRACE(type.toStdString());
        const QList<std::shared_ptr<QVXNetworkRequest>> requests = {
            QVXNetworkTokenRequest::create<QVDownloadMailGreetingRequest>("tok-g", QString("2001"), type,
                                                                          folder + "/x.mp3"),
            QVXNetworkTokenRequest::create<QVUploadMailGreetingRequest>("tok-g", QString("2001"), QByteArray("x"), type,
                                                                        QString("x.wav")),
            QVXNetworkTokenRequest::create<QVDeleteMailGreetingRequest>("tok-g", type, QString("2001"), folder)};
        for (const auto &request : requests) {
            EXPECT_FALSE(run(request));
            EXPECT_EQ(delegate.last().error.code, QVXNetworkErrorBadURL);
        }
    }
    EXPECT_EQ(server.requestCount(), 0);

    // The platform finds no mailbox of that name and refuses: what counts is that it stayed one segment.
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVDeleteMailGreetingRequest>("tok-g", QString("temp"),
                                                                                 QString("2002/temp/../2001"))));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/delete/user/mailboxgreeting/2002%2Ftemp%2F..%2F2001/temp");
    // Neither user's greeting was touched by the refused delete.
    EXPECT_TRUE(site->hasGreeting("2001", "temp"));
    EXPECT_TRUE(site->hasGreeting("2002", "temp"));
}
