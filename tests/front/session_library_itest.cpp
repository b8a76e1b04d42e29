// The session library as the program opens it, from a program that links the front only (as the program
// does): nothing of the SIP stack is mapped before it is opened (nor, in the program, the number formatting's
// libphonenumber), the library opens off the main thread and registers every screen family, the SIP stack,
// the address book's client and FFmpeg come only on a call into them or when the front asks for them, and one
// that cannot be opened is a failure with its reason, never a crash. The same tests run against the session
// library linked as usual (TARNEL_SESSION_LIBRARY_DEFERRED=0, the form of every architecture but x86-64),
// where those libraries come with it.
#include "foundation/LateLibraries.h"
#include "foundation/net/SipStackReads.h"
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/SessionLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <dlfcn.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The files of this process's mapped libraries whose name holds `part`.
QStringList mappedLibraries(const QString &part)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no /proc/self/maps>")};
    QStringList found;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString path = QString::fromUtf8(line.mid(line.indexOf('/')));
        if (line.contains('/') && path.section(u'/', -1).contains(part) && !found.contains(path))
            found << path;
    }
    return found;
}

// Whether the session library under test opens the SIP stack, the address book's client and FFmpeg late.
bool deferred() { return qEnvironmentVariable("TARNEL_SESSION_LIBRARY_DEFERRED") != QStringLiteral("0"); }

using WriteClip = bool (*)(const QByteArray &, int, const QString &, QString *);
using ClipLength = std::optional<qint64> (*)(const QString &);
constexpr char kWriteClipSymbol[] = "_ZN6tarnel12writeAacFileERK10QByteArrayiRK7QStringPS3_";
constexpr char kClipLengthSymbol[] = "_ZN6tarnel21audioFileMillisecondsERK7QString";
constexpr char kLibrariesSymbol[] = "_ZN6tarnel8deferred9librariesEv";

} // namespace

TEST(SessionLibraryTest, TheSipStackComesOnlyWithTheSessionLibrary)
{
    ASSERT_FALSE(qEnvironmentVariable(SessionLibrary::kPathVariable).isEmpty());
    EXPECT_EQ(mappedLibraries(QStringLiteral("liblinphone")), QStringList());
    EXPECT_EQ(mappedLibraries(QStringLiteral("libmediastreamer")), QStringList());
    EXPECT_EQ(mappedLibraries(QStringLiteral("libstrophe")), QStringList());
    EXPECT_EQ(mappedLibraries(QStringLiteral("libtarnel_session")), QStringList());

    // This test program links the address book's client and FFmpeg for its helpers: what the session opens
    // late is judged by what the session's opening adds.
    const char *const lateLibraries[] = {"liblinphone", "libmediastreamer", "libbellesip", "libebook", "libavformat",
                                         "libavcodec"};
    QMap<QString, QStringList> mappedBefore;
    for (const char *late : lateLibraries)
        mappedBefore[QLatin1String(late)] = mappedLibraries(QLatin1String(late));

    SessionLibrary library;
    EXPECT_EQ(library.path(), qEnvironmentVariable(SessionLibrary::kPathVariable));
    QSignalSpy loaded(&library, &SessionLibrary::loaded);
    QSignalSpy failed(&library, &SessionLibrary::failed);
    library.load();
    ASSERT_EVENTUALLY(loaded.count() + failed.count(), 1, 60000);
    ASSERT_EQ(failed.count(), 0) << failed.first().first().toString().toStdString();
    ASSERT_NE(library.factory(), nullptr);
    EXPECT_EQ(loaded.first().first().value<SessionFactory *>(), library.factory());
    EXPECT_NE(mappedLibraries(QStringLiteral("libtarnel_session")), QStringList());
    EXPECT_NE(mappedLibraries(QStringLiteral("libstrophe")), QStringList());

    // One copy of the front: the session's screens land in the front's registry.
    ScreenRegistry registry;
    library.factory()->registerScreens(registry);
    EXPECT_TRUE(registry.has(QStringLiteral("Main"), QStringLiteral("QVKLoginViewController")));
    EXPECT_TRUE(registry.has(QStringLiteral("QVKKeyPadViewController"), QStringLiteral("DesktopRootViewController")));
    EXPECT_TRUE(registry.has(QStringLiteral("QVKSettingsStoryboard"), QStringLiteral("QVKSettingsViewController")));

    // The SIP stack, the address book's client and FFmpeg are not the library's dependencies: open, with its
    // screens registered, it has mapped none of them. Linked as usual, they came with it.
    for (const char *late : lateLibraries) {
        if (deferred()) {
            EXPECT_EQ(mappedLibraries(QLatin1String(late)), mappedBefore[QLatin1String(late)]) << late;
        } else {
            EXPECT_NE(mappedLibraries(QLatin1String(late)), QStringList()) << late;
        }
    }

    // A function of theirs called from the session goes through its stand-in, which opens its library then
    // (here already mapped by the test program's helpers), and works as if linked: a clip written and its
    // length read back through FFmpeg (pointers, integers and structures by value in and out), from this thread.
    QLibrary session(library.path());
    const auto writeClip = reinterpret_cast<WriteClip>(session.resolve(kWriteClipSymbol));
    const auto clipLength = reinterpret_cast<ClipLength>(session.resolve(kClipLengthSymbol));
    ASSERT_NE(writeClip, nullptr);
    ASSERT_NE(clipLength, nullptr);
    EXPECT_EQ(clipLength(home() + QStringLiteral("/missing.m4a")), std::nullopt);
    QByteArray silence(2 * 8000 * 2, '\0'); // 2 s of 16-bit mono at 8 kHz
    QString error;
    ASSERT_TRUE(writeClip(silence, 8000, home() + QStringLiteral("/clip.m4a"), &error)) << error.toStdString();
    const std::optional<qint64> length = clipLength(home() + QStringLiteral("/clip.m4a"));
    ASSERT_TRUE(length);
    EXPECT_GE(*length, 2000); // the encoder's priming may add a frame, never a second
    EXPECT_LE(*length, 2150);
    if (deferred()) {
        EXPECT_EQ(mappedLibraries(QStringLiteral("liblinphone")), QStringList());
    }

    // Once the session has started, the front asks for the rest: all of it is loaded, off this thread.
    library.factory()->loadDeferredLibraries();
    for (const char *late : {"liblinphone++", "liblinphone.", "libmediastreamer", "libbellesip", "libebook-1.2",
                             "libedataserver"})
        EXPECT_EVENTUALLY(mappedLibraries(QLatin1String(late)).isEmpty(), false, 60000) << late;

    // Opened late and locally, the SIP stack still reads through the foundation's stand-ins (the SIP door's): the
    // loader bound belle-sip's calls there. Asked once its opening is through (the loader's lock waits for it).
    void *bellesip = dlopen("libbellesip.so.1", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(bellesip, nullptr);
    EXPECT_EQ(net::sipStackReadsBypassed(), std::nullopt);
    dlclose(bellesip);
}

// The library's own dependencies, as the loader resolves them: none of the late-opened trees where they are
// opened late, and every one of them where they are linked as usual.
TEST(SessionLibraryTest, TheSessionLibraryDoesNotDependOnTheSipStackTheAddressBookOrFFmpeg)
{
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {qEnvironmentVariable(SessionLibrary::kPathVariable)});
    ASSERT_TRUE(ldd.waitForFinished(60000));
    const QString loaded = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    ASSERT_TRUE(loaded.contains(QStringLiteral("libtarnel_ui_front.so"))) << loaded.toStdString();
    for (const char *library : {"liblinphone", "libmediastreamer", "libbellesip", "libebook", "libedataserver",
                                "libavformat", "libavcodec", "libavutil"})
        EXPECT_EQ(loaded.contains(QLatin1String(library)), !deferred()) << library << " in\n" << loaded.toStdString();
}

