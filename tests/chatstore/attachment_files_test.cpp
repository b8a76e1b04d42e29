// Attachment files on disk, attachments made from files and from stanza elements, the upload checks that
// refuse a file before anything is sent, and the notifications they post.
#include "helpers/StoreFixture.h"

#include "account/QVXNetworkTokenRequest.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/StoreEvents.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/QVXMessageSettings.h"
#include "foundation/XmlElement.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <cerrno>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

// The chat engine as far as uploads need it: a token, and nothing else.
class TokenOnly final : public EntityEnvironment
{
public:
    // The token is kept as given and returned by networkToken unchanged; an empty one, as the
    // missing-token test installs, is what makes uploads, downloads and thumbnail fetches fail
    // with the missing-token error.
    explicit TokenOnly(QString token) : m_token(std::move(token)) {}
    QString networkToken() const override { return m_token; }

private:
    QString m_token;
};

// One observed notification as the fixture saw it; onMainThread is taken at delivery time by
// comparing the current thread with the application's thread, which is how the queued-post test
// shows where delivery happened.
struct Posted {
    QString name;
    QVariant object;
    QVariantMap userInfo;
    bool onMainThread;
};

class AttachmentFilesTest : public StoreTest
{
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The token environment goes in before any attachment exists, so every upload check here
        // finds "tok" unless a test installs its own.
        EntityEnvironment::install(std::make_shared<TokenOnly>(QStringLiteral("tok")));
        // Only these four names are recorded into posted; progress and success notifications are
        // not, so counts such as exactly one post per upload count failures and selections and
        // nothing else.
        for (const QString &name : {kAttachmentUploadDidFailNotification, kDidSelectAttachmentNotification,
                                    kAttachmentDownloadDidFailNotification, kAttachmentThumbnailDidFailNotification})
            NotificationCenter::defaultCenter().addObserver(name, &observer, [this](const Notification &n) {
                posted.append({n.name, n.object, n.userInfo, QThread::currentThread() == qApp->thread()});
            });
        // The two contacts and their conversation exist so that attachmentOf can give each
        // attachment a message in a real chat.
        local = contact(main(), QStringLiteral("1001"));
        remote = contact(main(), QStringLiteral("2001"));
        chat = conversation(main(), local, remote);
    }
    void TearDown() override
    {
        // The observer is removed first, so posts still queued are delivered by drainEvents to no
        // fixture handler instead of into posted; the shared network agent is reset because one
        // test configures its base URL.
        NotificationCenter::defaultCenter().removeObserver(&observer);
        EntityEnvironment::install(nullptr);
        drainEvents();
        QVXNetworkAgent::resetSharedForTesting();
        StoreTest::TearDown();
    }

    // Makes a message with the given uid at time 1000 in the fixture's chat and links a new file
    // attachment to it; the tests show the attachment's folders follow that message uid, so the
    // link is what gives the paths their folder.
    QVAttachmentPtr attachmentOf(const QString &uid, const QString &fileName)
    {
        auto m = message(main(), chat, uid, 1000);
        auto a = QVAttachment::attachmentWithFileName(fileName, QStringLiteral("application/octet-stream"),
                                                      AttachmentType::File, &main());
        m->setAttachment(a.get());
        return a;
    }

    // Truncate then resize gives a file of exactly size bytes whatever was there before; an ASSERT
    // that fails here ends only this helper, not the calling test.
    static void writeFile(const QString &path, qint64 size)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(f.resize(size));
    }

    // Runs the upload checks and answers what they posted, once the queued posts have arrived.
    QList<Posted> upload(QVAttachment &a)
    {
        // posted is cleared first so only this call's posts come back, and drainEvents is needed
        // because those posts are queued, never delivered inside uploadToServer.
        posted.clear();
        a.uploadToServer();
        drainEvents();
        return posted;
    }

    // The failure's error travels in the notification's user info and is read back through
    // AttachmentFailureInfo, the same type that packs it.
    static tarnel::Error errorOf(const Posted &p) { return AttachmentFailureInfo::fromUserInfo(p.userInfo).error; }

    // Its address is the key under which every observer of this fixture is registered and later
    // removed.
    QObject observer;
    QList<Posted> posted;
    QVContactPtr local, remote;
    QVConversationPtr chat;
};

