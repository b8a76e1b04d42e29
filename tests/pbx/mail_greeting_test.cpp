// Where greetings are kept and the greeting request paths and forms, without the network.
#include "foundation/Paths.h"
#include "foundation/net/QVXMultipartFormData.h"
#include "pbx/MailGreetingFiles.h"
#include "pbx/QVDeleteMailGreetingRequest.h"
#include "pbx/QVDownloadMailGreetingRequest.h"
#include "pbx/QVGetMailBoxGreetingRequest.h"
#include "pbx/QVUploadMailGreetingRequest.h"
#include "support/TestKit.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

// Builds the folder as dataDir/MailGreeting/<server>/<extension>. The file is later created inside
// it without making any directory first, so folder() must leave all three levels existing.
TEST(MailGreetingFiles, OnePrivateFolderPerAccountAndAFilePerType)
{
    const QString folder = MailGreetingFiles::folder("pbx.example.com", "2001");
    EXPECT_EQ(folder, Paths::dataDir() + "/MailGreeting/pbx.example.com/2001");
    EXPECT_NE(folder, MailGreetingFiles::folder("pbx.example.com", "2002"));
    // Checks each of the three levels, so a readable parent fails even when the leaf is private.
    // Only the six group and other bits are masked, so the owner's bits may be anything.
    for (const QString &path :
         {Paths::dataDir() + "/MailGreeting", Paths::dataDir() + "/MailGreeting/pbx.example.com", folder}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(QFileInfo(path).permissions()
                      & (QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther | QFile::WriteGroup
                         | QFile::WriteOther),
                  QFile::Permissions());
    }
    // An empty server or extension, a ".." server, or an extension holding a slash all give an
    // empty path, so no folder can land outside MailGreeting.
    for (const auto &[server, extension] : std::initializer_list<std::pair<const char *, const char *>>{
             {"", "2001"}, {"..", "2001"}, {"pbx.example.com", "../2001"}, {"pbx.example.com", ""}})
        EXPECT_TRUE(MailGreetingFiles::folder(server, extension).isEmpty()) << server << " " << extension;

    // A valid type maps to "<type>.mp3" in the folder. The match is exact and case-sensitive, so
    // "Busy", separators, "../" and unknown names like "voicemail" give an empty path.
    EXPECT_EQ(MailGreetingFiles::file(folder, "temp"), folder + "/temp.mp3");
    for (const char *type : {"", "Busy", "busy/../x", "../temp", "voicemail"})
        EXPECT_TRUE(MailGreetingFiles::file(folder, type).isEmpty()) << type;
    EXPECT_TRUE(MailGreetingFiles::file(QString(), "busy").isEmpty());

    QFile f(MailGreetingFiles::file(folder, "busy"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // removeFile returns true both when it deletes and when the file is already gone, so calling
    // it twice is harmless.
    EXPECT_TRUE(MailGreetingFiles::removeFile(folder, "busy"));
    EXPECT_FALSE(f.exists());
    EXPECT_TRUE(MailGreetingFiles::removeFile(folder, "busy"));
}

TEST(MailGreetingRequests, PathsMethodsAndResponses)
{
    QVGetMailBoxGreetingRequest list("tok", "2001");
    EXPECT_EQ(list.requestURL(), "get/user/mailboxgreeting/2001");
    // The list and upload requests expect JSON, while the download expects a file written to the
    // path given to the constructor.
    EXPECT_EQ(list.requestType(), QVXRequestTypeGET);
    EXPECT_EQ(list.responseType(), QVXResponseTypeJSON);

    QVDownloadMailGreetingRequest download("tok", "2001", "temp", "/tmp/temp.mp3");
    EXPECT_EQ(download.requestURL(), "get/user/mailboxgreeting/2001/temp/download");
    EXPECT_EQ(download.requestType(), QVXRequestTypeGET);
    EXPECT_EQ(download.responseType(), QVXResponseTypeFile);
    EXPECT_EQ(download.downloadToURL(), "/tmp/temp.mp3");

    QVUploadMailGreetingRequest upload("tok", "2001", "RIFF....WAVE", "greet", "rec.wav");
    EXPECT_EQ(upload.requestURL(), "post/user/mailboxgreeting/2001");
    EXPECT_EQ(upload.requestType(), QVXRequestTypePOST);
    EXPECT_EQ(upload.responseType(), QVXResponseTypeJSON);
    QVXMultipartFormData form;
    // constructFormDataBlock returns a callable that fills the form handed to it. Five parts come
    // out: the audio under the type name, then one field per method.
    upload.constructFormDataBlock()(form);
    ASSERT_EQ(form.parts().size(), 5);
    EXPECT_EQ(form.parts()[0].name, "greet");
    EXPECT_EQ(form.parts()[0].fileName, "rec.wav");
    EXPECT_EQ(form.parts()[0].mimeType, "audio/mp4"); // a WAV recording too
    // The audio bytes pass through unchanged, and the mime type does not follow the file name's
    // extension.
    EXPECT_EQ(form.parts()[0].data, "RIFF....WAVE");
    // The four method fields come in this fixed order with the value "upload", whichever type is
    // being uploaded (here "greet").
    const char *methods[] = {"greet_add_method_busy", "greet_add_method_greet", "greet_add_method_unavail",
                             "greet_add_method_temp"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(form.parts()[i + 1].name, methods[i]);
        EXPECT_TRUE(form.parts()[i + 1].fileName.isEmpty());
        EXPECT_EQ(form.parts()[i + 1].data, "upload");
    }

    // The delete constructor takes the type before the extension, the reverse of the download's
    // order. It is sent as a POST even though its path starts with "delete".
    QVDeleteMailGreetingRequest remove("tok", "busy", "2001");
    EXPECT_EQ(remove.requestURL(), "delete/user/mailboxgreeting/2001/busy");
    EXPECT_EQ(remove.requestType(), QVXRequestTypePOST);
    EXPECT_EQ(remove.responseType(), QVXResponseTypeJSON);
}

TEST(MailGreetingRequests, OnlyTheFourTypesAndOneSegmentUserNames)
{
    for (const char *type : {"", "Busy", "busy/../../x", "../temp", "temp?x=1", "voicemail"}) {
        SCOPED_TRACE(type);
        // Invalid types give a null URL rather than an empty one, for all three requests alike.
        EXPECT_TRUE(QVDownloadMailGreetingRequest("tok", "2001", type, "/tmp/x").requestURL().isNull());
        EXPECT_TRUE(QVUploadMailGreetingRequest("tok", "2001", "x", type, "x.wav").requestURL().isNull());
        EXPECT_TRUE(QVDeleteMailGreetingRequest("tok", type, "2001").requestURL().isNull());
    }
    // The extension is percent-encoded, so slashes become %2F and "2001/busy/.." stays a single
    // path segment.
    EXPECT_EQ(QVDeleteMailGreetingRequest("tok", "busy", "2001/busy/..").requestURL(),
              "delete/user/mailboxgreeting/2001%2Fbusy%2F../busy");
    // A bare ".." cannot be neutralised by encoding, so it is refused outright.
    EXPECT_TRUE(QVGetMailBoxGreetingRequest("tok", "..").requestURL().isNull());
}
