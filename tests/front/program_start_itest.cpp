// The program's own start, run as the desktop runs it (offscreen here), read through its log: a stored
// account's start shows its window before it asks the keychain, and opens the session library only once the
// keychain has answered.
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXUserProfile.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"
#include "ui/shell/SessionLibrary.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

const QString kWindowShown = QStringLiteral("first window shown, the keychain asked");
// What the keychain's answer logs: a secret in hand, or the setting's password for this run.
const QString kKeychainAnswered[] = {QStringLiteral("Stored passwords are sealed with the keychain's secret"),
                                     QStringLiteral("Keychain not used for stored passwords")};
const QString kLibraryOpening = QStringLiteral("opening the session library");

qsizetype keychainAnswerAt(const QString &log)
{
    for (const QString &line : kKeychainAnswered)
        if (const qsizetype at = log.indexOf(line); at >= 0)
            return at;
    return -1;
}

} // namespace

TEST(ProgramStartTest, AStoredAccountsStartShowsItsWindowBeforeAskingTheKeychain)
{
    QVXUserProfile record;
    record.setIsSignedIn(true);
    record.setServer(QStringLiteral("pbx.example.test"));
    record.setExtension(QStringLiteral("100"));
    record.setFullName(QStringLiteral("Ada Lovelace"));
    record.setPin(QStringLiteral("pin-100"));
    record.setNetworkToken(QStringLiteral("token-100"));
    record.saveUserProfile();
    record.savePasswords();
    SecureSuite().setString(QVKLoginResultProcessor::kServerPortKey, QStringLiteral("5060"));
    ASSERT_TRUE(UserDefaults::flushAll());

    const QString program =
        QFileInfo(qEnvironmentVariable(SessionLibrary::kPathVariable)).dir().filePath(QStringLiteral("tarnel"));
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << program.toStdString();
    QProcess tarnel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TARNEL_LOG_LEVEL"), QStringLiteral("info"));
    tarnel.setProcessEnvironment(env);
    tarnel.setProcessChannelMode(QProcess::MergedChannels);
    QString log;
    QObject::connect(&tarnel, &QProcess::readyRead, [&] { log += QString::fromUtf8(tarnel.readAll()); });
    tarnel.start(program, {});
    ASSERT_TRUE(tarnel.waitForStarted(30000));
    const bool answered = waitUntil([&] { return keychainAnswerAt(log) >= 0 && log.contains(kLibraryOpening); },
                                    60000);
    tarnel.kill();
    tarnel.waitForFinished(30000);
    // The next tests start signed out.
    record.clearAndSave();
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
    UserDefaults::flushAll();

    ASSERT_TRUE(answered) << log.toStdString();
    const qsizetype shown = log.indexOf(kWindowShown);
    ASSERT_GE(shown, 0) << log.toStdString();
    EXPECT_LT(shown, keychainAnswerAt(log)) << log.toStdString();
    EXPECT_LT(keychainAnswerAt(log), log.indexOf(kLibraryOpening)) << log.toStdString();
}
