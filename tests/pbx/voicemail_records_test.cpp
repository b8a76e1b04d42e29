// The voicemail record and its files, reading the mailbox list, the message id form and the request paths,
// without the network.
#include "foundation/Paths.h"
#include "pbx/QVDeleteVoicemailRequest.h"
#include "pbx/QVDownloadVoicemailRequest.h"
#include "pbx/QVGetUserMailboxRequest.h"
#include "pbx/QVViewVoicemailRequest.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Parses JSON text into a value holding the top-level object. A text that is not a JSON object
// gives an empty object.
QJsonValue mailboxReply(const char *json) { return QJsonDocument::fromJson(json).object(); }

// Keeps only the group and other permission bits. An empty result means only the owner has any
// access.
QFile::Permissions voicemailOthersBits(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
           | QFile::ExeOther);
}

} // namespace

TEST(VoicemailRecords, OddListShapesGiveNoRecords)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    // A reply with no list, an empty list, a list that is an object, string or null, or a nested
    // array gives no records. One non-object entry, such as "2" here, discards the whole list,
    // valid entries included.
    for (const char *reply :
         {R"({"success": true})", R"({"success": true, "list": []})", R"({"success": true, "list": {"vm_id": "1"}})",
          R"({"success": true, "list": "17"})", R"({"success": true, "list": null})",
          R"({"success": true, "list": [{"vm_id": "1"}, "2", {"vm_id": "3"}]})",
          R"({"success": true, "list": [[{"vm_id": "1"}]]})"}) {
        SCOPED_TRACE(reply);
        EXPECT_TRUE(QVGetUserMailboxRequest::voicemailRecordsFromReply(mailboxReply(reply), folder).isEmpty());
    }
    // A top-level array is not a reply object, so it gives no records even though its entry looks
    // valid.
    EXPECT_TRUE(
        QVGetUserMailboxRequest::voicemailRecordsFromReply(QJsonArray{QJsonObject{{"vm_id", "1"}}}, folder).isEmpty());
}

TEST(VoicemailRecords, EntriesBecomeRecordsInOrder)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    const QList<QVVoicemailRecord> records = QVGetUserMailboxRequest::voicemailRecordsFromReply(mailboxReply(R"({
        "success": true, "list": [
        {"vm_id": "30", "vm_calleridnum": "0301", "vm_calleridname": "Ann", "vm_duration": "12",
         "vm_time": "2024-06-03 10:00", "vm_isVideo": true, "vm_type": "videomail_read"},
        {"vm_id": "20", "vm_isVideo": true, "vm_type": "mail_read"},
        {"vm_id": "10", "vm_type": "mail_read"},
        {"vm_id": "11", "vm_isVideo": 1, "vm_type": "videomail"},
        {"vm_id": "12", "vm_isVideo": "true", "vm_type": "videomail_read"},
        {"vm_id": 13, "vm_duration": 7.0, "vm_type": ["mail_read"]},
        {"vm_id": "../../escape", "vm_type": "mail"}
    ]})"),
                                                                                                folder);
    ASSERT_EQ(records.size(), 7);
    const QVVoicemailRecord &first = records[0];
    EXPECT_EQ(first.vmId(), "30");
    EXPECT_EQ(first.callerIdNum(), "0301");
    EXPECT_EQ(first.callerIdName(), "Ann");
    EXPECT_EQ(first.duration(), "12");
    EXPECT_EQ(first.time(), "2024-06-03 10:00");
    EXPECT_TRUE(first.isVideo());
    EXPECT_TRUE(first.isRead());
    EXPECT_EQ(first.fileURL(), folder + "/30/voicemail.mp4");

    // The expected id, video flag, read flag and file path relative to the mailbox folder, for
    // each record after the first.
    struct Want {
        const char *id;
        bool video, read;
        const char *file;
    };
    // The read flag holds only when the type matches the message's kind. Message 20 is video with
    // type mail_read, so it is unread, while message 10 is audio with mail_read, so it is read.
    // The video flag accepts JSON true and the number 1 (message 11), but not the string "true"
    // (message 12, which is then audio, so videomail_read does not make it read). For message 13,
    // an array type gives unread.
    const Want wants[] = {{"20", true, false, "20/voicemail.mp4"},
                          {"10", false, true, "10/voicemail.mp3"},
                          {"11", true, false, "11/voicemail.mp4"},
                          {"12", false, false, "12/voicemail.mp3"},
                          {"13", false, false, "13/voicemail.mp3"}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(wants[i].id);
        const QVVoicemailRecord &r = records[i + 1];
        EXPECT_EQ(r.vmId(), wants[i].id);
        EXPECT_EQ(r.isVideo(), wants[i].video);
        EXPECT_EQ(r.isRead(), wants[i].read);
        EXPECT_EQ(r.fileURL(), folder + "/" + wants[i].file);
        EXPECT_TRUE(QFileInfo(QFileInfo(r.fileURL()).path()).isDir());
        EXPECT_FALSE(QFileInfo::exists(r.fileURL())); // a record makes its folder, never its file
    }
    // A numeric duration of 7.0 becomes the text "7", and a missing caller name becomes an empty
    // string. The numeric id 13 also reads as "13".
    EXPECT_EQ(records[5].duration(), "7");
    EXPECT_EQ(records[5].callerIdName(), "");
    // A hostile identifier gets no file and makes no folder anywhere.
    EXPECT_EQ(records[6].vmId(), "../../escape");
    EXPECT_TRUE(records[6].fileURL().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder + "/../../escape"));
    EXPECT_FALSE(QFileInfo::exists(Paths::dataDir() + "/Voicemail/escape"));
}

