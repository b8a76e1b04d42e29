#pragma once

#include "support/FakeChatSite.h"
#include "support/FakeDirectorySite.h"
#include "support/FakeMapSite.h"
#include "support/FakeNumberingPlan.h"
#include "support/FakePanelServer.h"
#include "support/FakePlatformServer.h"
#include "support/FakeSignInSite.h"
#include "support/FakeVoicemailSite.h"
#include "support/Kamailio.h"
#include "support/ProsodyServer.h"
#include "support/site/DemoChatMedia.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel::test {

class BigGroupSpeakers;
class DemoMeetMe;
class MergeBridge;
class PlayedChat;
class PlayedExtension;

// A whole platform site on loopback, made from the test kit's peers, for trying the program end to end and for
// the test that keeps it working: the fake platform server (sign-in, phonebook with groups, corporate
// directory, avatars, chat history with unread messages, voicemail and greetings, meet-me rooms, numbering
// plan), the fake panel server, prosody with the site's chat accounts, and kamailio with extensions played
// by SIP cores in this process (1101 and 1103 answer every call, and bridge the calls merged with them as the
// PBX does; 1102 calls the demo user once it is registered, and calls back whoever calls it; the meet-me rooms
// answer "Conference-<room>"); 1101 and 1102 are online in chat and answer messages.
//
// Every value a client needs to reach it is in info(). Nothing listens beyond 127.0.0.1 (prosody also on
// 127.0.0.2, as in the tests); every certificate is issued by the process's test CA, which a client trusts
// through its "trusted CA file" setting.
class DemoSite
{
public:
    struct Options {
        QString password;         // the demo account's; empty: a random one
        quint16 panelPort = 8443; // the panel server's (the program's fixed port); 0: a free one
        bool sip = true;          // kamailio and the played extensions
        bool chat = true;         // prosody
        // People in the phonebook besides the demo user and the played extensions (kPeople; the phonebook's
        // speed is tried with 20,000).
        int people = kPeople;
        // The demo account signs in without the phonebook's rights (its own and the corporate one's "view",
        // "add", "edit", "delete" all "0") and may not set or clear a call forward ("NumberCallForward" "add"
        // and "delete" "0"): what an account without them must never see or send.
        bool restricted = false;
        // The demo account's SIP goes over TLS to kamailio (certified by the site's CA) instead of UDP.
        bool sipOverTls = false;
        // Where the site's CA certificate is written and set, once, as the "trusted CA file" (the played
        // extensions' chat trusts the site through it); empty: a file in the site's own temporary folder.
        QString trustedCAFile;
        // Messages the first catch-up brings besides the seeded ones, in Nora's conversation and in the team
        // room each (0: none): text, every 50th a picture, every 200th a PDF, one of 200,000 characters. Served
        // as unread once, as a server forgets what the program has fetched (the stall bench's warm home).
        int roomMessages = 0;
        // Members of a further group, "All staff" (0: none): the demo user, the played extensions, the
        // phonebook's people and generated people no store knows yet; 32 of the phonebook's people sit in its
        // room and speak there when asked (sendGroupStep).
        int groupMembers = 0;
        // Further groups the demo user is in, as counts of groups of a size each ({200, 2000}: 200 groups of 2,000
        // members): the demo user and the played extensions, then the big group's generated people. An account in
        // 205 groups makes a start reply of tens of megabytes.
        QList<std::pair<int, int>> extraGroups;
        // What the first start (init) requests get, in order: "500" (a server error) or "stall" (no answer,
        // until the program gives up); the ones after them are answered.
        QStringList initFailures;
    };

    static inline const QString kDemoExtension = QStringLiteral("1000");
    static inline const QString kAnsweringExtension = QStringLiteral("1101");
    static inline const QString kCallingExtension = QStringLiteral("1102");
    // Answers every call too: the one to transfer a call to, or to merge with 1101's into a conference.
    static inline const QString kSecondAnsweringExtension = QStringLiteral("1103");
    // Declines and calls back ten seconds later, but never calls first: calling this one and then 1102 brings two
    // calls ringing at once, from two people.
    static inline const QString kReturningExtension = QStringLiteral("1105");
    // The meet-me rooms' numbers: the program joins one by dialling "Conference-<room>", answered by the site.
    static inline const QStringList kMeetMeRooms{QStringLiteral("800"), QStringLiteral("801")};
    // People in the phonebook besides the demo user and the played extensions.
    static constexpr int kPeople = 300;

