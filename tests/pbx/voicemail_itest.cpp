// The mailbox requests against the fake platform server: listing, downloading into each account's own files,
// cut-off downloads, marking read and deleting several messages, and ids that must never change a path.
#include "account/QVXNetworkTokenRequest.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "foundation/net/QVXNetworkError.h"
#include "pbx/QVDeleteVoicemailRequest.h"
#include "pbx/QVDownloadVoicemailRequest.h"
#include "pbx/QVGetUserMailboxRequest.h"
#include "pbx/QVViewVoicemailRequest.h"
#include "support/FakePlatformServer.h"
#include "support/FakeVoicemailSite.h"
#include "support/LogCapture.h"
#include "support/RecordingRequestDelegate.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

class VoicemailTest : public ::testing::Test
{
protected:
    // Every test starts from the same fake platform: mailbox 201 holds messages 17 (unread audio),
    // 18 (unread video) and 19 (read audio), and mailbox 202 holds its own message 17. In each
    // entry the first flag marks video and the second marks read. ASSERT_TRUE stops the test at
    // once if the server cannot start.
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        site->addMessage("201", voicemailEntryJson("17", "0301", "Ann", "12", "2024-06-03 10:00", false, false),
                         "AUDIO-17");
        site->addMessage("201", voicemailEntryJson("18", "0302", "Bob", "40", "2024-06-03 11:00", true, false),
                         "VIDEO-18");
        site->addMessage("201", voicemailEntryJson("19", "0303", "Cy", "5", "2024-06-03 12:00", false, true),
                         "AUDIO-19");
        site->addMessage("202", voicemailEntryJson("17", "0304", "Di", "9", "2024-06-04 09:00", false, false),
                         "AUDIO-OTHER");
        // Ties the token sent by every request in these tests to mailbox 201 on the fake site.
        site->setMailboxOfToken("tok-vm", "201");
        // The site is installed only after all messages are added, so it serves the whole data set
        // from the first request on. The fixture keeps the same shared pointer, which lets tests
        // check the site's state after a request.
        installVoicemailSite(server, site);
    }
    void TearDown() override
    {
        // Resets the shared agent and then drains queued events, so callbacks still pending from
        // this test cannot reach the delegate during the next one.
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Starts the request and waits for its outcome.
    testing::AssertionResult run(const std::shared_ptr<QVXNetworkRequest> &request)
    {
        // The delegate is shared by every request in a test, so its running count of outcomes is
        // taken first. Waiting for that count plus one ties the result to this request. For
        // example, after two successes and one failure, the wait is for outcome four.
        const int before = delegate.successes() + delegate.failures();
        request->setDelegate(&delegate);
        request->start();
        return delegate.waitForSuccess(before + 1);
    }

    // Returns an empty list if the request fails, so callers check the size before they index.
    // Each record's file path is built under the given folder.
    QList<QVVoicemailRecord> list(const QString &extension, const QString &folder)
    {
        auto request = QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>("tok-vm", extension);
        if (!run(request))
            return {};
        return request->voicemailRecords(folder);
    }

    // The fake server records every request it receives. Tests read its method, path, query,
    // headers, captures and parts.
    FakePlatformServer server;
    std::shared_ptr<FakeVoicemailSite> site = std::make_shared<FakeVoicemailSite>();
    // Collects each success and failure. Its last entry carries the error code that tests compare.
    RecordingRequestDelegate delegate;
};

} // namespace