TEST(VoicemailRecords, FoldersArePerServerAndExtensionAndPrivate)
{
    const QString a = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    const QString b = QVVoicemailRecord::mailboxFolder("pbx.example.com", "202");
    const QString c = QVVoicemailRecord::mailboxFolder("other.example.com", "201");
    EXPECT_EQ(a, Paths::dataDir() + "/Voicemail/pbx.example.com/201");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // Each level, from the Voicemail root through the host to the extension, is created as a
    // directory with no group or other bits. The same holds for each message's own folder.
    for (const QString &path : {Paths::dataDir() + "/Voicemail", Paths::dataDir() + "/Voicemail/pbx.example.com", a}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(QFileInfo(path).isDir());
        EXPECT_EQ(voicemailOthersBits(path), QFile::Permissions());
    }
    // Arguments: caller number, caller name, duration, id, time, then two flags (the second is
    // video) and the mailbox folder.
    const QVVoicemailRecord record("0301", "Ann", "12", "17", "t", false, false, a);
    EXPECT_EQ(voicemailOthersBits(QFileInfo(record.fileURL()).path()), QFile::Permissions());

    // An empty host or extension, a ".." part, or a slash inside a part gives an empty folder
    // rather than one outside the Voicemail tree.
    for (const auto &[server, extension] :
         std::initializer_list<std::pair<const char *, const char *>>{{"", "201"},
                                                                      {"pbx.example.com", ""},
                                                                      {"..", "201"},
                                                                      {"../pbx", "201"},
                                                                      {"pbx.example.com", "2/01"},
                                                                      {"pbx.example.com", ".."}}) {
        SCOPED_TRACE(std::string(server) + " " + extension);
        EXPECT_TRUE(QVVoicemailRecord::mailboxFolder(server, extension).isEmpty());
    }
    // A record with no mailbox folder has no file path.
    const QVVoicemailRecord homeless("0301", "Ann", "12", "17", "t", false, false, QString());
    EXPECT_TRUE(homeless.fileURL().isEmpty());
}

