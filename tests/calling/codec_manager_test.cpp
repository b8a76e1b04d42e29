// The codec choice: the table, the login text, the stored set, the migration of the older keys, and what the
// set-up does to a real SIP core's payload types.
#include "calling/CodecManager.h"
#include "foundation/Console.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "helpers/CallingTestKit.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>

using namespace tarnel;

namespace {

QStringList ids(const CodecSet &set) { return Codecs::identifiers(set); }

QStringList sorted(QStringList l)
{
    l.sort();
    return l;
}

} // namespace

TEST(CodecTable, HoldsTheEightCodecsWithTheirExactValues)
{
    EXPECT_EQ(ids(Codecs::table()), (QStringList{"g722", "ulaw", "alaw", "ilbc", "g729", "dvc2cc", "dvc2cs", "h264"}));
    const auto h264 = Codecs::find("h264");
    ASSERT_TRUE(h264);
    EXPECT_EQ(*h264,
              (Codec{"h264", "H264", -1, -1, 109, QStringLiteral("packetization-mode=1; profile-level-id=42801F")}));
    EXPECT_EQ(*Codecs::find("dvc2cc"),
              (Codec{"dvc2cc", "DVC-2", 48000, -1, 97, QStringLiteral("mode=cc;version=1;source=client")}));
    EXPECT_EQ(*Codecs::find("dvc2cs"), (Codec{"dvc2cs", "DVC-2", 8000, -1, 98, std::nullopt}));
    EXPECT_EQ(*Codecs::find("ulaw"), (Codec{"ulaw", "PCMU", -1, -1, std::nullopt, std::nullopt}));
    // Lookups are exact: no case folding, no trimming.
    for (const char *miss : {"H264", " g722", "g722 ", "", "pcmu"})
        EXPECT_FALSE(Codecs::find(miss)) << miss;
    // Equality and hashing cover every field.
    Codec other = *h264;
    other.recvFmtp = QStringLiteral("packetization-mode=1;profile-level-id=42801F");
    EXPECT_NE(other, *h264);
    EXPECT_EQ(qHash(*h264), qHash(*Codecs::find("h264")));
}

TEST(CodecText, ParsesTheLoginReplyAndRoundTrips)
{
    const struct {
        const char *text;
        QStringList expected;
    } cases[] = {
        {"g722;;h264;", {"g722", "h264"}},
        {"g722; ulaw", {"g722"}}, // the piece after "; " begins with a space and names nothing
        {"H264", {}},
        {"", {}},
        {";;;", {}},
        {"ulaw;alaw;ulaw", {"ulaw", "alaw"}},
        {"h264;dvc2cc;g729", {"g729", "dvc2cc", "h264"}},
        {"g722;ulaw;alaw;ilbc;g729;dvc2cc;dvc2cs;h264",
         {"g722", "ulaw", "alaw", "ilbc", "g729", "dvc2cc", "dvc2cs", "h264"}},
        {"opus;vp8", {}},
    };
    for (const auto &c : cases) {
        const CodecSet set = CodecManager::parseCodecText(QString::fromUtf8(c.text));
        EXPECT_EQ(ids(set), c.expected) << c.text;
        // Writing the set back as login text gives the same set.
        EXPECT_EQ(CodecManager::parseCodecText(ids(set).join(';')), set) << c.text;
    }
}

TEST(CodecManagerStore, StoresTheChoiceAndReadsOnlyKnownCodecs)
{
    CodecManager manager(StandardDefaults());
    EXPECT_TRUE(manager.currentCodecStrings().isEmpty());
    EXPECT_FALSE(manager.hasVideoCodec());

    manager.updateCodecWith("g729;h264;bogus");
    EXPECT_EQ(sorted(StandardDefaults().stringArray(CodecManager::kCurrentCodecKey)), (QStringList{"g729", "h264"}));
    EXPECT_TRUE(manager.hasVideoCodec());

    // A text naming nothing known replaces the set with the empty one.
    manager.updateCodecWith("H264");
    EXPECT_TRUE(manager.currentCodecStrings().isEmpty());
    EXPECT_TRUE(StandardDefaults().has(CodecManager::kCurrentCodecKey));

    // Unknown stored identifiers are dropped when read, and when written through the property.
    StandardDefaults().setArray(CodecManager::kCurrentCodecKey, {"ulaw", "G722", "amr"});
    EXPECT_EQ(manager.currentCodecStrings(), QStringList{"ulaw"});
    manager.setCurrentCodecStrings({"alaw", "x", "h264"});
    EXPECT_EQ(sorted(StandardDefaults().stringArray(CodecManager::kCurrentCodecKey)), (QStringList{"alaw", "h264"}));
}

