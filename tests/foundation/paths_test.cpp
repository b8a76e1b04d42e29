// Private folders and files: what is made the user's alone, and what is left as it is.
#include "foundation/Paths.h"

#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// Owner-only modes that private folders (rwx) and files (rw) must end up with, beside the usual
// open modes in which group and others may read, and enter folders.
constexpr QFile::Permissions kFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions kOpenFolder =
    kFolder | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
constexpr QFile::Permissions kOpenFile = kFile | QFile::ReadGroup | QFile::ReadOther;

QFile::Permissions mode(const QString &path)
{
    // The User bits describe the current user's access rather than the stored mode, so they are
    // masked out before comparing with the Owner/Group/Other constants.
    return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

void writeFile(const QString &path, QFile::Permissions permissions)
{
    // Creates or truncates an empty file, then sets its mode. A failed ASSERT returns only from
    // this helper, not from the calling test.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::setPermissions(path, permissions));
}

} // namespace

TEST(PrivatePaths, AFolderIsPrivateFromItsTopDownAndNothingAboveChanges)
{
    const QString base = test::home() + QStringLiteral("/base");
    ASSERT_TRUE(QDir().mkpath(base));
    ASSERT_TRUE(QFile::setPermissions(base, kOpenFolder));
    const QString top = base + QStringLiteral("/media");
    ASSERT_TRUE(QDir().mkpath(top));
    ASSERT_TRUE(QFile::setPermissions(top, kOpenFolder));

    // With a top given, every folder from top down to the leaf becomes owner-only, and "u%2F1" is
    // made as one literal component. The base folder above top keeps its open mode.
    ASSERT_TRUE(Paths::makePrivateFolder(top + QStringLiteral("/attachment/u%2F1"), top));
    EXPECT_EQ(mode(base), kOpenFolder);
    for (const QString &dir : {top, top + QStringLiteral("/attachment"), top + QStringLiteral("/attachment/u%2F1")})
        EXPECT_EQ(mode(dir), kFolder) << dir.toStdString();

    // Without a top only the folder itself; a top that is not above it is refused.
    const QString alone = base + QStringLiteral("/alone");
    ASSERT_TRUE(Paths::makePrivateFolder(alone));
    EXPECT_EQ(mode(alone), kFolder);
    EXPECT_EQ(mode(base), kOpenFolder);
    // "mediax" starts with the characters of "media" but is not below top, so the call fails and
    // creates nothing.
    EXPECT_FALSE(Paths::makePrivateFolder(base + QStringLiteral("/mediax/y"), top));
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/mediax")));
}

TEST(PrivatePaths, ATreeBecomesPrivateButWhatALinkPointsToDoesNot)
{
    const QString root = test::home() + QStringLiteral("/media");
    const QString outside = test::home() + QStringLiteral("/outside.txt");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b")));
    for (const QString &dir : {root, root + QStringLiteral("/a"), root + QStringLiteral("/a/b")})
        ASSERT_TRUE(QFile::setPermissions(dir, kOpenFolder));
    writeFile(root + QStringLiteral("/a/b/photo.jpg"), kOpenFile);
    writeFile(root + QStringLiteral("/.hidden"), kOpenFile);
    writeFile(outside, kOpenFile);
    // A symlink inside the tree that points to a file outside it.
    ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/a/link")));

    // The walk reaches nested folders and hidden files, but the link's target outside keeps its
    // open mode.
    Paths::makePrivateTree(root);
    for (const QString &dir : {root, root + QStringLiteral("/a"), root + QStringLiteral("/a/b")})
        EXPECT_EQ(mode(dir), kFolder) << dir.toStdString();
    EXPECT_EQ(mode(root + QStringLiteral("/a/b/photo.jpg")), kFile);
    EXPECT_EQ(mode(root + QStringLiteral("/.hidden")), kFile);
    EXPECT_EQ(mode(outside), kOpenFile);

    // Named directly, the same outside file is tightened. A path that does not exist still returns
    // true.
    EXPECT_TRUE(Paths::makePrivateFile(outside));
    EXPECT_EQ(mode(outside), kFile);
    EXPECT_TRUE(Paths::makePrivateFile(test::home() + QStringLiteral("/missing")));
}