// ---- Files on disk

TEST_F(AttachmentFilesTest, PathsFromOutsideValuesStayInsideTheMediaFolder)
{
    const QString attachmentRoot = QVAttachment::attachmentRootDirectory();
    const QString thumbnailRoot = QVAttachment::thumbnailRootDirectory();
    EXPECT_EQ(attachmentRoot, Paths::documentsDir() + "/media/attachment");
    EXPECT_EQ(thumbnailRoot, Paths::documentsDir() + "/media/thumbnail");

    // Each case gives a message uid and an outside file name, plus the last name the path must end
    // with: directory parts are dropped ("../../x" gives "x", backslash parts too), a name that is
    // empty, missing, "." or ".." becomes "Unknown", and a line break is removed.
    const struct {
        const char *uid;
        const char *fileName; // nullptr: no name
        const char *expectedName;
    } cases[] = {
        {"m-1", "photo.png", "photo.png"},
        {"m/2", "../../x", "x"},
        {"../..", "..\\..\\evil.sh", "evil.sh"},
        {"..", "a/b/c.txt", "c.txt"},
        {".", "..", "Unknown"},
        {"", ".", "Unknown"},
        {"/etc", "/etc/passwd", "passwd"},
        {"m%2F2", "", "Unknown"},
        {"m 3", nullptr, "Unknown"},
        {"m\n4", "line\nbreak.txt", "linebreak.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.uid) + " / " + (c.fileName ? c.fileName : "(none)"));
        auto a = attachmentOf(QString::fromUtf8(c.uid), c.fileName ? QString::fromUtf8(c.fileName) : QString());
        // The full file and its thumbnail are each checked against their own root.
        for (const auto &[path, root] :
             {std::pair{a->localFileURL(), attachmentRoot}, std::pair{a->thumbnailFileURL(), thumbnailRoot}}) {
            // Exactly <root>/<one folder>/<one name>, nothing that a path resolution would shorten.
            EXPECT_EQ(QDir::cleanPath(path), path);
            ASSERT_TRUE(path.startsWith(root + '/'));
            // Splitting what follows the root into exactly two parts means a slash in the uid, as
            // in "m/2" or "/etc", never adds a level: it has to be folded into the single folder
            // name.
            const QStringList below = path.mid(root.size() + 1).split('/');
            ASSERT_EQ(below.size(), 2);
            EXPECT_NE(below[0], ".");
            EXPECT_NE(below[0], "..");
            EXPECT_FALSE(below[0].isEmpty());
            EXPECT_EQ(below[1], QString::fromUtf8(c.expectedName));
            // Asking for the path made the message's folder; a file written there stays below the root.
            EXPECT_TRUE(QFileInfo(QFileInfo(path).path()).isDir());
            // Writing through the path and then resolving it with canonicalFilePath, which follows
            // links, checks where the bytes actually landed, not only how the path text looks.
            writeFile(path, 3);
            EXPECT_TRUE(QFileInfo(path).canonicalFilePath().startsWith(QFileInfo(root).canonicalFilePath() + '/'));
        }
        // hasLocalFile follows the file on disk: true after writeFile, false once that file is
        // removed.
        EXPECT_TRUE(a->hasLocalFile());
        QFile::remove(a->localFileURL());
        EXPECT_FALSE(a->hasLocalFile());
    }
    // Nothing was written anywhere else below the documents folder.
    EXPECT_EQ(QDir(Paths::documentsDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"media"});
}

TEST_F(AttachmentFilesTest, TwoMessagesNeverShareAFolder)
{
    // Equal file names; uids that a careless escape would fold together.
    const QStringList uids{"a/b", "a%2Fb", "a_b", "A/B", "..", "%2E%2E", ""};
    // Seven uids must give seven distinct folders; a set smaller than the uid list would mean two
    // messages' files land in one place and overwrite each other.
    QSet<QString> folders;
    for (const QString &uid : uids) {
        auto a = attachmentOf(uid, QStringLiteral("same.png"));
        folders.insert(a->qv_attachmentDirectoryURL());
        EXPECT_EQ(QFileInfo(a->localFileURL()).fileName(), "same.png");
        // The full file and the thumbnail share the file name; they differ only by root.
        EXPECT_EQ(QFileInfo(a->localFileURL()).fileName(), QFileInfo(a->thumbnailFileURL()).fileName());
    }
    EXPECT_EQ(folders.size(), uids.size());
}

TEST_F(AttachmentFilesTest, DeleteAllAssociatedFilesRemovesOnlyThatMessagesFolders)
{
    auto mine = attachmentOf("m/1", "a.png");
    auto other = attachmentOf("m/2", "a.png");
    for (const auto &a : {mine, other}) {
        writeFile(a->localFileURL(), 10);
        writeFile(a->thumbnailFileURL(), 5);
    }
    // Removes the folder of "m/1" under both roots, checked through mediaFolderName, the
    // uid-to-folder mapping the paths use; the other message's files of the same name must stay.
    mine->deleteAllAssociatedFiles();
    EXPECT_FALSE(
        QFileInfo::exists(QVAttachment::attachmentRootDirectory() + "/" + QVAttachment::mediaFolderName("m/1")));
    EXPECT_FALSE(
        QFileInfo::exists(QVAttachment::thumbnailRootDirectory() + "/" + QVAttachment::mediaFolderName("m/1")));
    EXPECT_TRUE(other->hasLocalFile());
    EXPECT_TRUE(QFileInfo::exists(other->thumbnailFileURL()));
    mine->deleteAllAssociatedFiles(); // nothing left to remove is no error
}

TEST_F(AttachmentFilesTest, RemoteFileUrlEncodesItsQueryValues)
{
    // The base URL already ends in a slash, and the expected URL shows download.php appended
    // without a doubled separator.
    QVXNetworkAgent::sharedInstance()->configure(QVXNetworkConfig(QUrl("https://pbx.example.com/RESTful/index.php/")));
    auto a = attachmentOf("m", "x y&z=1.png");
    a->setFid("f#1");
    // Each query value is percent-encoded: "f#1" becomes "f%231" and "x y&z=1.png" becomes
    // "x%20y%26z%3D1.png", so a '#', '&' or '=' inside a value cannot end it or start another.
    EXPECT_EQ(a->remoteFileURL(),
              "https://pbx.example.com/RESTful/index.php/download.php?fid=f%231&filename=x%20y%26z%3D1.png");
}

// ---- Making attachments

TEST_F(AttachmentFilesTest, AnOutgoingFileSetsNameTypeAndKindOnly)
{
    // AudioClip is stored as the number 1; nothing from the server is set yet, so fid stays null
    // and size and thumbnail hold no value.
    auto a = QVAttachment::attachmentWithFileName("voice.m4a", "audio/mp4", AttachmentType::AudioClip, &main());
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->isInserted());
    EXPECT_EQ(a->fileName(), "voice.m4a");
    EXPECT_EQ(a->mimeType(), "audio/mp4");
    EXPECT_EQ(a->attachmentType(), NumberValue(1));
    EXPECT_TRUE(a->fid().isNull());
    EXPECT_FALSE(a->fileSize().hasValue());
    EXPECT_FALSE(a->hasThumbnail().hasValue());
    // A null context makes no attachment at all.
    EXPECT_EQ(QVAttachment::attachmentWithFileName("x", "y", 0, nullptr), nullptr);
}

