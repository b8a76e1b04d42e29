// The session library as the program opens it, from a program that links the front only (as the program
// does): nothing of the SIP stack is mapped before it is opened (nor, in the program, the number formatting's
// libphonenumber), the library opens off the main thread and registers every screen family, and one that
// cannot be opened is a failure with its reason, never a crash.
#include "support/LogCapture.h"
#include "support/TestKit.h"
#include "ui/common/ScreenRegistry.h"
#include "ui/shell/SessionLibrary.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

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

} // namespace

TEST(SessionLibraryTest, TheSipStackComesOnlyWithTheSessionLibrary)
{
    ASSERT_FALSE(qEnvironmentVariable(SessionLibrary::kPathVariable).isEmpty());
    EXPECT_EQ(mappedLibraries(QStringLiteral("liblinphone")), QStringList());
    EXPECT_EQ(mappedLibraries(QStringLiteral("libmediastreamer")), QStringList());
    EXPECT_EQ(mappedLibraries(QStringLiteral("libstrophe")), QStringList());
    EXPECT_EQ(mappedLibraries(QStringLiteral("libtarnel_session")), QStringList());

    SessionLibrary library;
    EXPECT_EQ(library.path(), qEnvironmentVariable(SessionLibrary::kPathVariable));
    QSignalSpy loaded(&library, &SessionLibrary::loaded);
    QSignalSpy failed(&library, &SessionLibrary::failed);
    library.load();
    ASSERT_EVENTUALLY(loaded.count() + failed.count(), 1, 60000);
    ASSERT_EQ(failed.count(), 0) << failed.first().first().toString().toStdString();
    ASSERT_NE(library.factory(), nullptr);
    EXPECT_EQ(loaded.first().first().value<SessionFactory *>(), library.factory());
    EXPECT_NE(mappedLibraries(QStringLiteral("liblinphone")), QStringList());
    EXPECT_NE(mappedLibraries(QStringLiteral("libtarnel_session")), QStringList());

    // One copy of the front: the session's screens land in the front's registry.
    ScreenRegistry registry;
    library.factory()->registerScreens(registry);
    EXPECT_TRUE(registry.has(QStringLiteral("Main"), QStringLiteral("QVKLoginViewController")));
    EXPECT_TRUE(registry.has(QStringLiteral("QVKKeyPadViewController"), QStringLiteral("DesktopRootViewController")));
    EXPECT_TRUE(registry.has(QStringLiteral("QVKSettingsStoryboard"), QStringLiteral("QVKSettingsViewController")));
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
        processEventsFor(50);
        EXPECT_EQ(failed.count(), 1);
        EXPECT_EQ(loaded.count(), 0);
        EXPECT_EQ(library.factory(), nullptr);
        EXPECT_TRUE(failed.first().first().toString().contains(c.reason))
            << failed.first().first().toString().toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("the session library cannot be opened: ")));
    }
}
