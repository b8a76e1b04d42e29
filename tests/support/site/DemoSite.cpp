#include "support/site/DemoSite.h"

#include "support/site/DemoAudio.h"
#include "support/site/DemoBigGroup.h"
#include "support/site/DemoChatMedia.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVMessage.h"
#include "support/FakeMapSite.h"
#include "support/site/DemoMeetMe.h"
#include "support/site/PlayedChat.h"
#include "support/site/PlayedExtension.h"
#include "helpers/MergeBridge.h"
#include "support/FakeChatSite.h"
#include "support/PhonebookFixtures.h"
#include "support/VideoClip.h"
#include "foundation/UserDefaults.h"
#include "foundation/net/TlsTrust.h"
#include "support/TestKit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QHostAddress>
#include <QBuffer>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QJsonArray>
#include <QtEndian>
#include <QJsonDocument>
#include <QPainter>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <optional>

namespace tarnel::test {

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");
const QString kDemoRoom = QStringLiteral("demo-team");

// A person's picture: their initials on a colour of their own, as a directory without photos would show.
QByteArray portrait(const QString &initials, int seed)
{
    constexpr int kSide = 192;
    QImage image(kSide, kSide, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((seed * 47) % 360, 120, 190));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font;
    font.setPixelSize(kSide * 2 / 5);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, initials.toUpper());
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The chat files the site holds: the seeded history's and every one uploaded while it runs, served for download
// and (pictures) as thumbnails the way the platform does, so the program fetches them as it would there.
struct ChatFileStore {
    QMutex lock;
    QHash<QString, DemoChatFile> byFid;
    int uploads = 0;

    std::optional<DemoChatFile> find(const QString &fid)
    {
        const QMutexLocker locked(&lock);
        const auto it = byFid.constFind(fid);
        return it == byFid.constEnd() ? std::nullopt : std::optional<DemoChatFile>(*it);
    }
};

// The platform's thumbnail of a picture: at most 240 wide, as JPEG or PNG like the picture.
QByteArray thumbnailOfPicture(const QByteArray &bytes, const QString &mimeType)
{
    QImage image;
    if (!image.loadFromData(bytes))
        return {};
    if (image.width() > 240)
        image = image.scaledToWidth(240, Qt::SmoothTransformation);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, mimeType == QLatin1String("image/png") ? "PNG" : "JPG", 85);
    return out;
}

// The chat groups as the platform keeps them: what the program changes (members added or removed, an admin
// made) is what it reads back.
struct ChatGroups {
    QMutex lock;
    QHash<QString, QJsonObject> byId;
    QStringList order; // the identifiers, the seeded first, then as they were made

    void add(const QString &id, const QJsonObject &group)
    {
        if (!byId.contains(id))
            order << id;
        byId.insert(id, group);
    }
    // The groups the user is a member of, in order.
    QJsonArray of(const QString &user)
    {
        const QMutexLocker locked(&lock);
        QJsonArray out;
        for (const QString &id : std::as_const(order)) {
            const QJsonObject group = byId.value(id);
            for (const QJsonValue &m : group.value(QStringLiteral("member")).toArray())
                if (m.toObject().value(QStringLiteral("username")).toString() == user) {
                    out.append(group);
                    break;
                }
        }
        return out;
    }

    QJsonObject changed(const QString &id, const std::function<void(QJsonArray &members)> &change)
    {
        const QMutexLocker locked(&lock);
        auto it = byId.find(id);
        if (it == byId.end())
            return {};
        QJsonArray members = it->value(QStringLiteral("member")).toArray();
        change(members);
        it->insert(QStringLiteral("member"), members);
        return *it;
    }
};

// A random text for the site's secrets: every start of the site has its own.
QString randomSecret(int length)
{
    static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString out;
    for (int i = 0; i < length; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet) - 1)]);
    return out;
}

bool portIsFree(const QString &host, quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(host), port);
}

const char *const kGivenNames[] = {"Amelia", "Bruno",   "Chiara", "Dmitri", "Elena", "Farid",  "Greta",
                                   "Hiro",   "Ines",    "Jonas",  "Kaia",   "Lukas", "Maren",  "Nikhil",
                                   "Olga",   "Pavel",   "Quinn",  "Rosa",   "Samir", "Tereza", "Ugo",
                                   "Vera",   "Wilhelm", "Ximena", "Yusuf",  "Zofia"};
const char *const kFamilyNames[] = {"Abbott", "Berg",   "Castro", "Dahl",  "Eriksen",   "Fontaine", "Grant",
                                    "Horvat", "Ito",    "Jensen", "Kowal", "Lindqvist", "Moreau",   "Novak",
                                    "Okafor", "Petrov", "Rossi",  "Silva", "Takács",    "Varga"};
const char *const kDepartments[] = {"Sales", "Support", "Engineering", "Finance", "Operations"};

// A phonebook record in the platform's form (the fixtures' shape, with names a person would recognise).
QJsonObject personJson(int id, const QString &extension, const QString &given, const QString &family, int group,
                       const QString &department)
{
    QJsonObject record = phonebookRecordJson(id);
    record.insert("id", QString::number(id));
    record.insert("group", group);
    record.insert("firstname", given);
    record.insert("lastname", family);
    record.insert("company", "Zelvo Demo");
    record.insert("department", department);
    record.insert("phone_number", extension);
    record.insert("email", QStringLiteral("%1.%2@demo.example").arg(given.toLower(), family.toLower()));
    record.insert("recordType", "User");
    record.insert("im_user", extension);
    return record;
}

struct Person {
    QString extension;
    QString given;
    QString family;
};

QList<Person> people(int count)
{
    QList<Person> out;
    out.reserve(count);
    const int givenCount = int(std::size(kGivenNames));
    const int familyCount = int(std::size(kFamilyNames));
    for (int i = 0; i < count; ++i)
        out.append({QString::number(2001 + i), QString::fromUtf8(kGivenNames[i % givenCount]),
                    QString::fromUtf8(kFamilyNames[(i / givenCount + i) % familyCount])});
    return out;
}