TEST_F(AttachmentFilesTest, AttachmentFromTheStanzaElement)
{
    const char *ns = "http://www.corvanta.com/im";
    const struct {
        const char *name;
        QByteArray xml;
        const char *fid, *fileName, *mimeType; // nullptr: unset
        // A fileSize of -1 in a row is what the parser gives for no usable size; fid, fileName or
        // mimeType nullptr means the field must be a null string, not merely an empty one.
        qint64 fileSize, hasThumbnail, attachmentType;
    } cases[] = {
        {"complete",
         QByteArray("<attachment xmlns='") + ns
             + "'><fid>F1</fid><fileName>a b.png</fileName><fileType>image/png</fileType>"
               "<fileSize>1234</fileSize><thumbnail>1</thumbnail><attachmentType>0</attachmentType></attachment>",
         "F1", "a b.png", "image/png", 1234, 1, 0},
        {"no thumbnail, no name",
         QByteArray("<attachment xmlns='") + ns
             + "'><fid>F2</fid><fileType>audio/mp4</fileType><fileSize>7</fileSize>"
               "<attachmentType>1</attachmentType></attachment>",
         "F2", nullptr, "audio/mp4", 7, 0, 1},
        {"numbers read as number texts are",
         QByteArray("<attachment xmlns='") + ns
             + "'><fileSize> 42kB</fileSize><thumbnail>true</thumbnail>"
               "<attachmentType>x</attachmentType><fileName></fileName></attachment>",
         nullptr, "", nullptr, 42, 0, 0},
        {"prefixed children",
         QByteArray("<im:attachment xmlns:im='") + ns
             + "'><im:fid>F3</im:fid><im:fileSize>-5</im:fileSize></im:attachment>",
         "F3", nullptr, nullptr, -5, 0, 0},
        // A size with an exponent or a fraction is read whole, never as its first digits; one that is no whole
        // count of bytes is -1 (no size a screen shows).
        {"a size of 1e3", QByteArray("<attachment xmlns='") + ns + "'><fileSize>1e3</fileSize></attachment>",
         nullptr, nullptr, nullptr, 1000, 0, 0},
        {"a size of 1024.0", QByteArray("<attachment xmlns='") + ns + "'><fileSize>1024.0</fileSize></attachment>",
         nullptr, nullptr, nullptr, 1024, 0, 0},
        {"a size of 1e30", QByteArray("<attachment xmlns='") + ns + "'><fileSize>1e30</fileSize></attachment>",
         nullptr, nullptr, nullptr, -1, 0, 0},
        {"a size of 2.5", QByteArray("<attachment xmlns='") + ns + "'><fileSize> 2.5 </fileSize></attachment>",
         nullptr, nullptr, nullptr, -1, 0, 0},
        {"a size beyond any number", QByteArray("<attachment xmlns='") + ns + "'><fileSize>1e999</fileSize></attachment>",
         nullptr, nullptr, nullptr, -1, 0, 0},
        {"a negative size with an exponent", QByteArray("<attachment xmlns='") + ns + "'><fileSize>-1e3</fileSize></attachment>",
         nullptr, nullptr, nullptr, -1, 0, 0},
        // A size that says nothing shows none: never "0.0 B" for a file of some size.
        {"no size", "<attachment/>", nullptr, nullptr, nullptr, -1, 0, 0},
        {"an empty size", QByteArray("<attachment xmlns='") + ns + "'><fileSize></fileSize></attachment>", nullptr,
         nullptr, nullptr, -1, 0, 0},
        {"NaN", QByteArray("<attachment xmlns='") + ns + "'><fileSize>NaN</fileSize></attachment>", nullptr, nullptr,
         nullptr, -1, 0, 0},
        {"inf", QByteArray("<attachment xmlns='") + ns + "'><fileSize>inf</fileSize></attachment>", nullptr, nullptr,
         nullptr, -1, 0, 0},
        {"letters", QByteArray("<attachment xmlns='") + ns + "'><fileSize>abc</fileSize></attachment>", nullptr,
         nullptr, nullptr, -1, 0, 0},
        {"hexadecimal", QByteArray("<attachment xmlns='") + ns + "'><fileSize>0x10</fileSize></attachment>", nullptr,
         nullptr, nullptr, -1, 0, 0},
        {"a real empty file", QByteArray("<attachment xmlns='") + ns + "'><fileSize>0</fileSize></attachment>",
         nullptr, nullptr, nullptr, 0, 0, 0},
    };
    // Turning nullptr into a null QString lets the isNull checks tell an absent element from an
    // empty one: the third case has an empty fileName element and expects "" that is not null.
    auto text = [](const char *s) { return s ? QString::fromUtf8(s) : QString(); };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto element = XmlElement::parse(QByteArrayView(c.xml));
        ASSERT_TRUE(element);
        auto a = QVAttachment::attachmentWithXML(*element, &main());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->fid(), text(c.fid));
        EXPECT_EQ(a->fid().isNull(), c.fid == nullptr);
        EXPECT_EQ(a->fileName(), text(c.fileName));
        EXPECT_EQ(a->fileName().isNull(), c.fileName == nullptr);
        EXPECT_EQ(a->mimeType(), text(c.mimeType));
        EXPECT_EQ(a->mimeType().isNull(), c.mimeType == nullptr);
        // The rows fix the reading: " 42kB" gives 42, a thumbnail of "true" gives 0 and an
        // attachmentType of "x" gives 0, while "1e3" gives 1000 and "1024.0" gives 1024.
        EXPECT_EQ(a->fileSize(), NumberValue(c.fileSize));
        EXPECT_EQ(a->hasThumbnail(), NumberValue(c.hasThumbnail));
        EXPECT_EQ(a->attachmentType(), NumberValue(c.attachmentType));
    }
    // Every call inserts a record of its own; a null element makes none.
    const auto element = XmlElement::parse(QByteArrayView(cases[0].xml));
    auto first = QVAttachment::attachmentWithXML(*element, &main());
    auto second = QVAttachment::attachmentWithXML(*element, &main());
    // Parsing the same element twice yields two records with different object IDs, not a shared
    // one.
    EXPECT_NE(first->objectID(), second->objectID());
    EXPECT_EQ(QVAttachment::attachmentWithXML(XmlElement(), &main()), nullptr);
    EXPECT_EQ(QVAttachment::attachmentWithXML(*element, nullptr), nullptr);
}

