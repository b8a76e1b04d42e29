/*
 * Tests the headset device manager against a driver double of the headset kit: the configuration
 * it hands the kit at creation, how each HID input is printed, logged and, for off-hook only,
 * announced, how headsets with call control are followed and let go, and where the kit's log and
 * data files go. A log sink shared by the whole process and a console hook catch what the manager
 * writes. The notification observer counts announcements. The fixture resets the driver both
 * before and after each test, so every test starts with no devices or delegates.
 */
#include "calling/QVKJabraDeviceManager.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "foundation/headset/JabraKit.h"

#include "support/TestKit.h"
#include "support/headset/JabraKitDriver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <spdlog/sinks/base_sink.h>

#include <gtest/gtest.h>

#include <memory>

using namespace tarnel;
using jabra::JabraHidInput;
using jabra::JabraKitDriver;
using tarnel::test::fileBytes;
using tarnel::test::waitUntil;

namespace {

// Keeps the log lines of the running test.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    // Copies the lines under the sink's own mutex, because the kit may log from its own threads
    // while the test reads.
    QStringList lines()
    {
        std::lock_guard lock(mutex_);
        return m_lines;
    }
    // Clearing also takes the mutex, since a kit thread may be appending at the same moment.
    void clear()
    {
        std::lock_guard lock(mutex_);
        m_lines.clear();
    }

protected:
    // base_sink calls this with mutex_ already held, so the line is appended without locking
    // again; only the raw payload is kept, without the logger's pattern.
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        m_lines << QString::fromUtf8(msg.payload.data(), qsizetype(msg.payload.size()));
    }
    void flush_() override {}

private:
    QStringList m_lines;
};

// The function-local static adds the sink to the logger once per process; each later test reuses
// it and clears it in SetUp instead of adding another.
std::shared_ptr<CollectingSink> collectingSink()
{
    static const auto sink = [] {
        auto s = std::make_shared<CollectingSink>();
        logging::addSink(s);
        return s;
    }();
    return sink;
}

class JabraDeviceManagerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        JabraKitDriver::reset();
        // Console lines can arrive on the kit's callback threads, so they are stored under m_mutex
        // and taken with takePrinted().
        console::setOutputForTesting([this](const QString &line) {
            QMutexLocker lock(&m_mutex);
            m_lines << line;
        });
        // Counts each off-hook announcement, how many ran off the main thread, and how many
        // carried an object or userInfo; m_context identifies the observer for removal in
        // TearDown.
        NotificationCenter::defaultCenter().addObserver(QVKJabraDeviceManager::kDidReceiveOffHookInput, &m_context,
                                                        [this](const Notification &n) {
                                                            ++m_offHooks;
                                                            if (!isMainThread())
                                                                ++m_offMainThread;
                                                            if (n.object.isValid() || !n.userInfo.isEmpty())
                                                                ++m_withPayload;
                                                        });
        collectingSink()->clear();
        // The level in force is saved for TearDown; info is set so the manager's info lines reach
        // the sink whatever an earlier test left.
        m_level = logging::sharedLogger().level();
        logging::setLevel(spdlog::level::info);
    }

    void TearDown() override
    {
        // The manager is destroyed before the driver is reset, so it removes its delegates while
        // the driver still holds them.
        m_manager.reset();
        JabraKitDriver::reset();
        console::setOutputForTesting({});
        NotificationCenter::defaultCenter().removeObserver(&m_context);
        logging::setLevel(m_level);
    }

    // Queues a task on the main thread and waits up to 30 s for it to run, so main-thread work
    // queued before it, such as announcements the kit triggered on its own thread, has been
    // delivered.
    void settle()
    {
        bool done = false;
        runOnMainThread([&done] { done = true; });
        ASSERT_EVENTUALLY(done, true, 30000);
    }

    // Swapping under the lock takes the printed lines and empties the store in one step.
    QStringList takePrinted()
    {
        QMutexLocker lock(&m_mutex);
        QStringList out;
        out.swap(m_lines);
        return out;
    }

    QStringList logLines() const { return collectingSink()->lines(); }

    bool logged(const QString &text) const
    {
        for (const QString &l : logLines())
            if (l.contains(text))
                return true;
        return false;
    }

    std::unique_ptr<QVKJabraDeviceManager> m_manager;
    QMutex m_mutex;
    QStringList m_lines;
    int m_offHooks = 0;
    int m_offMainThread = 0;
    int m_withPayload = 0;
    QObject m_context;
    spdlog::level::level_enum m_level = spdlog::level::info;
};