TEST(CodecManagerStore, ChoosesWhatTheSetUpEnables)
{
    CodecManager manager(StandardDefaults());
    const struct {
        const char *stored;
        QStringList enabled;
    } cases[] = {
        {"", {"g722", "ulaw", "alaw", "ilbc", "g729", "dvc2cc", "dvc2cs"}},
        {"h264", {"g722", "ulaw", "alaw", "ilbc", "g729", "dvc2cc", "dvc2cs", "h264"}},
        {"ulaw;g729", {"ulaw", "g729", "dvc2cc", "dvc2cs"}},
        {"dvc2cs", {"g722", "ulaw", "alaw", "ilbc", "g729", "dvc2cc", "dvc2cs"}},
        {"alaw;h264", {"alaw", "dvc2cc", "dvc2cs", "h264"}},
    };
    for (const auto &c : cases) {
        manager.updateCodecWith(c.stored);
        EXPECT_EQ(ids(manager.codecsToEnable()), c.enabled) << c.stored;
    }
}

TEST(CodecManagerMigration, MovesTheOlderKeysOnce)
{
    const QString p = CodecManager::kLegacyCodecPrefix;
    const struct {
        QStringList entries;
        bool h264;
        QStringList expected;
    } cases[] = {
        {{p + "g722"}, false, {"g722"}},
        {{p + "g722", p + "ulaw"}, true, {"g722", "ulaw", "h264"}},
        {{}, true, {"h264"}},
        {{}, false, {}},
        // The prefix is dropped by its length whether or not it is there; unknown leftovers vanish.
        {{"com.corvanta.zelvo-mobile.XXXXX.alaw", p + "opus"}, false, {"alaw"}},
        // Entries shorter than the prefix give nothing and never fail.
        {{"", "g722", "com.corvanta", p}, false, {}},
    };
    for (const auto &c : cases) {
        UserDefaults::resetSharedForTesting();
        auto &store = StandardDefaults();
        store.remove(CodecManager::kCurrentCodecKey);
        store.setArray(CodecManager::kCurrentCodecKey, {"g729"}); // replaced by the migration
        store.setArray(CodecManager::kLegacyCodecKey, QVariantList(c.entries.cbegin(), c.entries.cend()));
        store.setBool(CodecManager::kLegacyH264Key, c.h264);

        CodecManager first(store);
        EXPECT_EQ(sorted(first.currentCodecStrings()), sorted(c.expected)) << c.entries.join(',').toStdString();
        EXPECT_FALSE(store.has(CodecManager::kLegacyCodecKey));
        EXPECT_FALSE(store.has(CodecManager::kLegacyH264Key));

        // A later start finds nothing to migrate and keeps what the sign-in stored since.
        first.updateCodecWith("alaw");
        CodecManager second(store);
        EXPECT_EQ(second.currentCodecStrings(), QStringList{"alaw"});
    }
}

TEST(CodecManagerMigration, WithoutTheOlderListNothingIsTouched)
{
    auto &store = StandardDefaults();
    store.setBool(CodecManager::kLegacyH264Key, true);
    store.setArray(CodecManager::kCurrentCodecKey, {"ulaw"});
    CodecManager manager(store);
    EXPECT_EQ(manager.currentCodecStrings(), QStringList{"ulaw"});
    EXPECT_TRUE(store.has(CodecManager::kLegacyH264Key));
}