TEST_F(AttachmentFilesTest, WithoutAFileNameBothFilesAreNamedUnknown)
{
    auto m = message(main(), chat, "m-unknown", 1000);
    const auto element = XmlElement::parse(QByteArrayView("<attachment><fid>F</fid></attachment>"));
    auto a = QVAttachment::attachmentWithXML(*element, &main());
    m->setAttachment(a.get());
    // With no fileName element both names fall back to "Unknown", yet the two paths stay apart
    // because they sit under different roots.
    EXPECT_EQ(QFileInfo(a->localFileURL()).fileName(), "Unknown");
    EXPECT_EQ(QFileInfo(a->thumbnailFileURL()).fileName(), "Unknown");
    EXPECT_NE(a->localFileURL(), a->thumbnailFileURL());
}

TEST_F(AttachmentFilesTest, KindsOfFile)
{
    // The blocked list is exactly these four, in upper case; matching ignores letter case but
    // needs the whole extension, so "exes", "ex" and "exe.txt" pass.
    EXPECT_EQ(QVAttachment::blockedExtensions(), (QStringList{"COM", "EXE", "BAT", "CMD"}));
    for (const char *blocked : {"EXE", "exe", "Exe", "eXe", "com", "BAT", "Cmd"})
        EXPECT_TRUE(QVAttachment::isExtensionBlocked(blocked)) << blocked;
    for (const char *allowed : {"txt", "", "exe.txt", "exes", "ex", "png"})
        EXPECT_FALSE(QVAttachment::isExtensionBlocked(allowed)) << allowed;

    // MIME lookups ignore the extension's letter case ("PDF") and answer an empty string for
    // anything unknown or empty, in both directions.
    EXPECT_EQ(QVAttachment::MIMETypeFromExtension("png"), "image/png");
    EXPECT_EQ(QVAttachment::MIMETypeFromExtension("PDF"), "application/pdf");
    EXPECT_EQ(QVAttachment::MIMETypeFromExtension(""), "");
    EXPECT_EQ(QVAttachment::extensionFromMIMEType("image/png"), "png");
    EXPECT_EQ(QVAttachment::extensionFromMIMEType("no/such-type"), "");
    EXPECT_EQ(QVAttachment::MIMETypeFromUTI("public.jpeg"), "image/jpeg");
    EXPECT_EQ(QVAttachment::MIMETypeFromUTI("com.example.unknown"), "");
}