TEST_F(JabraDeviceManagerTest, CreatingItConfiguresTheKitWithItsNetworkBlocked)
{
    m_manager = std::make_unique<QVKJabraDeviceManager>();

    // The built-in default key is expected here, and it must be set before any other configuration
    // call.
    EXPECT_EQ(JabraKitDriver::apiKey(), QStringLiteral("Rb4uYh0WqLk8Zt3NvXe6Sj1GmPc5Fd2TnAo9Ki7Ur+s="));
    EXPECT_TRUE(JabraKitDriver::apiKeySetFirst());
    const auto config = JabraKitDriver::configParams();
    ASSERT_TRUE(config.has_value());
    // The kit's cloud access is blocked and its reserved field is left invalid; detection of other
    // makers' devices is on, the kit log level is 2, and exactly one manager delegate is
    // registered.
    EXPECT_TRUE(config->cloudConfig().blockAllNetworkAccess());
    EXPECT_FALSE(config->reserved().isValid());
    EXPECT_TRUE(JabraKitDriver::nonJabraDeviceDetection());
    EXPECT_EQ(JabraKitDriver::logLevel(), 2);
    EXPECT_EQ(JabraKitDriver::managerDelegateCount(), 1);
    EXPECT_EQ(m_manager->shared(), jabra::JabraDeviceManager::sharedInstance());

    // The kit log file sits under the data dir and exists, empty, as soon as the manager is
    // created.
    const QString logPath = QDir(Paths::dataDir()).filePath(QStringLiteral("JabraSDK/Logging/event_logs.txt"));
    EXPECT_EQ(QVKJabraDeviceManager::kitLogPath(), logPath);
    EXPECT_TRUE(QFileInfo::exists(logPath));
    EXPECT_EQ(QFileInfo(logPath).size(), 0);
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] Jabra Device Manager is initialized")));
    // The key is checked against every collected log line, not only the initialization line.
    EXPECT_FALSE(logged(JabraKitDriver::apiKey())) << "the key never reaches a log";
}

TEST_F(JabraDeviceManagerTest, TheApiKeyIsASettingWhoseDefaultIsTheBuiltInKey)
{
    EXPECT_EQ(QVKJabraDeviceManager::apiKey(), QVKJabraDeviceManager::defaultApiKey());
    // A stored setting replaces the built-in key for the next manager, and that value also never
    // appears in the log.
    SecureSuite().setString(QVKJabraDeviceManager::kApiKeySettingKey, QStringLiteral("site-key"));
    m_manager = std::make_unique<QVKJabraDeviceManager>();
    EXPECT_EQ(JabraKitDriver::apiKey(), QStringLiteral("site-key"));
    EXPECT_FALSE(logged(QStringLiteral("site-key")));
}