// A late library that cannot be loaded (an empty file of its name first on the loader's path) ends nothing: the
// session library opens, the check before each use names the library, a voice clip fails with that reason, and
// the other parts can serve. Seen by a program that links the front's foundation only, as the program does
// (this one links the address book's client and FFmpeg itself), started with that loader's path.
TEST(SessionLibraryTest, ALateLibraryThatCannotBeLoadedIsNamedAndItsPartGoesWithout)
{
    if (!deferred()) {
        // Linked as usual, there is nothing to open late: every part can serve.
        EXPECT_TRUE(lateLibraryUsable(LateLibrary::SipStack));
        EXPECT_TRUE(lateLibraryUsable(LateLibrary::AddressBook));
        EXPECT_TRUE(lateLibraryUsable(LateLibrary::MediaCodecs));
        // A missing one stops the session library from opening, and the loader's reason (what the start
        // window shows) names the library.
        const QString sessionPath = qEnvironmentVariable(SessionLibrary::kPathVariable);
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {sessionPath});
        ASSERT_TRUE(ldd.waitForFinished(60000));
        const QString linked = QString::fromLocal8Bit(ldd.readAllStandardOutput());
        QTemporaryDir broken;
        ASSERT_TRUE(broken.isValid());
        for (const char *prefix : {"libebook-1.2.so", "libavformat.so"}) {
            SCOPED_TRACE(prefix);
            const qsizetype at = linked.indexOf(QLatin1String(prefix));
            ASSERT_GE(at, 0) << linked.toStdString();
            const QString soname = linked.mid(at).section(u' ', 0, 0);
            QDir(broken.path()).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(broken.path()));
            QFile empty(broken.filePath(soname));
            ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
            empty.close();
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("LD_LIBRARY_PATH"), broken.path());
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(qEnvironmentVariable("TARNEL_LATE_LIBRARY_PROBE"),
                        {sessionPath, home() + QStringLiteral("/clip.m4a")});
            ASSERT_TRUE(child.waitForFinished(180000));
            const QString output = QString::fromLocal8Bit(child.readAll());
            EXPECT_TRUE(output.startsWith(QStringLiteral("session: ")) && output.section(u'\n', 0, 0).contains(soname))
                << output.toStdString();
        }
        return;
    }
    // The sonames the session library opens late, from the library itself.
    QLibrary session(qEnvironmentVariable(SessionLibrary::kPathVariable));
    using Libraries = QStringList (*)();
    const auto libraries = reinterpret_cast<Libraries>(session.resolve(kLibrariesSymbol));
    ASSERT_NE(libraries, nullptr) << session.errorString().toStdString();
    QString ebook;
    QString avformat;
    for (const QString &soname : libraries()) {
        if (soname.startsWith(QStringLiteral("libebook-1.2")))
            ebook = soname;
        if (soname.startsWith(QStringLiteral("libavformat")))
            avformat = soname;
    }
    ASSERT_FALSE(ebook.isEmpty()) << libraries().join(u' ').toStdString();
    ASSERT_FALSE(avformat.isEmpty()) << libraries().join(u' ').toStdString();
    QTemporaryDir broken;
    ASSERT_TRUE(broken.isValid());
    for (const QString &soname : {ebook, avformat}) {
        QFile empty(broken.filePath(soname));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    }
    const QString probe = qEnvironmentVariable("TARNEL_LATE_LIBRARY_PROBE");
    ASSERT_FALSE(probe.isEmpty());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), broken.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(probe, {session.fileName(), home() + QStringLiteral("/clip.m4a")});
    ASSERT_TRUE(child.waitForFinished(180000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("session: open\n"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("address book: %1 cannot be loaded: ").arg(ebook))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("media codecs: %1 cannot be loaded: ").arg(avformat)))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("sip stack: usable\n"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("clip: %1 cannot be loaded: ").arg(avformat))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("probe done\n"))) << output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home() + QStringLiteral("/clip.m4a")));
}