// ---- Upload checks

TEST_F(AttachmentFilesTest, RefusedExtensionsInAnyLetterCase)
{
    // A limit of 100 MB keeps the 10-byte files far within the size check, so only the extension
    // decides each case.
    QVXMessageSettings::setString("100", kMaxUploadFileSizeKey);
    const struct {
        const char *name;
        bool refused;
    } cases[] = {
        {"setup.exe", true}, {"SETUP.EXE", true},  {"Setup.ExE", true}, {"run.bat", true}, {"x.cmd", true},
        {"y.COM", true},     {"a.exe.txt", false}, {"exe", false},      {"a.exec", false}, {"notes.txt", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = attachmentOf(QStringLiteral("m-") + c.name, c.name);
        writeFile(a->localFileURL(), 10);
        const QList<Posted> out = upload(*a);
        // Exactly one post either way: the failure with code 1100 and the attachment as its
        // object, or the selection whose object is the message uid.
        ASSERT_EQ(out.size(), 1);
        if (c.refused) {
            EXPECT_EQ(out[0].name, kAttachmentUploadDidFailNotification);
            EXPECT_EQ(errorOf(out[0]).domain, QVXNetworkRequestErrorDomain);
            EXPECT_EQ(errorOf(out[0]).code, 1100);
            EXPECT_EQ(errorOf(out[0]).localizedDescription, "Unsupported file type");
            EXPECT_EQ(out[0].object.value<QVAttachmentPtr>(), a);
        } else {
            EXPECT_EQ(out[0].name, kDidSelectAttachmentNotification);
            EXPECT_EQ(out[0].object.toString(), QStringLiteral("m-") + c.name);
        }
    }
    // A refused extension is refused before the file is looked at.
    auto missing = attachmentOf("m-missing-exe", "gone.EXE");
    const QList<Posted> out = upload(*missing);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(errorOf(out[0]).code, 1100);
}

TEST_F(AttachmentFilesTest, SizeLimit)
{
    // The limit is counted in MB of 1048576 bytes: with "2", a file of 2097152 bytes passes and
    // one of 2097153 fails.
    constexpr qint64 MiB = 1048576;
    const struct {
        const char *name;
        QVariant stored; // invalid: nothing stored
        qint64 size;
        bool refused;
        // The failure text quotes the limit as it was stored (" 1 MB" with its spaces), or "0"
        // when none is stored; limitText is nullptr only in rows that pass.
        const char *limitText;
    } cases[] = {
        {"exactly at the limit", QString("2"), 2 * MiB, false, "2"},
        {"one byte more", QString("2"), 2 * MiB + 1, true, "2"},
        {"limit text with a unit", QString(" 1 MB"), MiB + 1, true, " 1 MB"},
        {"no limit, empty file", QVariant(), 0, false, nullptr},
        {"no limit, one byte", QVariant(), 1, true, "0"},
        {"limit not a number", QString("lots"), 1, true, "lots"},
        {"limit stored as a number", QVariant(qint64(1)), MiB, false, "1"},
        {"huge limit", QString("99999999999999999999"), 5 * MiB, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // setObject lets a row store a number rather than text; an invalid row removes the key,
        // and then only an empty file passes.
        if (c.stored.isValid())
            QVXMessageSettings::sharedUserDefaults().setObject(kMaxUploadFileSizeKey, c.stored);
        else
            QVXMessageSettings::removeObjectForKey(kMaxUploadFileSizeKey);
        auto a = attachmentOf(QStringLiteral("m-") + c.name, "file.bin");
        writeFile(a->localFileURL(), c.size);
        const QList<Posted> out = upload(*a);
        ASSERT_EQ(out.size(), 1);
        if (c.refused) {
            EXPECT_EQ(out[0].name, kAttachmentUploadDidFailNotification);
            EXPECT_EQ(errorOf(out[0]).domain, QVXNetworkRequestErrorDomain);
            EXPECT_EQ(errorOf(out[0]).code, 1012);
            EXPECT_EQ(errorOf(out[0]).localizedDescription,
                      QStringLiteral("This file is too large to send. Files can be up to %1 MB.").arg(c.limitText));
        } else {
            EXPECT_EQ(out[0].name, kDidSelectAttachmentNotification);
        }
    }
}

TEST_F(AttachmentFilesTest, AMissingFileReportsTheFileSystemsError)
{
    QVXMessageSettings::setString("10", kMaxUploadFileSizeKey);
    auto a = attachmentOf("m-1", "never-written.png");
    const QList<Posted> out = upload(*a);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0].name, kAttachmentUploadDidFailNotification);
    EXPECT_EQ(errorOf(out[0]).domain, kFileSystemErrorDomain);
    // A file that was never written fails with the system's ENOENT in the file-system domain, and
    // the description starts with the file name followed by ": ".
    EXPECT_EQ(errorOf(out[0]).code, ENOENT);
    EXPECT_TRUE(errorOf(out[0]).localizedDescription.startsWith("never-written.png: "));
}