TEST_F(VoicemailTest, ListsTheMailbox)
{
    // The folder is keyed by server host and extension, so the expected file paths can be built
    // here.
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    LogCapture log;
    const QList<QVVoicemailRecord> records = list("201", folder);
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[0].vmId(), "17");
    EXPECT_EQ(records[0].callerIdName(), "Ann");
    EXPECT_FALSE(records[0].isRead());
    EXPECT_TRUE(records[1].isVideo());
    // A video message is stored as voicemail.mp4 inside a subfolder named by its id.
    EXPECT_EQ(records[1].fileURL(), folder + "/18/voicemail.mp4");
    EXPECT_TRUE(records[2].isRead());

    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/RESTful/index.php/get/user/mailbox/201/message/view/list");
    EXPECT_EQ(r.parameter("foreignMails"), "1");
    EXPECT_EQ(r.parameter("mailbox"), "201");
    EXPECT_EQ(r.parameter("page"), "1");
    EXPECT_EQ(r.parameter("start"), "0");
    EXPECT_EQ(r.parameter("limit"), "100");
    // The token travels as a header, not as a query parameter.
    EXPECT_EQ(r.header("X-zelvo-App-Token"), "tok-vm");
    // The query never reaches a log.
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains("foreignMails")) << line.toStdString();
        EXPECT_FALSE(line.contains("limit")) << line.toStdString();
        EXPECT_FALSE(line.contains("tok-vm")) << line.toStdString();
    }
}

TEST_F(VoicemailTest, AListWithoutSuccessIsAFailure)
{
    // A missing success field, false, the string "true" and a bare array all count as a rejected
    // response, even when a list is present. Each reply replaces the site's listing route for
    // every extension through the wildcard.
    for (const QByteArray &reply :
         {QByteArray(R"({"success": false, "list": [{"vm_id": "17"}]})"), QByteArray(R"({"list": [{"vm_id": "17"}]})"),
          QByteArray(R"({"success": "true", "list": []})"), QByteArray(R"([])")}) {
        SCOPED_TRACE(reply.toStdString());
        server.rest("GET", "get/user/mailbox/*/message/view/list", FakeResponse::jsonText(reply));
        auto request = QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>("tok-vm", QString("201"));
        EXPECT_FALSE(run(request));
        EXPECT_EQ(delegate.last().error.code, QVXNetworkErrorResponseRejected);
    }
    // By contrast, the number 1 counts as success, and an empty list then gives zero records
    // rather than a failure.
    server.rest("GET", "get/user/mailbox/*/message/view/list", FakeResponse::jsonText(R"({"success": 1, "list": []})"));
    auto request = QVXNetworkTokenRequest::create<QVGetUserMailboxRequest>("tok-vm", QString("201"));
    EXPECT_TRUE(run(request));
    EXPECT_TRUE(request->voicemailRecords(QVVoicemailRecord::mailboxFolder("pbx.example.com", "201")).isEmpty());
}