TEST(CodecManagerMigration, TheSharedManagerMigratesOnFirstUse)
{
    CodecManager::resetSharedForTesting();
    StandardDefaults().setArray(CodecManager::kLegacyCodecKey, {CodecManager::kLegacyCodecPrefix + "g729"});
    EXPECT_EQ(CodecManager::sharedManager().currentCodecStrings(), QStringList{"g729"});
    EXPECT_EQ(&CodecManager::sharedManager(), &CodecManager::sharedManager());
    CodecManager::resetSharedForTesting();
}

// The set-up against a real core: what the library reports after it ran.
class CodecSetUp : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        peer = new test::PeerCore(test::PeerCore::Options{QStringLiteral("codecs"), false, false});
        ASSERT_TRUE(peer->start());
    }
    static void TearDownTestSuite()
    {
        delete peer;
        peer = nullptr;
    }

    // mime type (with rate for ambiguous ones) -> enabled
    static QMap<QString, bool> enabledPayloads()
    {
        QMap<QString, bool> out;
        auto all = peer->core()->getAudioPayloadTypes();
        all.splice(all.end(), peer->core()->getVideoPayloadTypes());
        for (const auto &pt : all)
            out.insert(QStringLiteral("%1/%2").arg(QString::fromStdString(pt->getMimeType())).arg(pt->getClockRate()),
                       pt->enabled());
        return out;
    }
    static QStringList enabledNames()
    {
        QStringList names;
        const auto all = enabledPayloads();
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            if (it.value())
                names << it.key();
        return names;
    }

    static test::PeerCore *peer;
};

test::PeerCore *CodecSetUp::peer = nullptr;

TEST_F(CodecSetUp, EnablesExactlyTheChosenCodecsThatTheCoreKnows)
{
    CodecManager manager(StandardDefaults());
    const struct {
        const char *stored;
        QStringList enabled; // sorted; ILBC and DVC-2 are not in this library build and are skipped
    } cases[] = {
        {"", {"G722/8000", "G729/8000", "PCMA/8000", "PCMU/8000"}},
        {"h264", {"G722/8000", "G729/8000", "H264/90000", "PCMA/8000", "PCMU/8000"}},
        {"ulaw;g729", {"G729/8000", "PCMU/8000"}},
        // A choice of audio codecs this build lacks leaves no audio codec on (the five are only the fallback
        // for no audio choice at all).
        {"ilbc;dvc2cc", {}},
    };
    for (const auto &c : cases) {
        manager.updateCodecWith(c.stored);
        manager.setUpCodecs(peer->core());
        EXPECT_EQ(enabledNames(), c.enabled) << c.stored;
    }
    // Everything the core knew is still there: the set-up only switches payload types on and off.
    EXPECT_TRUE(enabledPayloads().contains("opus/48000"));
    EXPECT_TRUE(enabledPayloads().contains("VP8/90000"));
}

// The set-up runs at every sign-in: what it switches goes to the log at debug level, never to standard output.
TEST_F(CodecSetUp, TellsTheLogAtDebugLevelAndPrintsNothing)
{
    CodecManager manager(StandardDefaults());
    manager.updateCodecWith("ulaw");
    QStringList printed;
    console::setOutputForTesting([&](const QString &line) { printed << line; });
    test::LogCapture log;
    logging::setLevel(spdlog::level::debug);
    manager.setUpCodecs(peer->core());
    console::setOutputForTesting({});
    EXPECT_EQ(printed, QStringList());
    EXPECT_TRUE(log.contains("Disabling opus"));
    EXPECT_TRUE(log.contains("Enabling PCMU"));
}

TEST_F(CodecSetUp, GivesH264ItsNumberAndReceiveParameters)
{
    CodecManager manager(StandardDefaults());
    manager.updateCodecWith("h264;g722");
    manager.setUpCodecs(peer->core());
    const auto h264 = peer->core()->getPayloadType("H264", -1, -1);
    ASSERT_TRUE(h264);
    EXPECT_TRUE(h264->enabled());
    EXPECT_EQ(h264->getNumber(), 109);
    EXPECT_EQ(h264->getRecvFmtp(), "packetization-mode=1; profile-level-id=42801F");
    // A codec without a number keeps the core's.
    EXPECT_EQ(peer->core()->getPayloadType("PCMU", -1, -1)->getNumber(), 0);
    // No core, no harm.
    manager.setUpCodecs(nullptr);
}