TEST_F(AttachmentFilesTest, TransferNotificationsArriveLaterOnTheMainThread)
{
    // The .exe name makes the upload fail at the extension check, so the test needs no server.
    auto a = attachmentOf("m-1", "a.exe");
    writeFile(a->localFileURL(), 1);
    // Only the observers of this attachment hear of it.
    auto other = attachmentOf("m-2", "b.exe");
    int forA = 0, forOther = 0;
    // The QVariant after the handler limits an observer to posts whose object is that attachment,
    // which is why a counts 1 and other counts 0.
    NotificationCenter::defaultCenter().addObserver(
        kAttachmentUploadDidFailNotification, &observer, [&](const Notification &) { ++forA; }, QVariant::fromValue(a));
    NotificationCenter::defaultCenter().addObserver(
        kAttachmentUploadDidFailNotification, &observer, [&](const Notification &) { ++forOther; },
        QVariant::fromValue(other));
    posted.clear();
    a->uploadToServer();
    // Right after uploadToServer returns nothing has arrived; only draining the event queue
    // delivers the one post, on the application's thread.
    EXPECT_TRUE(posted.isEmpty()); // queued, never inline
    drainEvents();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_TRUE(posted[0].onMainThread);
    EXPECT_EQ(forA, 1);
    EXPECT_EQ(forOther, 0);
}

