// The servers a test program starts (prosody, kamailio and its workers) end with the program, however it
// ends: here a second copy of this program starts them and then dies of SIGKILL or an abort.
#include "support/ChildProcess.h"
#include "support/Kamailio.h"
#include "support/PeerProcesses.h"
#include "support/ProsodyServer.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace tarnel::test;

namespace {

// The state letter of a process from /proc; 0 when there is no such process.
char stateOf(const QString &statPath, qint64 *group = nullptr)
{
    QFile f(statPath);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    // "pid (name) S ppid pgrp ...": the name may hold anything, so read from its closing parenthesis.
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (close < 0 || fields.size() < 3)
        return 0;
    if (group)
        *group = fields.at(2).toLongLong();
    return fields.at(0).isEmpty() ? 0 : fields.at(0).at(0);
}

bool isLive(char state) { return state != 0 && state != 'Z' && state != 'X'; }

// The live processes of a process group.
int liveMembersOf(qint64 group)
{
    int n = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toLongLong(&number);
        if (!number)
            continue;
        qint64 pgrp = 0;
        if (isLive(stateOf(QStringLiteral("/proc/%1/stat").arg(entry), &pgrp)) && pgrp == group)
            ++n;
    }
    return n;
}

} // namespace

// Run by the test below in a second copy of this program: starts the peers, then dies as "how" says.
static const ChildEntry startPeersThenDieChild("start-peers-then-die", [] {
    ProsodyServer prosody;
    QString error;
    if (!prosody.start(&error)) {
        std::fprintf(stderr, "prosody did not start: %s\n", qPrintable(error));
        return 1;
    }
    report(QStringLiteral("prosody"), QString::number(prosody.processId()));
    Kamailio kamailio;
    if (Kamailio::isAvailable() && kamailio.start())
        report(QStringLiteral("kamailio"), QString::number(kamailio.processId()));
    if (childArgument(QStringLiteral("how")) == QLatin1String("kill"))
        std::raise(SIGKILL);
    std::abort();
});

TEST(PeerProcesses, EndWithTheTestProgramHoweverItEnds)
{
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    for (const char *how : {"kill", "abort"}) {
        SCOPED_TRACE(how);
        const std::unique_ptr<QProcess> child = startChild(QStringLiteral("start-peers-then-die"), {{"how", how}});
        ASSERT_TRUE(child->waitForFinished(120000));
        EXPECT_EQ(child->exitStatus(), QProcess::CrashExit);
        const QByteArray out = child->readAllStandardOutput();
        const QMap<QString, QString> started = childReport(out);
        const qint64 prosody = started.value(QStringLiteral("prosody")).toLongLong();
        const qint64 kamailio = started.value(QStringLiteral("kamailio")).toLongLong();
        ASSERT_GT(prosody, 0) << out.toStdString() << child->readAllStandardError().toStdString();
        EXPECT_EVENTUALLY(liveMembersOf(prosody), 0, 30000) << "prosody outlived the program";
        if (Kamailio::isAvailable()) {
            ASSERT_GT(kamailio, 0);
            EXPECT_EVENTUALLY(liveMembersOf(kamailio), 0, 30000)
                << "kamailio or one of its workers outlived the program";
        }
    }
    // Only prosody was checked: a pass would claim kamailio's workers too.
    TARNEL_REQUIRE_PEER(Kamailio::isAvailable(), "kamailio");
}

// A port that another program took between the check that it was free and prosody's own bind is not prosody's:
// a start there fails and says so, instead of handing the tests a server that is someone else's; a port the
// server chose itself is chosen again.
TEST(PeerProcesses, ProsodyIsReadyOnlyOnAPortItHoldsItself)
{
    TARNEL_REQUIRE_PEER(ProsodyServer::isAvailable(), "prosody");
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(PeerProcesses::listenerOf(other.serverPort(), QCoreApplication::applicationPid()),
              PeerProcesses::Listener::Process);
    {
        ProsodyServer prosody;
        prosody.setPort(other.serverPort());
        QString error;
        EXPECT_FALSE(prosody.start(&error));
        EXPECT_TRUE(prosody.portTaken()) << error.toStdString();
        EXPECT_FALSE(prosody.isRunning());
    }
    ProsodyServer prosody;
    QString error;
    ASSERT_TRUE(prosody.start(&error)) << error.toStdString();
    EXPECT_FALSE(prosody.portTaken());
    EXPECT_EQ(PeerProcesses::listenerOf(prosody.port(), prosody.processId()), PeerProcesses::Listener::Process);
    EXPECT_EQ(PeerProcesses::listenerOf(prosody.port(), QCoreApplication::applicationPid()),
              PeerProcesses::Listener::Other);
}