    DemoSite();
    ~DemoSite();
    DemoSite(const DemoSite &) = delete;
    DemoSite &operator=(const DemoSite &) = delete;

    // Starts every peer; false with the reason in *error when one does not come up. The chat partners trust the
    // site's CA through this process's "trusted CA file" setting, which this sets.
    bool start(const Options &options, QString *error);
    void stop();

    // "127.0.0.1:<port>": what the sign-in form's server field takes.
    QString address() const;
    QString extension() const { return kDemoExtension; }
    // The "aclPermission" of a restricted account's sign-in reply (Options::restricted).
    static QJsonObject restrictedPermissions();
    QString password() const { return m_password; }
    // The CA certificate (PEM) every peer's certificate is issued by.
    QByteArray caCertificatePem() const;
    // The site's ports, names, played extensions and CA certificate (PEM), without any password.
    QJsonObject info() const;

    // Nora (the answering extension's chat) sends `count` texts to the demo user as fast as she can, each asking
    // for a receipt: a peer's burst. `receipted` is called once the program has receipted every one (it stores a
    // message before it receipts it). False without chat.
    bool sendBurst(int count, std::function<void(int count, qint64 ms)> receipted);

    // What the big group's members send (Options::groupMembers), then Nora's text to the demo user asking for a
    // receipt; `receipted` gets the milliseconds from that text's sending to its receipt (the program stored it).
    // False without the big group or while a speaker it needs is not in its room.
    enum class GroupStep { UpdateGroup, Leaves, BlankTitleAndTexts, TextAlone };
    bool sendGroupStep(GroupStep step, std::function<void(qint64 ms)> receipted);

    // From now on every REST request is refused (401), as by a platform whose token expired; the panel then asks
    // the program to fetch the phonebook, so its next request comes at once.
    void refuseToken();

    // The played extension of that number, null when none plays it.
    PlayedExtension *playedExtension(const QString &extension) const;

    FakePlatformServer &platform() { return *m_platform; }
    const FakePlatformServer &platform() const { return *m_platform; }

private:
    void installData();
    // The chat's files (seeded and uploaded), served for download and as thumbnails.
    void installChatFiles(FakePlatformServer &server);
    // The chat groups, kept as the program changes them; the init reply lists those the user is in now (a group
    // made in the program among them).
    void installChatGroups(FakePlatformServer &server, const FakeChatSite &chat);
    // The large rooms' messages (Options::roomMessages), served by the unread routes once.
    void installRoomBacklog(FakePlatformServer &server, const FakeChatSite &chat, const QString &roomJid);

    QString m_password;
    int m_people = kPeople;
    bool m_restricted = false;
    bool m_sipOverTls = false;
    int m_roomMessages = 0;
    int m_groupMembers = 0;
    QList<std::pair<int, int>> m_extraGroups;
    QStringList m_initFailures;
    std::unique_ptr<BigGroupSpeakers> m_bigGroup;
    QString m_token;
    QString m_sipPassword;
    QString m_serverId;
    QMap<QString, QString> m_chatPasswords; // of the played extensions' chat accounts
    std::unique_ptr<FakePlatformServer> m_platform;
    std::unique_ptr<FakePanelServer> m_panel;
    std::unique_ptr<ProsodyServer> m_prosody;
    std::unique_ptr<Kamailio> m_kamailio;
    std::vector<std::unique_ptr<PlayedExtension>> m_played;
    // The PBX's bridging of merged calls, played by the answering extensions.
    std::unique_ptr<MergeBridge> m_mergeBridge;
    std::vector<std::unique_ptr<PlayedChat>> m_chats;
    QTemporaryDir m_files;
    std::shared_ptr<FakeDirectorySite> m_directory;
    std::shared_ptr<FakeVoicemailSite> m_voicemail;
    std::shared_ptr<FakeNumberingPlan> m_plan;
    std::unique_ptr<DemoMeetMe> m_meetMe;
    std::shared_ptr<FakeMapSite> m_maps;
    QList<DemoChatFile> m_chatFiles;
};

} // namespace tarnel::test
