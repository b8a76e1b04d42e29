#pragma once

#include "chat/xmpp/XmppStream.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tarnel::test {

// A big chat group on the demo site (`--group-members`): what a platform's company-wide group looks like to a new
// user, and the members who speak in it.
namespace big_group {

// The group's identifier (its room is "<id>@<the site's room domain>") and its name until a member blanks it.
inline const QString kId = QStringLiteral("all-staff");
inline const QString kName = QStringLiteral("All staff");
// Members who sign in to chat and speak in the room: the phonebook's first people (2001…), who have chat accounts.
constexpr int kSpeakers = 32;
// The generated members' user names count up from here: no phonebook or chat store of the program knows them.
constexpr int kFirstUnknown = 300000;

// The group as the platform lists it: `members` people, the demo user and the played extensions first (their
// user ids sort first, so a nameless group's title names them), then `known` (people of the phonebook, the
// speakers among them), then generated people with names of their own.
// Another group of the same shape (an account in many groups): its own id and name.
QJsonObject groupJson(int members, const QStringList &leading, const QStringList &known, const QString &id = kId,
                      const QString &name = kName);

} // namespace big_group

// The big group's speaking members: each signs in to the site's prosody with the program's own XMPP stream and
// sits in the group's room under its address (the nickname the program uses too, which names the sender), so
// what it sends reaches the program as any member's notice or text does.
class BigGroupSpeakers
{
public:
    BigGroupSpeakers(const QString &domain, const QString &roomJid);
    ~BigGroupSpeakers();
    BigGroupSpeakers(const BigGroupSpeakers &) = delete;
    BigGroupSpeakers &operator=(const BigGroupSpeakers &) = delete;

    void add(const QString &user, const QString &password);
    void start(const QString &host, quint16 port);
    // Every speaker is signed in and its room has told it it is in.
    bool allInRoom() const;

    // What members send into the room: an `updateGroup` command (what a member's client sends after changing
    // the group); `count` members' leave notices (the last speakers'); the first speaker's blanked title; `count`
    // texts from as many other speakers. False when a speaker it needs is not in the room.
    bool sendUpdateGroup();
    bool sendLeaves(int count);
    bool sendBlankTitle();
    bool sendTexts(int count);

private:
    class Speaker;
    QString m_domain;
    QString m_room;
    std::vector<std::unique_ptr<Speaker>> m_speakers;
    int m_sent = 0;
};

} // namespace tarnel::test
