// The SIP library's media plug-ins: only the program's own folder is read, so a video call between the engine's
// core and a second core still negotiates H.264 (the OpenH264 plug-in), while no other plug-in of the
// system's folder, and with it no Qt 5 library, is ever mapped into the process. A program of its own (an
// itest file runs as one process), so what the maps show is this test's alone.
#include "calling/CallManager.h"
#include "calling/QVKLinphoneWrapper.h"
#include "helpers/CallingTestKit.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <linphone++/linphone.hh>

using namespace tarnel;
using namespace tarnel::test;

namespace {

QStringList mappedLibraries()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.lastIndexOf('/');
        if (slash < 0)
            continue;
        const QString name = QString::fromUtf8(line.mid(slash + 1));
        if (!names.contains(name))
            names << name;
    }
    return names;
}

QStringList matching(const QStringList &names, const QString &prefix)
{
    QStringList found;
    for (const QString &name : names)
        if (name.startsWith(prefix))
            found << name;
    return found;
}

bool offersPayload(const std::shared_ptr<linphone::Core> &core, const std::string &mime)
{
    for (const auto &pt : core->getVideoPayloadTypes())
        if (pt->getMimeType() == mime)
            return true;
    return false;
}

TEST(MediaPlugins, TheProgramsFolderHoldsOnlyTheOpenH264Codec)
{
    const QDir folder(QVKLinphoneWrapper::mediaPluginsDir());
    ASSERT_TRUE(folder.exists()) << folder.path().toStdString();
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::System), QStringList{QStringLiteral("libmsopenh264.so")});
}

TEST(MediaPlugins, AVideoCallNegotiatesH264AndNoQt5LibraryIsMapped)
{
    disableSipLogging();
    CallManager manager(QStringLiteral("1001"));
    DefaultCallManagerCustomizer customizer = testCustomizer(false, false);
    manager.createAndStart(customizer);
    ASSERT_TRUE(manager.core());
    const auto core = manager.core();
    core->setUseFiles(true);
    isolateMediaPorts(core);
    // Both codecs come from the program's folder: H.264 from the plug-in, VP8 built into the library.
    EXPECT_TRUE(offersPayload(core, "H264"));
    EXPECT_EQ(linphone::Factory::get()->getMspluginsDir(), QVKLinphoneWrapper::mediaPluginsDir().toStdString());
    // Only H.264 is offered, so a video call that streams has used the plug-in's encoder and decoder.
    for (const auto &pt : core->getVideoPayloadTypes())
        pt->enable(pt->getMimeType() == "H264");

    PeerCore peer(PeerCore::Options{QStringLiteral("bob"), false, true});
    ASSERT_TRUE(peer.start());
    peer.core()->enableVideoCapture(true);
    peer.core()->enableVideoDisplay(true);
    auto policy = linphone::Factory::get()->createVideoActivationPolicy();
    policy->setAutomaticallyAccept(true);
    peer.core()->setVideoActivationPolicy(policy);
    peer.autoAccept = true;

    const auto call = manager.call(peer.address(), QString(), false, true);
    ASSERT_TRUE(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::StreamsRunning);
    ASSERT_TRUE(call->getCurrentParams()->videoEnabled());
    const auto used = call->getCurrentParams()->getUsedVideoPayloadType();
    ASSERT_TRUE(used);
    EXPECT_EQ(used->getMimeType(), "H264");

    const QStringList libraries = mappedLibraries();
    EXPECT_EQ(matching(libraries, QStringLiteral("libmsopenh264")).size(), 1) << libraries.join(' ').toStdString();
    EXPECT_EQ(matching(libraries, QStringLiteral("libQt5")), QStringList{});
    EXPECT_EQ(matching(libraries, QStringLiteral("libmsqogl")), QStringList{});

    manager.end(call);
    ASSERT_EVENTUALLY(call->getState(), linphone::Call::State::Released);
    EXPECT_EQ(matching(mappedLibraries(), QStringLiteral("libQt5")), QStringList{});
    peer.stop();
    manager.stop();
}

} // namespace