// What the program itself loads before its first window: its libraries' whole tree, as the dynamic loader
// resolves it (this test program links the address book's client for its helpers, which brings libphonenumber
// of its own, so its own mappings cannot tell). The number formatting's libphonenumber, with libprotobuf, is the
// session library's, as is the SIP stack.
TEST(SessionLibraryTest, TheProgramLoadsNeitherTheSipStackNorTheNumberFormattingAtStart)
{
    const QString program =
        QFileInfo(qEnvironmentVariable(SessionLibrary::kPathVariable)).dir().filePath(QStringLiteral("tarnel"));
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
    QProcess ldd;
    ldd.start(QStringLiteral("ldd"), {program});
    ASSERT_TRUE(ldd.waitForFinished(60000));
    const QString loaded = QString::fromLocal8Bit(ldd.readAllStandardOutput());
    ASSERT_TRUE(loaded.contains(QStringLiteral("libtarnel_account.so"))) << loaded.toStdString();
    for (const char *library : {"libphonenumber", "libprotobuf", "liblinphone", "libtarnel_session"})
        EXPECT_FALSE(loaded.contains(QLatin1String(library))) << library << " in\n" << loaded.toStdString();
}

TEST(SessionLibraryTest, ALibraryThatCannotServeIsOneFailureWithItsReason)
{
    const QString notALibrary = home() + QStringLiteral("/libtarnel_session.so");
    QFile text(notALibrary);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a library\n");
    text.close();
    const QStringList front = mappedLibraries(QStringLiteral("libtarnel_account"));
    ASSERT_EQ(front.size(), 1);

    struct Case {
        const char *name;
        QString path;
        QString reason; // a part of the error
    };
    const Case cases[] = {
        {"no such file", QStringLiteral("/nonexistent/libtarnel_session.so"),
         QStringLiteral("/nonexistent/libtarnel_session.so")},
        {"not a library", notALibrary, notALibrary},
        {"a library without the entry point", front.first(), QStringLiteral("has no tarnel_session_factory")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SessionLibrary library(c.path);
        QSignalSpy loaded(&library, &SessionLibrary::loaded);
        QSignalSpy failed(&library, &SessionLibrary::failed);
        library.load();
        library.load(); // a second call does nothing
        ASSERT_EVENTUALLY(failed.count(), 1, 30000);
        tarnel::test::nothingHappensFor(50, "No second failure follows", [&] {
            return failed.count() == 1 && loaded.count() == 0 && library.factory() == nullptr
                && failed.first().first().toString().contains(c.reason)
                && log.contains(QStringLiteral("the session library cannot be opened: "));
        });
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(loaded.count(), 0);
        EXPECT_EQ(library.factory(), nullptr);
        EXPECT_TRUE(failed.first().first().toString().contains(c.reason))
            << failed.first().first().toString().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("the session library cannot be opened: ")));
    }
}