TEST(VoicemailRecords, MessageIdForm)
{
    // Ids may hold letters, digits, dots, dashes and underscores, but they must not start with a
    // dot or a dash.
    for (const char *id : {"17", "1234", "msg0001", "1718297210.42", "a-b_c"})
        EXPECT_TRUE(QVVoicemailRecord::isMessageId(id)) << id;
    for (const char *id :
         {"", ".", "..", ".17", "-17", "17/18", "17 18", "17,18", "17?x", "17#x", "17%2F", "ü17", "17\n"})
        EXPECT_FALSE(QVVoicemailRecord::isMessageId(id)) << id;
    // The length limit is 128 characters: 128 passes and 129 fails.
    EXPECT_FALSE(QVVoicemailRecord::isMessageId(QString(129, 'a')));
    EXPECT_TRUE(QVVoicemailRecord::isMessageId(QString(128, 'a')));

    for (const char *ids : {"17", "17,18", "17,18,19"})
        EXPECT_TRUE(QVVoicemailRecord::isMessageIdList(ids)) << ids;
    // A list is valid ids joined by single commas, with no empty items, spaces or other
    // separators.
    for (const char *ids : {"", ",", "17,", ",17", "17,,18", "17, 18", "17,../x", "17;18"})
        EXPECT_FALSE(QVVoicemailRecord::isMessageIdList(ids)) << ids;
}

TEST(VoicemailRecords, RemovingMessageFilesTakesOnlyThoseMessages)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    QList<QVVoicemailRecord> records;
    for (const char *id : {"17", "18", "19"}) {
        records.append(QVVoicemailRecord("0301", "Ann", "12", id, "t", false, false, folder));
        QFile f(records.last().fileURL());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("AUDIO");
    }
    // Only the valid ids 17 and 19 are removed. The id "../201" is skipped, and the missing 20
    // does not make the call fail. Message 18's file and the mailbox folder itself stay.
    EXPECT_TRUE(QVVoicemailRecord::removeMessageFiles(folder, "17,19,../201,20"));
    EXPECT_FALSE(QFileInfo::exists(folder + "/17"));
    EXPECT_TRUE(QFileInfo::exists(records[1].fileURL()));
    EXPECT_FALSE(QFileInfo::exists(folder + "/19"));
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(VoicemailRecords, ASavedMessageKeepsItsOwnKind)
{
    const QString folder = QVVoicemailRecord::mailboxFolder("pbx.example.com", "201");
    const QVVoicemailRecord audio("1", "", "", "17", "", false, false, folder);
    const QVVoicemailRecord video("1", "", "", "18", "", false, true, folder);
    // The result is true only for exactly one video record. An audio record, a mix of records or
    // an empty list all give false.
    EXPECT_FALSE(QVDownloadVoicemailRequest::savesAsVideo({audio}));
    EXPECT_TRUE(QVDownloadVoicemailRequest::savesAsVideo({video}));
    EXPECT_FALSE(QVDownloadVoicemailRequest::savesAsVideo({video, audio}));
    EXPECT_FALSE(QVDownloadVoicemailRequest::savesAsVideo({}));
}