TEST_F(JabraDeviceManagerTest, HidInputsArePrintedAndOnlyOffHookIsAnnounced)
{
    m_manager = std::make_unique<QVKJabraDeviceManager>();
    const int id = JabraKitDriver::connectHeadset();
    // Discards what connecting printed, so each case compares only its own output.
    takePrinted();

    struct Case {
        JabraHidInput input;
        bool state;
        QStringList lines;
        int offHooks;
    };
    // Console lines end with a newline; off-hook and mute also log a line of their own. Only the
    // off-hook kinds are announced, pressed or released, with PseudoOffHook shown as OffHook. An
    // input past the name table prints its qualified enum name, and a code with no enumerator
    // prints its number in parentheses.
    const Case cases[] = {
        {JabraHidInput::OffHook, true, {"OffHook true\n", "Pressed off hook = true"}, 1},
        {JabraHidInput::OffHook, false, {"OffHook false\n", "Pressed off hook = false"}, 1},
        {JabraHidInput::PseudoOffHook, true, {"OffHook true\n", "Pressed off hook = true"}, 1},
        {JabraHidInput::Mute, true, {"Mute true\n", "Device is muted = true"}, 0},
        {JabraHidInput::Mute, false, {"Mute false\n", "Device is muted = false"}, 0},
        {JabraHidInput::Undefined, true, {"Undefined true\n"}, 0},
        {JabraHidInput::LineBusy, false, {"Line Busy false\n"}, 0},
        {JabraHidInput::HeadsetConnection, true, {"HeadsetConnection true\n"}, 0},
        {JabraHidInput::MicrophoneBoomArm, true, {"JabraHidInput.MicrophoneBoomArm true\n"}, 0},
        {JabraHidInput(77), false, {"JabraHidInput(77) false\n"}, 0},
    };
    for (const Case &c : cases) {
        // Only the off-hook count is reset per case; the off-main-thread and payload counts add up
        // over all cases and are checked once after the loop.
        m_offHooks = 0;
        JabraKitDriver::sendHidInput(id, c.input, c.state);
        settle();
        EXPECT_EQ(takePrinted(), c.lines) << int(c.input);
        EXPECT_EQ(m_offHooks, c.offHooks) << int(c.input);
    }
    EXPECT_EQ(m_offMainThread, 0) << "announced on the main thread although the kit calls back on its own";
    EXPECT_EQ(m_withPayload, 0);

    // No settle() is needed before reading: these two lines are printed during the driver call
    // itself.
    JabraKitDriver::sendRawData(id, 0x0b, 0x20, true);
    JabraKitDriver::changeBusyLight(id, true);
    EXPECT_EQ(takePrinted(),
              (QStringList{"devices call control did didRecieveRawData", "deviceCallControl didChangeBusyLightState"}));
}

TEST_F(JabraDeviceManagerTest, TheNameTableCoversEveryKnownCode)
{
    // The index is the code, so two codes print the same "OffHook " name, and every name ends with
    // a space before the state is appended.
    const QStringList expected{"Undefined ",    "OffHook ",
                               "Mute ",         "Flash ",
                               "Redial ",       "Key0 ",
                               "Key1 ",         "Key2 ",
                               "Key3 ",         "Key4 ",
                               "Key5 ",         "Key6 ",
                               "Key7 ",         "Key8 ",
                               "Key9 ",         "KeyStar ",
                               "KeyPound ",     "KeyClear ",
                               "Online ",       "SpeedDial ",
                               "VoiceMail ",    "Line Busy ",
                               "Reject Call ",  "Out of Range ",
                               "OffHook ",      "Button1 ",
                               "Button2 ",      "Button3 ",
                               "VolumeUp ",     "Volume Down ",
                               "Fire Alarm ",   "JackConnection ",
                               "QDConnection ", "HeadsetConnection "};
    // Walks codes 0 through 33, one per entry in the table above.
    for (int code = 0; code < expected.size(); ++code)
        EXPECT_EQ(QVKJabraDeviceManager::hidInputName(JabraHidInput(code)), expected[code]) << code;
    // A code with no name falls back to the enum's name with the number, still followed by a
    // space.
    EXPECT_EQ(QVKJabraDeviceManager::hidInputName(JabraHidInput(-3)), QStringLiteral("JabraHidInput(-3) "));
}