// Times of the seeded history: minutes before the site started.
double minutesAgo(int minutes) { return double(QDateTime::currentSecsSinceEpoch() - 60 * qint64(minutes)); }

QString messageId(const QString &prefix, double time)
{
    return QStringLiteral("%1-%2").arg(prefix).arg(qint64(time * 1000));
}

// The length of a WAV clip in whole seconds (at least one), as a mailbox lists it.
QString wavSeconds(const QByteArray &wav)
{
    if (wav.size() < 44)
        return QStringLiteral("0");
    const quint32 byteRate = qFromLittleEndian<quint32>(wav.constData() + 28);
    const quint32 dataBytes = qFromLittleEndian<quint32>(wav.constData() + 40);
    return QString::number(byteRate ? std::max<quint32>(1, (dataBytes + byteRate / 2) / byteRate) : 0);
}

QString mailboxTime(int minutes)
{
    return QDateTime::currentDateTime().addSecs(-60 * qint64(minutes)).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

DemoSite::DemoSite() = default;

DemoSite::~DemoSite() { stop(); }

bool DemoSite::start(const Options &options, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    m_password = options.password.isEmpty() ? randomSecret(12) : options.password;
    // The seeded messages, rooms and pictures name the first few people: never fewer than those.
    m_people = std::max(options.people, 50);
    m_restricted = options.restricted;
    m_sipOverTls = options.sipOverTls;
    m_roomMessages = std::max(options.roomMessages, 0);
    m_groupMembers = std::max(options.groupMembers, 0);
    m_extraGroups = options.extraGroups;
    m_initFailures = options.initFailures;
    m_token = randomSecret(32);
    m_sipPassword = randomSecret(16);

    m_platform = std::make_unique<FakePlatformServer>();
    if (!m_platform->start())
        return fail(QStringLiteral("the platform server did not start"));
    // A demo runs for hours: nothing is kept of the requests.
    m_platform->setRecording(false);

    // The chat port is "120" followed by the site's server identifier: the first identifier whose port prosody
    // gets to listen on (on both of its addresses). Another demo site (a test's, another checkout's) may look at
    // the same free port at the same moment: only the one whose prosody holds the port keeps it, the other
    // sees it taken and goes on to the next identifier.
    if (options.chat && !ProsodyServer::isAvailable())
        return fail(QStringLiteral("prosody is not installed (make deps installs it)"));
    for (int id = 10; id < 100 && m_serverId.isEmpty(); ++id) {
        const quint16 port = quint16(12000 + id);
        if (!options.chat) {
            m_serverId = QString::number(id);
            break;
        }
        if (!portIsFree(kLoopback, port) || !portIsFree(QStringLiteral("127.0.0.2"), port))
            continue;
        m_prosody = std::make_unique<ProsodyServer>();
        m_prosody->setPort(port);
        QString why;
        if (m_prosody->start(&why)) {
            m_serverId = QString::number(id);
        } else {
            const bool taken = m_prosody->portTaken();
            m_prosody.reset();
            if (!taken)
                return fail(QStringLiteral("prosody: ") + why);
        }
    }
    if (m_serverId.isEmpty())
        return fail(QStringLiteral("no free chat port between 12010 and 12099"));

    m_panel = std::make_unique<FakePanelServer>();
    if (!m_panel->start(options.panelPort))
        return fail(QStringLiteral("the panel server cannot listen on 127.0.0.1:%1 (is another demo site running?)")
                        .arg(options.panelPort));
    m_panel->setExpectedToken(m_token);

    if (options.sip) {
        if (!Kamailio::isAvailable())
            return fail(QStringLiteral("kamailio is not installed (make deps installs it)"));
        m_kamailio = std::make_unique<Kamailio>();
        Kamailio::Options sip;
        sip.hosts = {kLoopback};
        sip.password = m_sipPassword;
        // The PBX takes a client's requests in the order they were sent: the merge INFO sent right after a
        // call's ACK must not reach the played extension first (it refuses it, and the merge is never bridged).
        sip.inOrder = true;
        sip.tls = options.sipOverTls;
        if (!m_kamailio->start(sip))
            return fail(QStringLiteral("kamailio did not start:\n") + m_kamailio->log());
        m_played.push_back(std::make_unique<PlayedExtension>(kAnsweringExtension, PlayedExtension::Role::Answer));
        m_played.push_back(std::make_unique<PlayedExtension>(kCallingExtension, PlayedExtension::Role::CallBack));
        m_played.push_back(std::make_unique<PlayedExtension>(kSecondAnsweringExtension, PlayedExtension::Role::Answer));
        m_played.push_back(std::make_unique<PlayedExtension>(kReturningExtension, PlayedExtension::Role::ReturnCalls));
        for (const QString &room : kMeetMeRooms)
            m_played.push_back(
                std::make_unique<PlayedExtension>(QStringLiteral("Conference-") + room, PlayedExtension::Role::Answer));
        m_mergeBridge = std::make_unique<MergeBridge>();
        for (const auto &played : m_played) {
            if (!played->start(kLoopback, m_kamailio->port(), m_sipPassword, kDemoExtension))
                return fail(QStringLiteral("the SIP core of extension %1 did not start").arg(played->extension()));
            if (played->extension() == kAnsweringExtension || played->extension() == kSecondAnsweringExtension)
                m_mergeBridge->attach(played->core());
        }
        const bool registered = waitUntil([this] {
            for (const auto &played : m_played)
                if (!played->isRegistered())
                    return false;
            return true;
        });
        if (!registered)
            return fail(QStringLiteral("the played extensions did not register at kamailio"));
    }

    installData();

    if (m_prosody) {
        const QString ca = options.trustedCAFile.isEmpty()
            ? QDir(m_files.path()).filePath(QStringLiteral("site-ca.pem"))
            : options.trustedCAFile;
        QSaveFile file(ca);
        if (!file.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write the site's CA certificate"));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        if (file.write(caCertificatePem()) <= 0 || !file.commit())
            return fail(QStringLiteral("cannot write the site's CA certificate"));
        StandardDefaults().setString(net::kTrustedCAFileKey, ca);
        m_chats.push_back(std::make_unique<PlayedChat>(
            kAnsweringExtension, m_prosody->domain(),
            QStringList{QStringLiteral("Hi! Nora here. Call me on 1101 whenever you like."),
                        QStringLiteral("Sounds good to me."), QStringLiteral("Noted, thanks!")}));
        m_chats.push_back(std::make_unique<PlayedChat>(
            kCallingExtension, m_prosody->domain(),
            QStringList{QStringLiteral("Milo here. Call me on 1102 and I will call you straight back."),
                        QStringLiteral("On it."), QStringLiteral("Let us talk later today.")}));
        m_chats.front()->stayInRoom(kDemoRoom + QLatin1Char('@') + m_prosody->mucDomain());
        for (const auto &partner : m_chats)
            partner->start(kLoopback, m_prosody->port(), m_chatPasswords.value(partner->user()));
        if (!waitUntil([this] {
                for (const auto &partner : m_chats)
                    if (!partner->isOnline())
                        return false;
                return true;
            }))
            return fail(QStringLiteral("the played extensions did not sign in to prosody"));
        if (m_groupMembers > 0) {
            m_bigGroup = std::make_unique<BigGroupSpeakers>(
                m_prosody->domain(), big_group::kId + QLatin1Char('@') + m_prosody->mucDomain());
            for (const Person &p : people(big_group::kSpeakers))
                m_bigGroup->add(p.extension, m_chatPasswords.value(p.extension));
            m_bigGroup->start(kLoopback, m_prosody->port());
            if (!waitUntil([this] { return m_bigGroup->allInRoom(); }))
                return fail(QStringLiteral("the big group's speakers did not sit in its room"));
        }
    }
    return true;
}

void DemoSite::stop()
{
    // The room routes announce through the panel server: no request reaches them once the rooms go.
    if (m_platform)
        m_platform->stop();
    m_meetMe.reset();
    m_bigGroup.reset();
    m_chats.clear();
    m_mergeBridge.reset();
    for (const auto &played : m_played)
        played->stop();
    m_played.clear();
    if (m_kamailio)
        m_kamailio->stop();
    m_kamailio.reset();
    if (m_panel)
        m_panel->stop();
    m_panel.reset();
    if (m_prosody)
        m_prosody->stop();
    m_prosody.reset();
    if (m_platform)
        m_platform->stop();
    m_platform.reset();
}

QString DemoSite::address() const
{
    return m_platform ? QStringLiteral("%1:%2").arg(kLoopback).arg(m_platform->port()) : QString();
}

QByteArray DemoSite::caCertificatePem() const { return TestCertificateAuthority::shared().certificatePem(); }

void DemoSite::refuseToken()
{
    m_platform->rest(QStringLiteral("*"), QStringLiteral("**"), FakeResponse::status(401));
    if (m_panel)
        m_panel->sendReload(QStringLiteral("Phonebook"), QJsonValue());
}

bool DemoSite::sendBurst(int count, std::function<void(int count, qint64 ms)> receipted)
{
    if (!m_prosody || m_chats.empty() || !m_chats.front()->isOnline())
        return false;
    m_chats.front()->sendBurst(kDemoExtension + QLatin1Char('@') + m_prosody->domain(), count, std::move(receipted));
    return true;
}

bool DemoSite::sendGroupStep(GroupStep step, std::function<void(qint64 ms)> receipted)
{
    if (!m_bigGroup || !m_bigGroup->allInRoom() || m_chats.empty() || !m_chats.front()->isOnline())
        return false;
    const auto text = [this, receipted] {
        m_chats.front()->sendBurst(kDemoExtension + QLatin1Char('@') + m_prosody->domain(), 1,
                                   [receipted](int, qint64 ms) { receipted(ms); });
    };
    switch (step) {
    case GroupStep::UpdateGroup:
        m_bigGroup->sendUpdateGroup();
        break;
    case GroupStep::Leaves:
        m_bigGroup->sendLeaves(20);
        break;
    case GroupStep::BlankTitleAndTexts:
        // The texts a moment after the title, from other connections: the room takes the title first.
        m_bigGroup->sendBlankTitle();
        QTimer::singleShot(200, m_chats.front().get(), [this, text] {
            m_bigGroup->sendTexts(10);
            text();
        });
        return true;
    case GroupStep::TextAlone:
        break;
    }
    text();
    return true;
}

PlayedExtension *DemoSite::playedExtension(const QString &extension) const
{
    for (const auto &played : m_played)
        if (played->extension() == extension)
            return played.get();
    return nullptr;
}

QJsonObject DemoSite::info() const
{
    QJsonObject played;
    played.insert(kAnsweringExtension, "answers every call");
    played.insert(kCallingExtension, "calls you once you are registered, and calls back whoever calls it");
    played.insert(kSecondAnsweringExtension, "answers every call");
    played.insert(kReturningExtension, "calls back whoever calls it, ten seconds later");
    for (const QString &room : kMeetMeRooms)
        played.insert(QStringLiteral("Conference-") + room, "answers as meet-me room " + room);
    return QJsonObject{
        {"address", address()},
        {"host", kLoopback},
        {"httpPort", m_platform ? int(m_platform->port()) : 0},
        {"extension", kDemoExtension},
        {"serverId", m_serverId},
        {"panelPort", m_panel ? int(m_panel->port()) : 0},
        {"panelUrl", m_panel ? m_panel->url(m_serverId).toString() : QString()},
        {"caCertificate", QString::fromLatin1(caCertificatePem())},
        {"xmppDomain", m_prosody ? m_prosody->domain() : QString()},
        {"xmppPort", m_prosody ? int(m_prosody->port()) : 0},
        {"sipPort", m_kamailio ? int(m_kamailio->port()) : 0},
        {"sipTlsPort", m_kamailio ? int(m_kamailio->tlsPort()) : 0},
        {"sipPassword", m_sipPassword},
        {"playedExtensions", played},
        {"people", m_people},
        {"restricted", m_restricted},
    };
}

QJsonObject DemoSite::restrictedPermissions()
{
    const QJsonObject none{{"view", "0"}, {"add", "0"}, {"edit", "0"}, {"delete", "0"}};
    return QJsonObject{
        {"chat", "1"},
        {"Phonebook", none},
        {"CorporatePhonebook", QJsonObject{{"view", "0"}}},
        {"NumberCallForward", QJsonObject{{"view", "1"}, {"add", "0"}, {"delete", "0"}}},
    };
}

void DemoSite::installData()
{
    FakePlatformServer &server = *m_platform;
    const QString xmppDomain = m_prosody ? m_prosody->domain() : QStringLiteral("localhost");
    auto jid = [&xmppDomain](const QString &user) { return user + QLatin1Char('@') + xmppDomain; };

    // ---- sign-in ----
    FakeSignInAccount account;
    account.extension = kDemoExtension;
    account.password = m_password;
    account.token = m_token;
    account.sipUser = kDemoExtension;
    account.sipSecret = m_sipPassword;
    QJsonObject modules;
    if (m_prosody)
        modules.insert("IM", "1");
    account.reply = QJsonObject{
        {"fullname", "Demo User"},
        {"protocol", m_sipOverTls ? "tls" : "udp"},
        {"serverPort", QString::number(m_kamailio ? (m_sipOverTls ? m_kamailio->tlsPort() : m_kamailio->port()) : 5060)},
        {"serverModule", modules},
        {"serverCMSInfo", QJsonObject{{"serverId", QJsonArray{m_serverId}}}},
    };
    if (m_restricted)
        account.reply.insert("aclPermission", restrictedPermissions());
    installSignInSite(server, account);

    // ---- phonebook: the demo user, the played extensions and a few hundred people in four groups ----
    QJsonArray records;
    records.append(personJson(1, kDemoExtension, "Demo", "User", 1, "Operations"));
    records.append(personJson(2, kAnsweringExtension, "Nora", "Quill", 2, "Sales"));
    records.append(personJson(3, kCallingExtension, "Milo", "Brandt", 3, "Support"));
    records.append(personJson(4, kReturningExtension, "Iris", "Falk", 4, "Finance"));
    const QList<Person> everyone = people(m_people);
    for (int i = 0; i < everyone.size(); ++i) {
        const Person &p = everyone[i];
        records.append(personJson(10 + i, p.extension, p.given, p.family, 1 + i % 4,
                                  QString::fromLatin1(kDepartments[i % int(std::size(kDepartments))])));
    }
    m_directory = std::make_shared<FakeDirectorySite>();
    m_directory->setRecords(records);
    // The phonebook as the edits left it: what the program adds, changes or deletes comes back with the next
    // refresh.
    const std::shared_ptr<FakeDirectorySite> directory = m_directory;
    for (const char *path : {"v2/get/app/phonebook", "v2/get/app/phonebook/"})
        server.rest("GET", QString::fromLatin1(path), [directory](const RecordedRequest &) {
            return FakeResponse::json(phonebookV2Json(directory->records(), phonebookHierarchyJson()));
        });
    for (const char *path : {"get/app/phonebook", "get/app/phonebook/"})
        server.rest("GET", QString::fromLatin1(path),
                    [directory](const RecordedRequest &) { return FakeResponse::json(directory->records()); });
    m_directory->setCorporateDirectory(records);
    m_directory->setAvatar("user", kDemoExtension, portrait(QStringLiteral("DU"), 0));
    m_directory->setAvatar("user", kAnsweringExtension, portrait(QStringLiteral("NQ"), 1));
    m_directory->setAvatar("user", kCallingExtension, portrait(QStringLiteral("MB"), 2));
    m_directory->setAvatar("user", kReturningExtension, portrait(QStringLiteral("IF"), 43));
    for (int i = 0; i < 40; ++i)
        m_directory->setAvatar("user", everyone[i].extension,
                               portrait(everyone[i].given.left(1) + everyone[i].family.left(1), 3 + i));
    installDirectorySite(server, m_directory);

    // ---- chat: accounts, a team room, unread messages from the played extensions and the room ----
    FakeChatSite chat;
    chat.xmppDomain = xmppDomain;
    chat.xmppUsername = kDemoExtension;
    if (m_prosody) {
        const QString pin = randomSecret(16);
        m_prosody->addUser(kDemoExtension, pin);
        chat.xmppPin = pin;
        for (const QString &user : {kAnsweringExtension, kCallingExtension}) {
            m_chatPasswords.insert(user, randomSecret(16));
            m_prosody->addUser(user, m_chatPasswords.value(user));
        }
        for (const Person &p : everyone) {
            const QString password = randomSecret(16);
            m_prosody->addUser(p.extension, password);
            if (m_groupMembers > 0 && m_chatPasswords.size() < 2 + big_group::kSpeakers)
                m_chatPasswords.insert(p.extension, password); // the big group's speakers
        }
    }
    const QString &room = kDemoRoom;
    const QString roomJid =
        room + QLatin1Char('@') + (m_prosody ? m_prosody->mucDomain() : QStringLiteral("conference.localhost"));
    chat.groups = QJsonArray{
        groupJson(room, "Demo team", {kAnsweringExtension, kDemoExtension, kCallingExtension, everyone[0].extension})};
    chat.members = {kAnsweringExtension, kDemoExtension, kCallingExtension};
    if (m_groupMembers > 0) {
        QStringList known;
        for (const Person &p : everyone)
            known << p.extension;
        chat.groups.append(big_group::groupJson(m_groupMembers, {kDemoExtension, kAnsweringExtension, kCallingExtension},
                                                known));
    }
    int made = 0;
    for (const auto &[count, size] : m_extraGroups)
        for (int i = 0; i < count; ++i, ++made)
            chat.groups.append(big_group::groupJson(size, {kDemoExtension, kAnsweringExtension, kCallingExtension}, {},
                                                    QStringLiteral("team-%1").arg(made + 1),
                                                    QStringLiteral("Team %1").arg(made + 1)));

    const double t1 = minutesAgo(42), t2 = minutesAgo(40), t3 = minutesAgo(12), t4 = minutesAgo(9), t5 = minutesAgo(5);
    const QJsonObject nora1 = historyChatMessageJson(messageId("nora-a1b2c3d4", t1), jid(kAnsweringExtension),
                                                     jid(kDemoExtension), "Welcome to the demo site!", t1);
    const QJsonObject nora2 = historyChatMessageJson(messageId("nora-e5f6a7b8", t2), jid(kAnsweringExtension),
                                                     jid(kDemoExtension), "Call me on 1101, I always pick up.", t2);
    const QJsonObject milo =
        historyChatMessageJson(messageId("milo-c9d0e1f2", t3), jid(kCallingExtension), jid(kDemoExtension),
                               "I will ring you as soon as you are online.", t3);
    QJsonObject team1 = historyGroupMessageJson(messageId("team-a3b4c5d6", t4), roomJid, jid(kCallingExtension),
                                                "Stand-up moved to 10:30.", t4);
    // The room's last message comes with the sign-in (the init reply carries each conversation's last one): it
    // names the stand-up, so the chat search's "stand-up" (the README's hint) finds the room before anyone
    // opened it. The note it answers comes with the room's older page. No longer than the note: the rooms
    // test takes the note as the room's longest text.
    QJsonObject team2 = historyGroupMessageJson(messageId("team-e7f8a9b0", t5), roomJid, jid(kAnsweringExtension),
                                                "OK, see you at stand-up.", t5);
    // Unread in the room too, as the server reports a member's unread room messages.
    for (QJsonObject *message : {&team1, &team2}) {
        message->insert(QStringLiteral("isRead"), false);
        message->insert(QStringLiteral("receivedAt"), QJsonObject());
        message->insert(QStringLiteral("readAt"), QJsonObject());
    }
    chat.unreadMessages = QJsonArray{nora1, nora2, milo};
    chat.unreadGroupMessages = QJsonArray{team1, team2};
    // The init reply counts the unread messages besides the last one it carries: the program adds the two, so
    // the badge shows the five seeded ones.
    chat.contacts = QJsonArray{initContactJson(kAnsweringExtension, nora2, 1),
                               initContactJson(kCallingExtension, milo, 0), initContactJson(room, team2, 1, true)};
    QJsonArray userContacts;
    for (int i = 0; i < records.size(); ++i) {
        const QJsonObject r = records[i].toObject();
        userContacts.append(QJsonObject{{"firstname", r["firstname"]},
                                        {"lastname", r["lastname"]},
                                        {"name", r["firstname"].toString() + ' ' + r["lastname"].toString()},
                                        {"username", r["im_user"]}});
    }
    chat.userContacts = userContacts;
    installChatSite(server, chat);
    installChatGroups(server, chat);
    // Older history, asked for as the user scrolls up an open conversation: a week of Nora's earlier notes,
    // alternating with the demo user's, the first of them at the top; nothing older for anyone else.
    QJsonArray older;
    for (int i = 0; i < 60; ++i) {
        const double t = minutesAgo(7 * 24 * 60 - i * 160);
        const bool fromNora = i % 2 == 0;
        older.append(historyChatMessageJson(
            messageId(fromNora ? "nora-old" : "demo-old", t), jid(fromNora ? kAnsweringExtension : kDemoExtension),
            jid(fromNora ? kDemoExtension : kAnsweringExtension),
            QStringLiteral("Earlier note %1 %2").arg(i + 1).arg(fromNora ? "from Nora" : "to Nora"), t));
    }
    // Just before the welcome: one message of each kind with real content — a picture with a caption, the
    // agenda as a PDF the user sent, a voice note (a short tone) and a shared place.
    {
        const double tp = minutesAgo(50), tf = minutesAgo(48), tc = minutesAgo(46), tl = minutesAgo(44);
        DemoChatFile picture{messageId("nora-pic", tp), "demo-harbour",         "harbour.jpg", "image/jpeg", 0,
                             demoHarbourPicture(960),   demoHarbourPicture(240)};
        DemoChatFile agenda{
            messageId("demo-pdf", tf), "demo-agenda", "Team agenda.pdf", "application/pdf", 0, demoAgendaPdf(), {}};
        DemoChatFile clip{
            messageId("nora-clip", tc), "demo-voice-note", "voice-note.wav", "audio/wav", 1, demoVoiceClip(5, 6), {}};
        m_chatFiles = {picture, agenda, clip};
        QJsonObject pictureMessage = historyChatMessageJson(picture.messageId, jid(kAnsweringExtension),
                                                            jid(kDemoExtension), "The view from the new office", tp);
        pictureMessage["xml"] = withStanzaElements(pictureMessage["xml"].toString(), demoAttachmentXml(picture));
        QJsonObject agendaMessage = historyChatMessageJson(agenda.messageId, jid(kDemoExtension),
                                                           jid(kAnsweringExtension), agenda.fileName, tf);
        agendaMessage["xml"] = withStanzaElements(agendaMessage["xml"].toString(), demoAttachmentXml(agenda));
        QJsonObject clipMessage =
            historyChatMessageJson(clip.messageId, jid(kAnsweringExtension), jid(kDemoExtension), clip.fileName, tc);
        clipMessage["xml"] = withStanzaElements(clipMessage["xml"].toString(), demoAttachmentXml(clip));
        QJsonObject placeMessage =
            historyChatMessageJson(messageId("nora-place", tl), jid(kAnsweringExtension), jid(kDemoExtension),
                                   chatstore::QVMessage::locationBodyText(), tl);
        placeMessage["xml"] = withStanzaElements(
            placeMessage["xml"].toString(), demoLocationXml(FakeMapSite::kDemoLatitude, FakeMapSite::kDemoLongitude));
        for (const QJsonObject &m : {pictureMessage, agendaMessage, clipMessage, placeMessage})
            older.append(m);
    }
    if (m_roomMessages > 0)
        installRoomBacklog(server, chat, roomJid);
    installChatFiles(server);
    // Asked from the oldest message the program holds: the welcome, or (when the catch-up brought only the last
    // unread message) the note after it, whose older page then also holds the welcome, or (when the catch-up
    // brought the backlog of --room-messages before the conversation was first opened) the backlog's first: the
    // same earlier notes then sit above it, whichever came first.
    QJsonArray olderThanLast = older;
    olderThanLast.append(nora1);
    server.rest("GET", "v2/get/im/user/*/history", [older, olderThanLast](const RecordedRequest &r) {
        const bool nora = r.parameter(QStringLiteral("target")) == kAnsweringExtension;
        const QString from = r.parameter(QStringLiteral("msgId"));
        const QJsonArray history = !nora                      ? QJsonArray()
            : from.startsWith(QLatin1String("nora-a1b2c3d4")) ? older
            : from.startsWith(QLatin1String("nora-e5f6a7b8")) ? olderThanLast
            : from.startsWith(QLatin1String("nora-bl0-"))     ? older
                                                              : QJsonArray();
        return FakeResponse::json(QJsonObject{{"success", true}, {"fetchable", 0}, {"history", history}});
    });
    // The room's older page, asked for from its oldest stored message: the stand-up note before the reply
    // the catch-up brought (the init reply counts it), so every unread message of the room is reachable.
    QJsonObject team1History = team1;
    team1History.insert(QStringLiteral("isRead"), false);
    server.rest("GET", "v2/get/im/group/*/history", [team1History](const RecordedRequest &r) {
        const bool demoTeam = r.captures.value(0) == kDemoRoom;
        const bool fromReply = r.parameter(QStringLiteral("msgId")).startsWith(QLatin1String("team-e7f8a9b0"));
        return FakeResponse::json(QJsonObject{{"success", true},
                                              {"fetchable", 0},
                                              {"history", demoTeam && fromReply ? QJsonArray{team1History}
                                                                                : QJsonArray()}});
    });

    // ---- voicemail and greetings ----
    m_voicemail = std::make_shared<FakeVoicemailSite>();
    // Newest first, as the platform lists a mailbox; each listed length is its clip's own.
    // A video message: its picture shows in the player window (40 frames at 10 a second).
    m_voicemail->addMessage(
        kDemoExtension,
        voicemailEntryJson("34", kAnsweringExtension, "Nora Quill", "4", mailboxTime(12), true, false),
        makeVideoClip(320, 240, 40, QColor(30, 110, 170)));
    const QByteArray miloClip = demoVoiceClip(0, 9);
    m_voicemail->addMessage(kDemoExtension,
                            voicemailEntryJson("31", kCallingExtension, "Milo Brandt", wavSeconds(miloClip),
                                               mailboxTime(30), false, false),
                            miloClip);
    const QByteArray fourthClip = demoVoiceClip(1, 14);
    m_voicemail->addMessage(kDemoExtension,
                            voicemailEntryJson("32", everyone[4].extension,
                                               everyone[4].given + ' ' + everyone[4].family, wavSeconds(fourthClip),
                                               mailboxTime(95), false, false),
                            fourthClip);
    const QByteArray noraClip = demoVoiceClip(2, 6);
    m_voicemail->addMessage(kDemoExtension,
                            voicemailEntryJson("33", kAnsweringExtension, "Nora Quill", wavSeconds(noraClip),
                                               mailboxTime(60 * 26), false, true),
                            noraClip);
    m_voicemail->setMailboxOfToken(m_token, kDemoExtension);
    m_voicemail->setGreeting(kDemoExtension, "busy", demoVoiceClip(3, 7));
    m_voicemail->setGreeting(kDemoExtension, "unavail", demoVoiceClip(4, 8));
    installVoicemailSite(server, m_voicemail);
    // The mailbox server announces the three new messages (and the one heard) to the demo user's phone.
    for (const auto &played : m_played)
        if (played->extension() == kCallingExtension)
            played->setMessageSummary(QStringLiteral("Messages-Waiting: yes\r\nMessage-Account: sip:%1@%2\r\n"
                                                     "Voice-Message: 3/1 (0/0)\r\n")
                                          .arg(kDemoExtension, kLoopback));

    // ---- numbering plan: office hours today, forwarding available ----
    m_plan = std::make_shared<FakeNumberingPlan>();
    m_plan->setUserNumber("12", kDemoExtension);
    m_plan->setTimeSlots({timeSlotJson("3", "Office hours", {slotDetailJson({{"time", "08:00-18:00"}})}, "5", "7")});
    m_plan->setStatuses({numberStatusJson("7", "Office", {routingStepJson(1, "dial", "20,0,0,0,0,,,,{SELFEXT}")}),
                         numberStatusJson("8", "Home", {routingStepJson(1, "voicemail", "0,u")}),
                         numberStatusJson("5", "Lunch", {routingStepJson(1, "hangup", "")})});
    const QDateTime today(QDate::currentDate(), QTime(0, 0));
    m_plan->setTimeline({timelineEntryJson(today, today.addSecs(8 * 3600), "8", "Home"),
                         timelineEntryJson(today.addSecs(8 * 3600), today.addSecs(18 * 3600), "7", "Office"),
                         timelineEntryJson(today.addSecs(18 * 3600), today.addDays(1), "8", "Home")});
    installNumberingPlanSite(server, m_plan);

    // ---- maps: tiles drawn by the kit and a geocoder of places round the centre of Amsterdam ----
    m_maps = std::make_shared<FakeMapSite>();
    installMapSite(server, m_maps);

    // ---- meet-me rooms ----
    server.rest("GET", "get/conference/conference/room",
                FakeResponse::json(
                    QJsonObject{{"list",
                                 QJsonArray{QJsonObject{{"confno", "800"}, {"locked", "off"}, {"limit", "10"}},
                                            QJsonObject{{"confno", "801"}, {"locked", "off"}, {"limit", "25"}}}}}));
    server.rest(
        "GET", "get/ziduzazadarodizi/recipientgroup/view/list",
        FakeResponse::json(QJsonObject{
            {"success", true},
            {"list",
             QJsonArray{QJsonObject{
                 {"id", "5"}, {"name", "Demo team"}, {"recipient", kAnsweringExtension + ',' + kCallingExtension}}}}}));
    server.rest("POST", "put/conference/conference/room/*/password", FakeResponse::json(successReply(true)));
    // Live callers in room 800, kept up to date by the panel server as the program mutes, kicks and invites.
    m_meetMe = std::make_unique<DemoMeetMe>(*m_panel, kAnsweringExtension, kCallingExtension);
    m_meetMe->install(server);
}

void DemoSite::installChatFiles(FakePlatformServer &server)
{
    auto files = std::make_shared<ChatFileStore>();
    for (const DemoChatFile &f : std::as_const(m_chatFiles))
        files->byFid.insert(f.fid, f);
    server.rest("GET", "get/im/attachment/*", [files](const RecordedRequest &r) {
        const std::optional<DemoChatFile> f = files->find(r.captures.value(0));
        return f ? FakeResponse::file(f->bytes, f->mimeType.toUtf8()) : FakeResponse::status(404);
    });
    server.rest("GET", "get/im/attachment/*/thumbnail", [files](const RecordedRequest &r) {
        const std::optional<DemoChatFile> f = files->find(r.captures.value(0));
        return f && !f->thumbnail.isEmpty() ? FakeResponse::file(f->thumbnail, f->mimeType.toUtf8())
                                            : FakeResponse::status(404);
    });
    // A file sent from the chat room is kept under an id of the site's, for the played extensions and for the
    // program's own later downloads (a forward of it, another device).
    server.rest("POST", "post/im/attachment/", [files](const RecordedRequest &r) {
        const RecordedPart *part = r.part(QStringLiteral("attachment"));
        if (!part)
            return FakeResponse::json(successReply(false));
        DemoChatFile f;
        f.fileName = part->fileName.isEmpty() ? QStringLiteral("file") : part->fileName;
        f.mimeType = part->contentType.isEmpty() ? QStringLiteral("application/octet-stream") : part->contentType;
        f.bytes = part->data;
        if (f.mimeType.startsWith(QLatin1String("image/")))
            f.thumbnail = thumbnailOfPicture(f.bytes, f.mimeType);
        {
            const QMutexLocker locked(&files->lock);
            f.fid = QStringLiteral("demo-file-%1").arg(++files->uploads);
            files->byFid.insert(f.fid, f);
        }
        return FakeResponse::json(QJsonObject{{"success", true},
                                              {"meta", QJsonObject{{"fid", f.fid},
                                                                   {"fileName", f.fileName},
                                                                   {"fileSize", qint64(f.bytes.size())},
                                                                   {"fileType", f.mimeType},
                                                                   {"thumbnail", !f.thumbnail.isEmpty()}}}});
    });
}

void DemoSite::installRoomBacklog(FakePlatformServer &server, const FakeChatSite &chat, const QString &roomJid)
{
    const QString xmppDomain = m_prosody ? m_prosody->domain() : QStringLiteral("localhost");
    auto jid = [&xmppDomain](const QString &user) { return user + QLatin1Char('@') + xmppDomain; };
    const QByteArray picture = demoHarbourPicture(960);
    const QByteArray thumbnail = demoHarbourPicture(240);
    const QByteArray pdf = demoAgendaPdf();
    // A report pasted whole: 200,000 characters in sentences, near the end so that the room opens on it.
    QString report;
    for (int n = 1; report.size() < 200000; ++n)
        report += QStringLiteral("Line %1 of the quarterly report: calls answered, queues and rooms. ").arg(n);
    report.truncate(200000);
    const QStringList roomSenders{kAnsweringExtension, kCallingExtension, QString::number(2001)};

    QJsonArray chatBacklog = chat.unreadMessages;
    QJsonArray roomBacklog = chat.unreadGroupMessages;
    for (const bool room : {false, true}) {
        const QString prefix = room ? QStringLiteral("team-bl") : QStringLiteral("nora-bl");
        for (int i = 0; i < m_roomMessages; ++i) {
            // One a minute, the last an hour before the site started: older than the seeded messages.
            const double t = minutesAgo(60 + m_roomMessages - i);
            const QString id = messageId(prefix + QString::number(i), t);
            const QString sender = room ? roomSenders[i % roomSenders.size()] : kAnsweringExtension;
            std::optional<DemoChatFile> file;
            if (i % 50 == 25)
                file = DemoChatFile{id,
                                    QStringLiteral("%1-pic-%2").arg(prefix).arg(i),
                                    QStringLiteral("picture %1.jpg").arg(i),
                                    QStringLiteral("image/jpeg"),
                                    0,
                                    picture,
                                    thumbnail};
            else if (i % 200 == 110)
                file = DemoChatFile{id,
                                    QStringLiteral("%1-pdf-%2").arg(prefix).arg(i),
                                    QStringLiteral("minutes %1.pdf").arg(i),
                                    QStringLiteral("application/pdf"),
                                    0,
                                    pdf,
                                    {}};
            const QString body = file                ? file->fileName
                : (!room && i == m_roomMessages - 3) ? report
                                                     : QStringLiteral("Note %1 of %2.").arg(i + 1).arg(m_roomMessages);
            QJsonObject message = room ? historyGroupMessageJson(id, roomJid, jid(sender), body, t)
                                       : historyChatMessageJson(id, jid(sender), jid(kDemoExtension), body, t);
            if (room) {
                message.insert(QStringLiteral("isRead"), false);
                message.insert(QStringLiteral("receivedAt"), QJsonObject());
                message.insert(QStringLiteral("readAt"), QJsonObject());
            }
            if (file) {
                message[QStringLiteral("xml")] =
                    withStanzaElements(message[QStringLiteral("xml")].toString(), demoAttachmentXml(*file));
                m_chatFiles.append(*file);
            }
            (room ? roomBacklog : chatBacklog).append(message);
        }
    }
    // Each reply carries the backlog once; later ones the seeded messages alone, as a server does once the
    // program has fetched them.
    struct Served {
        std::atomic<bool> chat{false};
        std::atomic<bool> room{false};
    };
    const auto served = std::make_shared<Served>();
    const auto unread = [chat, chatBacklog, roomBacklog, served](const RecordedRequest &r) {
        const bool group = r.parameter(QStringLiteral("groupchat")) == QLatin1String("1");
        const bool first = !(group ? served->room : served->chat).exchange(true);
        const QJsonArray messages =
            group ? (first ? roomBacklog : chat.unreadGroupMessages) : (first ? chatBacklog : chat.unreadMessages);
        return FakeResponse::json(QJsonObject{{QStringLiteral("success"), true},
                                              {QStringLiteral("messages"), messages},
                                              {QStringLiteral("readstatus"), chat.readStatus}});
    };
    server.rest("GET", "v1/get/im/user/*/unread", unread);
    server.rest("GET", "v2/get/im/user/*/unread", unread);
}

void DemoSite::installChatGroups(FakePlatformServer &server, const FakeChatSite &chat)
{
    auto kept = std::make_shared<ChatGroups>();
    for (const QJsonValue &g : chat.groups)
        kept->add(g.toObject().value(QStringLiteral("unique_id")).toString(), g.toObject());
    const auto userOf = [](const QString &address) { return address.section(QLatin1Char('@'), 0, 0); };
    // The init reply as the site's groups are now: a group the user made earlier in the run is theirs at the next
    // sign-in too, and one they left is not.
    // The first start requests fail as asked (Options::initFailures); a stalled one is never answered.
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto never = std::make_shared<ReplyGate>();
    server.rest("POST", "post/im/user/*/init", [kept, chat, userOf, starts, never,
                                                failures = m_initFailures](const RecordedRequest &r) {
        const int n = (*starts)++;
        if (n < failures.size()) {
            std::printf("start request %d: %s\n", n + 1, qPrintable(failures[n]));
            std::fflush(stdout);
            if (failures[n] == QLatin1String("stall"))
                return FakeResponse::json(QJsonObject{}).heldBy(never);
            return FakeResponse::status(failures[n].toInt() > 0 ? failures[n].toInt() : 500);
        }
        if (n == failures.size() && n > 0) {
            std::printf("start request %d: answered\n", n + 1);
            std::fflush(stdout);
        }
        FakeChatSite now = chat;
        now.groups = kept->of(userOf(r.captures.value(0)));
        return FakeResponse::json(chatInitReply(now, r.parameter(QStringLiteral("contact")) == QLatin1String("1")));
    });
    server.rest("GET", "get/im/group/*/", [kept](const RecordedRequest &r) {
        const QMutexLocker locked(&kept->lock);
        const auto it = kept->byId.constFind(r.captures.value(0));
        return it == kept->byId.constEnd() ? FakeResponse::status(404) : FakeResponse::json(*it);
    });
    // A group made in the program: the owner first, then the members of the request.
    server.rest("POST", "post/im/group/", [kept](const RecordedRequest &r) {
        QStringList members{r.parameter(QStringLiteral("owner"))};
        for (const QJsonValue &m : QJsonDocument::fromJson(r.parameter(QStringLiteral("member")).toUtf8()).array())
            if (!members.contains(m.toString()))
                members << m.toString();
        const QString id = r.parameter(QStringLiteral("unique_id"));
        const QJsonObject group = groupJson(id, r.parameter(QStringLiteral("name")), members, QStringLiteral("IM"));
        {
            const QMutexLocker locked(&kept->lock);
            kept->add(id, group);
        }
        QJsonObject reply = successReply(true);
        reply.insert(QStringLiteral("group"), group);
        return FakeResponse::json(reply);
    });
    server.rest("POST", "put/im/group/*/", [kept](const RecordedRequest &r) {
        const QMutexLocker locked(&kept->lock);
        auto it = kept->byId.find(r.captures.value(0));
        if (it == kept->byId.end())
            return FakeResponse::json(successReply(false));
        if (r.hasParameter(QStringLiteral("name")))
            it->insert(QStringLiteral("name"), r.parameter(QStringLiteral("name")));
        return FakeResponse::json(successReply(true));
    });
    // An admin is an owner of the group.
    server.rest("POST", "put/im/group/*/member/*", [kept, userOf](const RecordedRequest &r) {
        const QString user = userOf(r.captures.value(1));
        const QJsonObject group = kept->changed(r.captures.value(0), [&](QJsonArray &members) {
            for (qsizetype i = 0; i < members.size(); ++i) {
                QJsonObject m = members[i].toObject();
                if (m.value(QStringLiteral("username")).toString() == user) {
                    m.insert(QStringLiteral("type"), QStringLiteral("OWNER"));
                    members[i] = m;
                }
            }
        });
        return FakeResponse::json(successReply(!group.isEmpty()));
    });
    server.rest("POST", "post/im/group/*/member", [kept, userOf](const RecordedRequest &r) {
        const QString user = userOf(r.parameter(QStringLiteral("username")));
        const QJsonObject group = kept->changed(r.captures.value(0), [&](QJsonArray &members) {
            for (const QJsonValue &m : std::as_const(members))
                if (m.toObject().value(QStringLiteral("username")).toString() == user)
                    return;
            members.append(QJsonObject{{QStringLiteral("username"), user},
                                       {QStringLiteral("type"), QStringLiteral("MEMBER")},
                                       {QStringLiteral("full_name"), QStringLiteral("Member ") + user}});
        });
        return FakeResponse::json(successReply(!group.isEmpty()));
    });
    server.rest("POST", "delete/im/group/*/member/*", [kept, userOf](const RecordedRequest &r) {
        const QString user = userOf(r.captures.value(1));
        const QJsonObject group = kept->changed(r.captures.value(0), [&](QJsonArray &members) {
            for (qsizetype i = members.size() - 1; i >= 0; --i)
                if (members[i].toObject().value(QStringLiteral("username")).toString() == user)
                    members.removeAt(i);
        });
        if (group.isEmpty())
            return FakeResponse::json(successReply(false));
        QJsonObject reply = successReply(true);
        reply.insert(QStringLiteral("group"), group);
        return FakeResponse::json(reply);
    });
}

} // namespace tarnel::test