TEST(VoicemailRequests, PathsMethodsAndParameters)
{
    QVGetUserMailboxRequest list("tok", "201");
    EXPECT_EQ(list.requestURL(), "get/user/mailbox/201/message/view/list");
    EXPECT_EQ(list.requestType(), QVXRequestTypeGET);
    // Page, start and limit are integers, while foreignMails is text.
    EXPECT_EQ(list.requestParameters(),
              (QVariantMap{{"foreignMails", "1"}, {"mailbox", "201"}, {"page", 1}, {"start", 0}, {"limit", 100}}));

    QVDownloadVoicemailRequest audio("tok", "201", "17", "/tmp/x.mp3", false);
    EXPECT_EQ(audio.requestURL(), "get/user/mailbox/201/message/17/download");
    EXPECT_EQ(audio.requestType(), QVXRequestTypeGET);
    EXPECT_EQ(audio.responseType(), QVXResponseTypeFile);
    EXPECT_EQ(audio.downloadToURL(), "/tmp/x.mp3");
    EXPECT_EQ(audio.requestParameters(), (QVariantMap{{"format", "mp3"}}));
    // An id list with the video flag set still gives mp4 as the format, whatever the target file
    // is named.
    EXPECT_EQ(QVDownloadVoicemailRequest("tok", "201", "17,18", "/tmp/x.zip", true).requestParameters(),
              (QVariantMap{{"format", "mp4"}}));

    QVViewVoicemailRequest view("tok", "17,18");
    EXPECT_EQ(view.requestURL(), "v1/put/user/mailbox/message/17,18");
    EXPECT_EQ(view.requestType(), QVXRequestTypePOST);
    QVDeleteVoicemailRequest remove("tok", "17");
    EXPECT_EQ(remove.requestURL(), "delete/user/mailbox/message/17");
    EXPECT_EQ(remove.requestType(), QVXRequestTypePOST);
    EXPECT_EQ(remove.responseType(), QVXResponseTypeJSON);

    // The user name is one segment too.
    EXPECT_EQ(QVGetUserMailboxRequest("tok", "20 1/..").requestURL(), "get/user/mailbox/20%201%2F../message/view/list");
}

TEST(VoicemailRequests, IdListsKeepTheirCommasLiteral)
{
    struct Case {
        const char *ids;
        const char *inPath;
    };
    // The commas in a valid list reach the path literally, never as %2C, for view, delete and
    // download alike.
    for (const Case &c : {Case{"17", "17"}, Case{"17,18", "17,18"}, Case{"17,18,19", "17,18,19"},
                          Case{"1718297210.42,a-b_c,msg0001", "1718297210.42,a-b_c,msg0001"}}) {
        SCOPED_TRACE(c.ids);
        EXPECT_EQ(QVVoicemailRecord::messageIdListPath(c.ids), c.inPath);
        EXPECT_EQ(QVViewVoicemailRequest("tok", c.ids).requestURL(),
                  QString("v1/put/user/mailbox/message/") + c.inPath);
        EXPECT_EQ(QVDeleteVoicemailRequest("tok", c.ids).requestURL(),
                  QString("delete/user/mailbox/message/") + c.inPath);
        EXPECT_EQ(QVDownloadVoicemailRequest("tok", "201", c.ids, "/tmp/x", false).requestURL(),
                  QString("get/user/mailbox/201/message/") + c.inPath + "/download");
    }
    // Only the separator is literal: the user name still goes as one encoded segment beside the list.
    EXPECT_EQ(QVDownloadVoicemailRequest("tok", "20 1/..", "17,18", "/tmp/x", false).requestURL(),
              "get/user/mailbox/20%201%2F../message/17,18/download");
    // A ".." extension nulls the whole download path, even when the id list is valid.
    EXPECT_TRUE(QVDownloadVoicemailRequest("tok", "..", "17,18", "/tmp/x", false).requestURL().isNull());
    // Any list with a bad item, an empty item, an encoded comma, a trailing path or a lone dot
    // gives a null path.
    for (const char *ids : {"17,../x", "17,,18", "17%2C18", "17,18/..", ",17", "17,."})
        EXPECT_TRUE(QVVoicemailRecord::messageIdListPath(ids).isNull()) << ids;
}

TEST(VoicemailRequests, HostileIdsGiveNoPath)
{
    // Each of these ids gives a null URL for download, view and delete.
    for (const char *id : {"../../get/user/list", "17/../../x", "17?format=wav", "17#x", "..", "", "17,", "17 18"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(QVDownloadVoicemailRequest("tok", "201", id, "/tmp/x", false).requestURL().isNull());
        EXPECT_TRUE(QVViewVoicemailRequest("tok", id).requestURL().isNull());
        EXPECT_TRUE(QVDeleteVoicemailRequest("tok", id).requestURL().isNull());
    }
    // The mailbox listing also refuses a ".." extension rather than encoding it.
    EXPECT_TRUE(QVGetUserMailboxRequest("tok", "..").requestURL().isNull());
}