// The screens hear transfers through StoreEvents: each announcement as the message it is about, the user
// info's uid first, else the attachment's message; both ends of a transfer reach the same signal.
TEST_F(AttachmentFilesTest, StoreEventsTellTransfersByTheirMessage)
{
    auto a = attachmentOf("m-1", "a.png");
    StoreEvents events;
    QStringList seen;
    QObject::connect(&events, &StoreEvents::downloadProgressed, &events,
                     [&](const QString &uid, double p) { seen << QStringLiteral("down %1 %2").arg(uid).arg(p); });
    QObject::connect(&events, &StoreEvents::uploadProgressed, &events,
                     [&](const QString &uid, double p) { seen << QStringLiteral("up %1 %2").arg(uid).arg(p); });
    QObject::connect(&events, &StoreEvents::downloadEnded, &events,
                     [&](const QString &uid, bool ok) { seen << QStringLiteral("down end %1 %2").arg(uid).arg(ok); });
    QObject::connect(&events, &StoreEvents::uploadEnded, &events,
                     [&](const QString &uid, bool ok) { seen << QStringLiteral("up end %1 %2").arg(uid).arg(ok); });
    const QVariant object = QVariant::fromValue(a);
    const QVariantMap otherUid = AttachmentDownloadInfo{QStringLiteral("m-9")}.toUserInfo();
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // A progress value reaches the signal unchanged, even -1 for an upload.
    center.post(kAttachmentDownloadUpdateProgressNotification, object, AttachmentProgressInfo{0.25}.toUserInfo());
    center.post(kAttachmentUploadUpdateProgressNotification, object, AttachmentProgressInfo{-1}.toUserInfo());
    center.post(kAttachmentDownloadDidSuccessNotification, object);
    // With no object the uid in the user info alone names the message, here m-9.
    center.post(kAttachmentDownloadDidSuccessNotification, QVariant(), otherUid);
    center.post(kAttachmentDownloadDidFailNotification, object, AttachmentFailureInfo{}.toUserInfo());
    // When both are given the user info's uid wins over the attachment's message, so this upload
    // end is told as m-9.
    center.post(kAttachmentUploadDidSuccessNotification, object, otherUid);
    center.post(kAttachmentUploadDidFailNotification, object);
    // A fetched thumbnail is not a transfer end: eight posts give seven entries, none from this
    // one.
    center.post(kAttachmentThumbnailDidFetchNotification, object);
    EXPECT_EQ(seen,
              (QStringList{"down m-1 0.25", "up m-1 -1", "down end m-1 1", "down end m-9 1", "down end m-1 0",
                           "up end m-9 1", "up end m-1 0"}));
}