TEST_F(VoicemailTest, DownloadsIntoEachAccountsOwnFile)
{
    const QString mine = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    const QString theirs = QVVoicemailRecord::mailboxFolder("pbx.example.com", "202");
    const QList<QVVoicemailRecord> records = list("201", mine);
    const QList<QVVoicemailRecord> others = list("202", theirs);
    ASSERT_EQ(records.size(), 3);
    ASSERT_EQ(others.size(), 1);
    // Both mailboxes have a message 17. Their records must still point to different files, or one
    // account's download would overwrite the other's.
    ASSERT_EQ(records[0].vmId(), others[0].vmId()); // the same id in two mailboxes
    ASSERT_NE(records[0].fileURL(), others[0].fileURL());

    for (const QVVoicemailRecord *record : {&records[0], &records[1], &others[0]}) {
        // The loop tells the other account's record apart by its address, not by its id, because
        // the ids are the same.
        const QString extension = record == &others[0] ? "202" : "201";
        auto download = QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(
            "tok-vm", extension, record->vmId(), record->fileURL(), record->isVideo());
        ASSERT_TRUE(run(download));
        // The format parameter follows the record's video flag: mp4 for message 18, mp3 for both
        // messages 17.
        EXPECT_EQ(server.lastRequest().parameter("format"), record->isVideo() ? "mp4" : "mp3");
    }
    EXPECT_EQ(fileBytes(records[0].fileURL()), "AUDIO-17");
    EXPECT_EQ(fileBytes(records[1].fileURL()), "VIDEO-18");
    EXPECT_TRUE(records[1].fileURL().endsWith("/18/voicemail.mp4"));
    EXPECT_EQ(fileBytes(others[0].fileURL()), "AUDIO-OTHER");
    // Only the last download is checked here, and it was mailbox 202's message 17.
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/get/user/mailbox/202/message/17/download");
    // Message 19 was never downloaded, so listing alone must not create its file.
    EXPECT_FALSE(QFileInfo::exists(records[2].fileURL()));
    // Only the message's file sits in its folder: no temporary file stays behind.
    EXPECT_EQ(QDir(QFileInfo(records[0].fileURL()).path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
              QStringList({"voicemail.mp3"}));
}

TEST_F(VoicemailTest, ACutOffOrRefusedDownloadLeavesNothing)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    const QList<QVVoicemailRecord> records = list("201", folder);
    ASSERT_EQ(records.size(), 3);
    const QVVoicemailRecord &record = records[0];
    const QString messageFolder = QFileInfo(record.fileURL()).path();

    // Four failures are tried: a 64 KiB body cut off after 1000 bytes, a dropped connection, a
    // 404, and a 500 that carries a body. Each one must fail the request and leave no file,
    // partial or temporary, in the message folder. The folder itself was created when the record
    // was listed.
    for (const FakeResponse &answer :
         {FakeResponse::file(QByteArray(64 * 1024, 'a'), "audio/mpeg").cutOffAfter(1000),
          FakeResponse::dropConnection(), FakeResponse::status(404), FakeResponse::status(500, "partial error page")}) {
        server.rest("GET", "get/user/mailbox/*/message/*/download", answer);
        auto download = QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(
            "tok-vm", QString("201"), record.vmId(), record.fileURL(), false);
        EXPECT_FALSE(run(download));
        EXPECT_FALSE(QFileInfo::exists(record.fileURL()));
        EXPECT_TRUE(QDir(messageFolder).isEmpty());
    }
}

TEST_F(VoicemailTest, MarksSeveralMessagesReadInOneRequest)
{
    auto view = QVXNetworkTokenRequest::create<QVViewVoicemailRequest>("tok-vm", QString("17,18"));
    ASSERT_TRUE(run(view));
    // Both ids go in one request. The count is 1 because this test lists nothing before the view.
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/v1/put/user/mailbox/message/17,18");
    // The whole id list is captured as one path segment, commas included, with no
    // percent-encoding.
    EXPECT_EQ(r.captures, QStringList({"17,18"}));
    ASSERT_EQ(r.parts.size(), 1);
    EXPECT_EQ(r.parts[0].name, "read");
    EXPECT_EQ(r.parts[0].data, "true");
    EXPECT_TRUE(site->isRead("17"));
    EXPECT_TRUE(site->isRead("18"));

    // Listing again shows the site's new state through the same parsing that the earlier list
    // used.
    const QList<QVVoicemailRecord> records = list("201", QVVoicemailRecord::mailboxFolder("pbx.example.com", "201"));
    ASSERT_EQ(records.size(), 3);
    EXPECT_TRUE(records[0].isRead());
    EXPECT_TRUE(records[1].isRead()); // a video message, "videomail_read"
}