TEST(PrivatePaths, TheProgramsFoldersAreTheUsersAloneAndOpenOnesAreTightened)
{
    // With TARNEL_HOME (tests, a second profile) and without it (the user's XDG folders, here in a scratch home).
    const QString scratch = test::home() + QStringLiteral("/xdg");
    // Saved so TARNEL_HOME can be put back after the XDG case unsets it.
    const QByteArray tarnelHome = qgetenv("TARNEL_HOME");
    struct Case {
        const char *what;
        bool xdg;
        QStringList folders; // config, data, documents, logs, cache
    };
    const Case cases[] = {
        {"TARNEL_HOME",
         false,
         {test::home() + "/config", test::home() + "/data", test::home() + "/documents", test::home() + "/logs",
          test::home() + "/cache"}},
        {"XDG folders",
         true,
         {scratch + "/config/Tarnel", scratch + "/data/Tarnel", scratch + "/data/Tarnel/Documents",
          scratch + "/data/Tarnel/Logs", scratch + "/cache/Tarnel"}},
    };
    // The TARNEL_HOME case runs with the runner's environment and expects flat folders. The XDG
    // case unsets TARNEL_HOME and points the three XDG variables into scratch, where documents and
    // logs nest inside the data folder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.xdg) {
            qunsetenv("TARNEL_HOME");
            qputenv("XDG_CONFIG_HOME", (scratch + "/config").toUtf8());
            qputenv("XDG_DATA_HOME", (scratch + "/data").toUtf8());
            qputenv("XDG_CACHE_HOME", (scratch + "/cache").toUtf8());
        }
        // An older version left the data folder open to others.
        ASSERT_TRUE(QDir().mkpath(c.folders[1]));
        // The data folder already exists with an open mode, so the getters below must tighten an
        // existing folder, not only set modes on ones they create.
        ASSERT_TRUE(QFile::setPermissions(c.folders[1], kOpenFolder));
        // Each getter returns its path and leaves the folder existing and owner-only, as the loop
        // below checks.
        const QStringList made = {Paths::configDir(), Paths::dataDir(), Paths::documentsDir(), Paths::logsDir(),
                                  Paths::cacheDir()};
        EXPECT_EQ(made, c.folders);
        for (const QString &folder : c.folders)
            EXPECT_EQ(mode(folder), kFolder) << folder.toStdString();
        // Removed behind the program's back (a wipe), a folder comes back private.
        ASSERT_TRUE(QDir(c.folders[4]).removeRecursively());
        // Asking for the cache folder again after it was removed brings it back with the private
        // mode.
        EXPECT_EQ(mode(Paths::cacheDir()), kFolder);
    }
    // Puts the environment back so later tests see the TARNEL_HOME layout again.
    qputenv("TARNEL_HOME", tarnelHome);
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qunsetenv(name);
}

TEST(PrivatePaths, TheFilesOfAFolderBecomePrivateButNotThoseBelowOrBehindALink)
{
    const QString folder = test::home() + QStringLiteral("/files");
    const QString outside = test::home() + QStringLiteral("/outside.txt");
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/below")));
    writeFile(folder + QStringLiteral("/linphonerc"), kOpenFile);
    writeFile(folder + QStringLiteral("/.hidden"), kOpenFile);
    writeFile(folder + QStringLiteral("/below/kept.txt"), kOpenFile);
    writeFile(outside, kOpenFile);
    ASSERT_TRUE(QFile::link(outside, folder + QStringLiteral("/link")));

    // Only the folder's direct files, hidden ones included, are tightened. The file in a subfolder
    // and the link's target keep their open mode.
    Paths::makePrivateFiles(folder);
    EXPECT_EQ(mode(folder + QStringLiteral("/linphonerc")), kFile);
    EXPECT_EQ(mode(folder + QStringLiteral("/.hidden")), kFile);
    EXPECT_EQ(mode(folder + QStringLiteral("/below/kept.txt")), kOpenFile);
    EXPECT_EQ(mode(outside), kOpenFile);
}

