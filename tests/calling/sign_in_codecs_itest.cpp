// The codec choice from sign-in to the SIP core: the platform's "codec" text, through the sign-in's result
// processing and the installed sink, into the shared CodecManager, and from there onto a real core.
#include "account/QVKLoginResultProcessor.h"
#include "account/QVXLoginMaker.h"
#include "calling/CodecManager.h"
#include "calling/CodecManagerChoiceSink.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "helpers/CallingTestKit.h"
#include "support/FakeSignInSite.h"
#include "support/TestKit.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>

using namespace tarnel;
using namespace tarnel::test;

namespace {

class Screen : public QVXLoginMakerDelegate
{
public:
    void loginDidSuccessWithUserProfile(QVXBaseLoginMaker *, const std::shared_ptr<QVXUserProfile> &) override
    {
        outcomes << "success";
    }
    void loginDidFailWithError(QVXBaseLoginMaker *, const tarnel::Error &e) override
    {
        outcomes << "failure: " + e.toString();
    }
    QStringList outcomes;
};

class SignInCodecs : public testing::Test
{
protected:
    void SetUp() override
    {
        disableSipLogging();
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        CodecManager::resetSharedForTesting();
        CodecManagerChoiceSink::install();
    }
    void TearDown() override
    {
        CodecChoiceSink::install(nullptr);
        CodecManager::resetSharedForTesting();
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }

    // Signs in as the shell does, with the reply's "codec" set to `codecText` (null: no "codec" at all).
    void signInWithCodecs(const QJsonValue &codecText)
    {
        FakeSignInAccount account;
        account.reply = QJsonObject{{"codec", codecText}};
        installSignInSite(server, account);
        Screen screen;
        QVXLoginMaker maker(std::make_shared<QVKLoginResultProcessor>());
        maker.setDelegate(&screen);
        maker.loginToHost(server.host(), server.port(), account.extension, account.password, false);
        ASSERT_EVENTUALLY(screen.outcomes.isEmpty(), false);
        ASSERT_EQ(screen.outcomes, QStringList{"success"});
    }

    static QStringList enabledPayloads(const std::shared_ptr<linphone::Core> &core)
    {
        QStringList names;
        auto all = core->getAudioPayloadTypes();
        all.splice(all.end(), core->getVideoPayloadTypes());
        for (const auto &pt : all)
            if (pt->enabled())
                names << QStringLiteral("%1/%2").arg(QString::fromStdString(pt->getMimeType())).arg(pt->getClockRate());
        names.sort();
        return names;
    }

    FakePlatformServer server;
};

TEST_F(SignInCodecs, TheSitesChoiceReachesTheCore)
{
    PeerCore peer(PeerCore::Options{QStringLiteral("codecs"), false, false});
    ASSERT_TRUE(peer.start());

    const struct {
        const char *name;
        QJsonValue codec;
        QStringList stored;
        QStringList enabled; // ILBC and DVC-2 are not in this library build
    } cases[] = {
        {"video and one voice codec", "h264;ulaw", {"ulaw", "h264"}, {"H264/90000", "PCMU/8000"}},
        {"unknown names dropped", "g729;opus;G722", {"g729"}, {"G729/8000"}},
        // A site without a choice replaces the previous site's with none: every voice codec, no video.
        {"no codec text", QJsonValue::Null, {}, {"G722/8000", "G729/8000", "PCMA/8000", "PCMU/8000"}},
        {"empty codec text", "", {}, {"G722/8000", "G729/8000", "PCMA/8000", "PCMU/8000"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signInWithCodecs(c.codec);
        EXPECT_EQ(CodecManager::sharedManager().currentCodecStrings(), c.stored);
        EXPECT_EQ(StandardDefaults().stringArray(CodecManager::kCurrentCodecKey), c.stored);
        // What the shell does after every sign-in: apply the stored choice to the started core.
        CodecManager::sharedManager().setUpCodecs(peer.core());
        EXPECT_EQ(enabledPayloads(peer.core()), c.enabled);
    }
}

} // namespace