TEST_F(AttachmentFilesTest, WithoutATokenNothingStartsAndTheFailureIsReported)
{
    // The empty-token environment replaces the fixture's "tok" for this test only; TearDown
    // uninstalls it.
    EntityEnvironment::install(std::make_shared<TokenOnly>(QString()));
    QVXMessageSettings::setString("10", kMaxUploadFileSizeKey);
    auto a = attachmentOf("m-1", "a.png");
    // The file id is set so that fetchThumbnail gets past the check that, in the next test, makes
    // it post nothing at all.
    a->setFid("F1");
    writeFile(a->localFileURL(), 10);

    QList<Posted> out = upload(*a);
    ASSERT_EQ(out.size(), 1); // no attachment selection: no upload is pending
    EXPECT_EQ(out[0].name, kAttachmentUploadDidFailNotification);
    EXPECT_EQ(errorOf(out[0]).code, QVXNetworkErrorMissingToken);

    posted.clear();
    a->downloadToDisk();
    a->fetchThumbnail();
    drainEvents();
    // The two failures arrive in call order, the download's first and the thumbnail's second.
    ASSERT_EQ(posted.size(), 2);
    EXPECT_EQ(posted[0].name, kAttachmentDownloadDidFailNotification);
    EXPECT_EQ(errorOf(posted[0]).code, QVXNetworkErrorMissingToken);
    EXPECT_EQ(posted[1].name, kAttachmentThumbnailDidFailNotification);
    EXPECT_TRUE(a->hasLocalFile()); // the file that was there stays
}

TEST_F(AttachmentFilesTest, NoThumbnailFetchWithoutAFileId)
{
    auto a = attachmentOf("m-1", "a.png");
    posted.clear();
    a->fetchThumbnail();
    drainEvents();
    // With no fid set, fetchThumbnail posts not even a failure: nothing is queued, so posted stays
    // empty after draining.
    EXPECT_TRUE(posted.isEmpty());
}

} // namespace
} // namespace tarnel::test