TEST_F(VoicemailTest, DeletingMessagesRemovesTheirFiles)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    const QList<QVVoicemailRecord> records = list("201", folder);
    ASSERT_EQ(records.size(), 3);
    for (const QVVoicemailRecord &record : records) {
        // All three messages are downloaded first, so each later step can check which files stay
        // and which go.
        ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>(
            "tok-vm", QString("201"), record.vmId(), record.fileURL(), record.isVideo())));
        ASSERT_TRUE(QFileInfo::exists(record.fileURL()));
    }

    // Refused by the platform, by status or by its answer: the request fails and the files stay.
    for (const FakeResponse &refusal :
         {FakeResponse::status(500), FakeResponse::jsonText(R"({"success": false})"),
          FakeResponse::jsonText(R"({"success": 0})"), FakeResponse::jsonText(R"({"success": "true"})")}) {
        server.rest("POST", "delete/user/mailbox/message/*", refusal);
        EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVDeleteVoicemailRequest>("tok-vm", QString("17,18"), folder)));
        EXPECT_TRUE(QFileInfo::exists(records[0].fileURL()));
        EXPECT_TRUE(QFileInfo::exists(records[1].fileURL()));
    }
    // Installs the site's handlers again, replacing the refusal routes set above, so the real
    // mailbox logic answers the remaining deletes.
    installVoicemailSite(server, site);
    // The mailbox has no message 20, so the platform deletes nothing and says so.
    EXPECT_FALSE(run(QVXNetworkTokenRequest::create<QVDeleteVoicemailRequest>("tok-vm", QString("17,20"), folder)));
    EXPECT_EQ(delegate.last().error.code, QVXNetworkErrorResponseRejected);
    // Because id 20 does not exist, nothing was deleted, not even message 17. The local file of 17
    // stays too.
    EXPECT_EQ(site->messageIds("201"), QStringList({"17", "18", "19"}));
    EXPECT_TRUE(QFileInfo::exists(records[0].fileURL()));

    ASSERT_TRUE(run(QVXNetworkTokenRequest::create<QVDeleteVoicemailRequest>("tok-vm", QString("17,18"), folder)));
    const RecordedRequest r = server.lastRequest();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/RESTful/index.php/delete/user/mailbox/message/17,18");
    EXPECT_EQ(site->messageIds("201"), QStringList({"19"}));
    // A successful delete removes each message's whole id folder, not just its audio or video
    // file.
    EXPECT_FALSE(QFileInfo::exists(folder + "/17"));
    EXPECT_FALSE(QFileInfo::exists(folder + "/18"));
    // Message 19 was not in the list, so its download stays.
    EXPECT_TRUE(QFileInfo::exists(records[2].fileURL()));
    // The other account's message with the same id is untouched.
    EXPECT_EQ(site->messageIds("202"), QStringList({"17"}));
}

TEST_F(VoicemailTest, AHostileMessageIdNeverChangesTheRequestPath)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    // Eight ids that try to climb the path, add a query or fragment, smuggle in a pre-encoded
    // slash, or are empty. Download, view and delete must each refuse every one with a bad-URL
    // error before anything is sent.
    for (const QString &id :
         {QString("../../delete/user/mailbox/message/19"), QString("17/../19"), QString("17?format=wav"),
          QString("19#"), QString(".."), QString("17,../19"), QString("17%2F..%2F19"), QString("")}) {
        SCOPED_TRACE(id.toStdString());
        const QList<std::shared_ptr<QVXNetworkRequest>> requests = {
            QVXNetworkTokenRequest::create<QVDownloadVoicemailRequest>("tok-vm", QString("201"), id, folder + "/x.mp3",
                                                                       false),
            QVXNetworkTokenRequest::create<QVViewVoicemailRequest>("tok-vm", id),
            QVXNetworkTokenRequest::create<QVDeleteVoicemailRequest>("tok-vm", id, folder)};
        for (const auto &request : requests) {
            EXPECT_FALSE(run(request));
            EXPECT_EQ(delegate.last().error.code, QVXNetworkErrorBadURL);
        }
    }
    // No request reached the server, and the site's messages and read flags are unchanged.
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(site->messageIds("201"), QStringList({"17", "18", "19"}));
    EXPECT_FALSE(site->isRead("17"));

    // A hostile user name stays one segment of the mailbox path.
    list("201/message/19", folder);
    ASSERT_EQ(server.requestCount(), 1);
    // The slashes in the extension are percent-encoded, so the server sees one mailbox segment and
    // not a path to message 19.
    EXPECT_EQ(server.lastRequest().path, "/RESTful/index.php/get/user/mailbox/201%2Fmessage%2F19/message/view/list");
}