TEST_F(JabraDeviceManagerTest, EveryConnectedHeadsetWithCallControlIsFollowedUntilItDisconnects)
{
    m_manager = std::make_unique<QVKJabraDeviceManager>();
    const int first = JabraKitDriver::connectHeadset(QStringLiteral("Evolve"));
    const int second = JabraKitDriver::connectHeadset(QStringLiteral("Engage"));
    // A device without call control gets no call-control delegate at all.
    const int plain = JabraKitDriver::connectHeadset(QStringLiteral("Speaker"), /*hasCallControl=*/false);
    // Another maker's headset is still detected because detection of such devices was turned on at
    // creation, and it gets a delegate like the others.
    const int other = JabraKitDriver::connectHeadset(QStringLiteral("Other maker"), true, /*jabraDevice=*/false);
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(first), 1);
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(second), 1);
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(plain), 0);
    ASSERT_GT(other, 0) << "other makers' headsets are detected";
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(other), 1);
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] deviceManager will connect")));
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] Device manager did connect")));

    JabraKitDriver::disconnectHeadset(second);
    // Disconnecting removes the delegate, so that headset's inputs no longer reach the manager.
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(second), 0);
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] deviceManager will disconnect")));
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] Device manager did disconnect")));

    // Off-hook from the disconnected headset reaches nobody; only the first headset's off-hook is
    // announced, so the count is 1.
    JabraKitDriver::sendHidInput(second, JabraHidInput::OffHook, true);
    JabraKitDriver::sendHidInput(first, JabraHidInput::OffHook, true);
    settle();
    EXPECT_EQ(m_offHooks, 1);

    JabraKitDriver::updateHeadset(first);
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] Updated device Evolve ")));
    // A failed connection logs the kit's reason after a fixed prefix.
    JabraKitDriver::failToConnect(QStringLiteral("Broken"), QStringLiteral("firmware too old"));
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] Failed to connect device: firmware too old")));

    // Going away leaves nothing of it in the kit.
    m_manager.reset();
    // After the reset no manager or call-control delegate is left, and a further off-hook leaves
    // the count at 1.
    EXPECT_EQ(JabraKitDriver::managerDelegateCount(), 0);
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(first), 0);
    EXPECT_EQ(JabraKitDriver::callControlDelegateCount(other), 0);
    JabraKitDriver::sendHidInput(first, JabraHidInput::OffHook, true);
    settle();
    EXPECT_EQ(m_offHooks, 1);
}

TEST_F(JabraDeviceManagerTest, KitLogMessagesAreLoggedAndAppendedWithoutSeparators)
{
    m_manager = std::make_unique<QVKJabraDeviceManager>();
    JabraKitDriver::emitLogMessage(QStringLiteral("first message"));
    // Messages are written as given: nothing is put between them, and a trailing newline in a
    // message is kept.
    JabraKitDriver::emitLogMessage(QStringLiteral("second\n"));
    EXPECT_TRUE(logged(QStringLiteral("first message")));
    const QString path = QVKJabraDeviceManager::kitLogPath();
    EXPECT_EQ(fileBytes(path), QByteArray("first messagesecond\n"));

    // A later run keeps the file and goes on appending.
    m_manager.reset();
    // Driver reset and a new manager: the existing file is opened for appending, not truncated.
    JabraKitDriver::reset();
    m_manager = std::make_unique<QVKJabraDeviceManager>();
    JabraKitDriver::emitLogMessage(QStringLiteral("third"));
    EXPECT_EQ(fileBytes(path), QByteArray("first messagesecond\nthird"));

    // A log path that cannot be opened drops the message.
    QFile::remove(path);
    // A directory now stands at the file's path, so opening it fails, and the manager logs the
    // failure instead of writing.
    ASSERT_TRUE(QDir().mkpath(path));
    JabraKitDriver::emitLogMessage(QStringLiteral("lost"));
    EXPECT_TRUE(logged(QStringLiteral("[QVKJabraDeviceManager] Unable to create directory ")));
}

TEST_F(JabraDeviceManagerTest, TheKitsDataRepresentationIsKeptWhenItChanges)
{
    m_manager = std::make_unique<QVKJabraDeviceManager>();
    const QString path = QVKJabraDeviceManager::kitDataPath();
    EXPECT_TRUE(path.startsWith(Paths::dataDir()));
    EXPECT_TRUE(path.endsWith(QLatin1String("/sdk.plist")));

    // An empty representation writes nothing. Each non-empty one replaces the whole file: "two"
    // after "state one" leaves no trailing bytes of the longer text.
    JabraKitDriver::updateDataRepresentation(QByteArray());
    EXPECT_FALSE(QFileInfo::exists(path)) << "nothing to write";
    JabraKitDriver::updateDataRepresentation(QByteArray("state one"));
    EXPECT_EQ(fileBytes(path), QByteArray("state one"));
    JabraKitDriver::updateDataRepresentation(QByteArray("two"));
    EXPECT_EQ(fileBytes(path), QByteArray("two"));
}

} // namespace