TEST(SafeFileNames, ASendersNameIsReducedToOneHarmlessNameInsideItsFolder)
{
    struct Case {
        QString name;
        QString safe;
    };
    // The names are long enough to force trimming. "a"×300 + ".pdf" keeps the extension and cuts
    // the stem to 196, making 200 bytes in all. With no extension the result is 200 a's. A 31-byte
    // extension is dropped.
    const QString longStem = QString(300, QLatin1Char('a'));
    // At 3 bytes per character, 65 + ".txt" is 195 + 4 = 199 bytes. A 66th character would reach
    // 202.
    const QString cjk = QString(100, QChar(0x5b57)); // three bytes each in UTF-8
    // Only the last component survives either kind of separator. Leading dots are stripped, so no
    // result is hidden. Bidi, zero-width and control characters and NUL are removed, while accents
    // and emoji stay. A 4-byte emoji that would push 194 + 4 + 4 past 200 bytes is dropped whole,
    // never split.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../x", "x"},
        {"a/../../x", "x"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\boot.ini", "boot.ini"},
        {"../.config/autostart/x.desktop", "x.desktop"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"a/", ""},
        {".bashrc", "bashrc"},
        {"...hidden.txt", "hidden.txt"},
        {QString::fromUtf8("\u202Egnp.sh"), "gnp.sh"},
        {QString::fromUtf8("report\u202Efdp.exe"), "reportfdp.exe"},
        {QString::fromUtf8("a\u2066b\u2069\u200Bc\u200F.txt"), "abc.txt"},
        {QString::fromUtf8("\u200E.hidden"), "hidden"},
        {QString("li") + QChar(0) + "ne\n\tbreak\x7f.txt", "linebreak.txt"},
        {QString::fromUtf8("caf\u00e9 \U0001F600.png"), QString::fromUtf8("caf\u00e9 \U0001F600.png")},
        {longStem + ".pdf", QString(196, QLatin1Char('a')) + ".pdf"},
        {longStem, QString(200, QLatin1Char('a'))},
        {longStem + "." + QString(30, QLatin1Char('e')), QString(200, QLatin1Char('a'))},
        {cjk + ".txt", QString(65, QChar(0x5b57)) + ".txt"},
        {QString(99, QLatin1Char('b')) + QString::fromUtf8("\U0001F600\U0001F600") + ".txt",
         QString(99, QLatin1Char('b')) + QString::fromUtf8("\U0001F600\U0001F600") + ".txt"},
        {QString(194, QLatin1Char('b')) + QString::fromUtf8("\U0001F600") + ".txt",
         QString(194, QLatin1Char('b')) + ".txt"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Paths::safeFileName(c.name), c.safe) << c.name.toStdString();
        // Each result fits kMaxFileNameBytes in UTF-8, and with a fallback given, a name that
        // reduces to empty becomes the fallback.
        EXPECT_LE(Paths::safeFileName(c.name).toUtf8().size(), Paths::kMaxFileNameBytes);
        EXPECT_EQ(Paths::safeFileName(c.name, "Unknown"), c.safe.isEmpty() ? QString("Unknown") : c.safe);
    }
}

TEST(SafeFileNames, APathInAFolderIsOnlyEverDirectlyInsideIt)
{
    const QString folder = test::home() + QStringLiteral("/chosen");
    ASSERT_TRUE(QDir().mkpath(folder));
    // canonicalFilePath resolves links in the folder's own path, so expected results use the real
    // location, with or without a trailing slash on folder.
    const QString real = QFileInfo(folder).canonicalFilePath();
    EXPECT_EQ(Paths::pathInFolder(folder, "x.txt"), real + "/x.txt");
    EXPECT_EQ(Paths::pathInFolder(folder + "/", "x (2).txt"), real + "/x (2).txt");
    // Names that are not already one plain component are refused with an empty string rather than
    // cleaned: traversal, dot names, empty, absolute, a backslash, or too long.
    for (const QString &bad : {QString("../x"), QString(".."), QString("."), QString(""), QString("/etc/passwd"),
                               QString("a\\b"), QString(256, QLatin1Char('n'))})
        EXPECT_EQ(Paths::pathInFolder(folder, bad), QString()) << bad.toStdString();
    // A name taken by a link (to a file outside, or dangling) is not a place inside the folder.
    writeFile(test::home() + QStringLiteral("/outside.txt"), kFile);
    ASSERT_TRUE(QFile::link(test::home() + QStringLiteral("/outside.txt"), folder + QStringLiteral("/planted.txt")));
    ASSERT_TRUE(QFile::link(test::home() + QStringLiteral("/nowhere"), folder + QStringLiteral("/dangling")));
    // A name already taken by a symlink, whether it points outside or dangles, is refused, and so
    // is any name in a folder that does not exist.
    EXPECT_EQ(Paths::pathInFolder(folder, "planted.txt"), QString());
    EXPECT_EQ(Paths::pathInFolder(folder, "dangling"), QString());
    EXPECT_EQ(Paths::pathInFolder(test::home() + QStringLiteral("/missing"), "x.txt"), QString());
}
