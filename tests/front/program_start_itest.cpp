// The program's own start, run as the desktop runs it (offscreen here), read through its log: with something
// sealed stored it shows its window, and waits for it to be mapped, before it asks the keychain; a stored
// account's start opens the session library only once the keychain has answered.
#include "account/QVKLoginResultProcessor.h"
#include "account/QVProfileManager.h"
#include "account/QVXUserProfile.h"
#include "foundation/StoredPasswordKey.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"
#include "ui/shell/SessionLibrary.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <functional>

using namespace tarnel;
using namespace tarnel::test;

namespace {

const QString kWindowShown = QStringLiteral("first window shown, the keychain asked");
// The window mapped by the window system: the keychain, the TLS backend and the session library all come after.
const QString kWindowMapped = QStringLiteral("first window mapped");
// What the keychain's answer logs: a secret in hand, or the setting's password for this run.
const QString kKeychainAnswered[] = {QStringLiteral("Stored passwords are sealed with the keychain's secret"),
                                     QStringLiteral("Keychain not used for stored passwords")};
const QString kLibraryOpening = QStringLiteral("opening the session library");
// A record sealed with the setting's password begins opening once the window is mapped, before the keychain's
// answer.
const QString kRecordOpensAhead = QStringLiteral("the stored record opens before the keychain's answer");

qsizetype keychainAnswerAt(const QString &log)
{
    for (const QString &line : kKeychainAnswered)
        if (const qsizetype at = log.indexOf(line); at >= 0)
            return at;
    return -1;
}

// Starts the program and returns its log once `done` holds for it (or after a minute), the program ended.
QString runProgramUntil(const std::function<bool(const QString &)> &done)
{
    const QString program =
        QFileInfo(qEnvironmentVariable(SessionLibrary::kPathVariable)).dir().filePath(QStringLiteral("tarnel"));
    if (!QFileInfo(program).isExecutable())
        return QStringLiteral("<no program at %1>").arg(program);
    QProcess tarnel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TARNEL_LOG_LEVEL"), QStringLiteral("info"));
    tarnel.setProcessEnvironment(env);
    tarnel.setProcessChannelMode(QProcess::MergedChannels);
    QString log;
    QObject::connect(&tarnel, &QProcess::readyRead, [&] { log += QString::fromUtf8(tarnel.readAll()); });
    tarnel.start(program, {});
    if (!tarnel.waitForStarted(30000))
        return QStringLiteral("<not started>");
    waitUntil([&] { return done(log); }, 60000);
    tarnel.kill();
    tarnel.waitForFinished(30000);
    return log;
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
    // Sealed with the setting's password, and no keychain secret made here: the record need not wait.
    SecureSuite().remove(StoredPasswordKey::secretMadeKey());
    ASSERT_TRUE(UserDefaults::flushAll());

    const QString log = runProgramUntil(
        [](const QString &log) { return keychainAnswerAt(log) >= 0 && log.contains(kLibraryOpening); });
    // The next tests start signed out.
    record.clearAndSave();
    SecureSuite().remove(QVKLoginResultProcessor::kServerPortKey);
    UserDefaults::flushAll();

    ASSERT_GE(keychainAnswerAt(log), 0) << log.toStdString();
    ASSERT_TRUE(log.contains(kLibraryOpening)) << log.toStdString();
    const qsizetype shown = log.indexOf(kWindowShown);
    ASSERT_GE(shown, 0) << log.toStdString();
    EXPECT_LT(shown, keychainAnswerAt(log)) << log.toStdString();
    EXPECT_LT(keychainAnswerAt(log), log.indexOf(kLibraryOpening)) << log.toStdString();
    const qsizetype mapped = log.indexOf(kWindowMapped);
    ASSERT_GE(mapped, 0) << log.toStdString();
    EXPECT_LT(mapped, shown) << log.toStdString();
    // The record's key derivations run beside the window's mapping and the keychain's question.
    const qsizetype ahead = log.indexOf(kRecordOpensAhead);
    ASSERT_GE(ahead, 0) << log.toStdString();
    EXPECT_LT(mapped, ahead) << log.toStdString();
    EXPECT_LT(ahead, keychainAnswerAt(log)) << log.toStdString();
    EXPECT_LT(ahead, log.indexOf(kLibraryOpening)) << log.toStdString();
}

// Signed out with a saved profile's password: the login screen is shown before the keychain is asked (it fills
// its form again with the answer), and nothing of the session loads for a screen left alone.
TEST(ProgramStartTest, ALoginScreenWithASavedPasswordIsShownBeforeAskingTheKeychain)
{
    QVProfileManager profiles;
    profiles.saveProfile(QStringLiteral("pbx.example.test"), QStringLiteral("100"), QStringLiteral("pin-100"), true);
    profiles.setDefaultProfile(QStringLiteral("100@pbx.example.test"));
    ASSERT_TRUE(UserDefaults::flushAll());

    const QString log = runProgramUntil([](const QString &log) { return keychainAnswerAt(log) >= 0; });
    profiles.removeProfile(QStringLiteral("pbx.example.test"), QStringLiteral("100"), true);
    UserDefaults::flushAll();

    ASSERT_GE(keychainAnswerAt(log), 0) << log.toStdString();
    const qsizetype shown = log.indexOf(kWindowShown);
    ASSERT_GE(shown, 0) << log.toStdString();
    EXPECT_LT(shown, keychainAnswerAt(log)) << log.toStdString();
    EXPECT_FALSE(log.contains(kLibraryOpening)) << log.toStdString();
    const qsizetype mapped = log.indexOf(kWindowMapped);
    ASSERT_GE(mapped, 0) << log.toStdString();
    EXPECT_LT(mapped, shown) << log.toStdString();
}
