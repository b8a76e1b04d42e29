// Group conversations: look-ups by id and room address, the server's group objects (linked sites filed
// under their server name), the member set-up, names and list texts, and the derived keys of contacts and
// groups.
#include "helpers/EntityFixture.h"

#include "chatstore/EntityQueries.h"
#include "chatstore/QVSystemMessage.h"
#include "foundation/Console.h"
#include "support/TestKit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QScopeGuard>

using namespace tarnel::chatstore;

namespace tarnel::test {

namespace {

QVariantMap json(const char *text) { return QJsonDocument::fromJson(text).object().toVariantMap(); }

QStringList keysOf(const std::vector<QVContactPtr> &contacts)
{
    QStringList out;
    for (const auto &c : contacts)
        out << c->userIdAtServerNameIfNonNil();
    out.sort();
    return out;
}

// Collects the lines written to standard output.
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        console::setOutputForTesting([this](const QString &line) { lines << line; });
    }
    ~ConsoleCapture() { console::setOutputForTesting({}); }
    bool contains(const QString &prefix) const
    {
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) { return l.startsWith(prefix); });
    }
    QStringList lines;
};

} // namespace

class GroupEntitiesTest : public EntityTest
{
public:
    QVGroupConversationPtr find(const QString &id, const QString &server = {}, bool create = false)
    {
        return QVGroupConversation::groupConversationWithGroupId(id, server, local.get(), &main(), create);
    }
};

TEST_F(GroupEntitiesTest, FindOrCreateByGroupIdAndServer)
{
    LogCapture log;
    EXPECT_FALSE(QVGroupConversation::groupConversationWithGroupId("8", {}, nullptr, &main(), true));
    EXPECT_FALSE(find("", {}, true));
    EXPECT_TRUE(log.contains("localContact is nil or groupId is empty."));
    EXPECT_FALSE(find("8"));

    const QVGroupConversationPtr own = find("8", {}, true);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->isInserted());
    EXPECT_TRUE(own->overview().boolValue());
    EXPECT_EQ(own->localContact(), local);
    EXPECT_EQ(own->groupIdAtServerNameIfNonNil(), "8");
    const QVGroupConversationPtr linked = find("8", "site-b", true);
    EXPECT_NE(linked, own);
    EXPECT_EQ(linked->groupIdAtServerNameIfNonNil(), "8@site-b");
    EXPECT_EQ(find("8"), own);
    EXPECT_EQ(find("8", "site-b"), linked);
    // Another local contact's group of the same id is not ours.
    auto other = main().insert<QVGroupConversation>();
    other->setLocalContact(contact(main(), "1002").get());
    other->setGroupId("9");
    EXPECT_FALSE(find("9"));
}

TEST_F(GroupEntitiesTest, TwoCopiesOfOneGroupBecomeOneKeepingEveryMessageAndMember)
{
    LogCapture log;
    auto ann = contact(main(), "2001");
    auto bob = contact(main(), "2002");
    QVGroupConversationPtr copies[2];
    for (auto &g : copies) {
        g = main().insert<QVGroupConversation>();
        g->setLocalContact(local.get());
        g->setGroupId("8");
        message(main(), g, "m" + QString::number(g->objectID().row), 1000 + g->objectID().row);
    }
    copies[0]->addParticipant(ann.get());
    copies[1]->addParticipant(bob.get());
    copies[1]->addAdmin(bob.get());
    copies[1]->setRoomName("Team");
    // The same id on another server, and an absent server name apart from an empty one, are other groups.
    auto linked = find("8", "site-b", true);
    auto emptyServer = find("8", "", true);
    ASSERT_TRUE(main().save());

    const QVGroupConversationPtr kept = find("8", {}, false);
    ASSERT_EQ(kept, copies[0]);
    EXPECT_TRUE(copies[1]->isGone());
    EXPECT_FALSE(log.contains("more than one group found"));
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation WHERE groupId = '8' AND inServerName IS NULL"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVConversation WHERE groupId = '8'"), 3);
    EXPECT_EQ(rowsOnDisk(
                  QStringLiteral("SELECT count(*) FROM QVMessage WHERE inConversation = %1").arg(kept->objectID().row)),
              2);
    EXPECT_EQ(keysOf(kept->participants()), (QStringList{"2001", "2002"}));
    EXPECT_EQ(keysOf(kept->admins()), QStringList{"2002"});
    EXPECT_EQ(kept->roomName(), "Team");
    EXPECT_EQ(kept->lastMessage()->uid(), "m" + QString::number(copies[1]->objectID().row));
    EXPECT_EQ(find("8", "site-b"), linked);
    EXPECT_EQ(find("8", ""), emptyServer);
    // The id of the copy that went stands for the one that stayed.
    EXPECT_EQ(main().existingObject(copies[1]->objectID()), kept);
}

TEST_F(GroupEntitiesTest, RoomAddresses)
{
    struct Case {
        QString room;
        QString groupId; // null: no group
        QString server;
    };
    const Case cases[] = {
        {"77@conference.zelvo.local", "77", {}},
        {"77@conference.site-b.example", "77", "site-b"},
        {"a@b@conference.zelvo.local", "a@b", {}},
        {"77@conference.unknown.example", {}, {}}, // a site the mapping does not know
        {"77@conference.", {}, {}},                // no domain after the service prefix
        {"77@short", {}, {}},
        {"77", {}, {}},
        {"@conference.zelvo.local", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room.toStdString());
        const QVGroupConversationPtr g =
            QVGroupConversation::groupConversationWithRoomJIDString(c.room, local.get(), &main(), true);
        if (c.groupId.isNull()) {
            EXPECT_FALSE(g);
            continue;
        }
        ASSERT_TRUE(g);
        EXPECT_EQ(g->groupId(), c.groupId);
        EXPECT_EQ(g->inServerName(), c.server);
        EXPECT_EQ(g->inServerName().isNull(), c.server.isNull());
    }
}

TEST_F(GroupEntitiesTest, ServerGroupObjectsFiledUnderTheirSite)
{
    const QVGroupConversationPtr ownGroup = find("42", {}, true);
    ownGroup->setRoomName("Own forty-two");
    struct Case {
        const char *json;
        QString groupId; // null: no group
        QString server;
    };
    const Case cases[] = {
        {R"({"unique_id": "42", "name": "A"})", "42", {}},
        {R"({"unique_id": "42@zelvo.local", "name": "A"})", "42", {}},
        // A linked site's group of the same id is its own group, never the user's group 42.
        {R"({"unique_id": "42@site-b.example", "name": "B"})", "42", "site-b"},
        {R"({"unique_id": "42@unknown.example"})", {}, {}},
        {R"({"name": "no id"})", {}, {}},
        {R"({"unique_id": 42})", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        ConsoleCapture console;
        const QVGroupConversationPtr g =
            QVGroupConversation::groupConversationFromJSON(json(c.json), local.get(), &main());
        if (c.groupId.isNull()) {
            EXPECT_FALSE(g);
            if (json(c.json).value("unique_id").typeId() == QMetaType::QString) {
                EXPECT_TRUE(console.contains("Cannot create group from JSON!!!"));
            }
            continue;
        }
        ASSERT_TRUE(g);
        EXPECT_EQ(g->groupId(), c.groupId);
        EXPECT_EQ(g->inServerName(), c.server);
        EXPECT_EQ(g->inServerName().isNull(), c.server.isNull());
        EXPECT_EQ(g->roomName(), json(c.json).value("name").toString());
    }
    EXPECT_EQ(find("42"), ownGroup);
    EXPECT_EQ(ownGroup->roomName(), "A");
    EXPECT_EQ(find("42", "site-b")->roomName(), "B");
    EXPECT_FALSE(QVGroupConversation::groupConversationFromJSON(json(R"({"unique_id": "1"})"), nullptr, &main()));
}

TEST_F(GroupEntitiesTest, UpdateReplacesNameTypeAndMembers)
{
    const QVGroupConversationPtr g = find("8", {}, true);
    g->setGroupType(GroupType::Private);
    g->setOverview(false);
    struct Case {
        const char *json;
        QString roomName;
        int groupType;
    };
    const Case cases[] = {
        {R"({"name": "Team", "group_type": "PUBLIC"})", "Team", GroupType::Public},
        {R"({"name": "Team"})", "Team", GroupType::Public},       // a missing type keeps the stored one
        {R"({"group_type": "PRIVATE"})", {}, GroupType::Private}, // a missing name clears it
        {R"({"name": 5, "group_type": "SECRET"})", {}, GroupType::IM},
        {R"({"group_type": 2})", {}, GroupType::IM}, // not text: kept
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        QVGroupConversation::updateGroupConversation(g.get(), json(c.json));
        EXPECT_EQ(g->roomName(), c.roomName);
        EXPECT_EQ(g->roomName().isNull(), c.roomName.isNull());
        EXPECT_EQ(g->groupType().integerValue(), c.groupType);
        EXPECT_TRUE(g->overview().boolValue());
    }
    QVGroupConversation::updateGroupConversation(g.get(), json(R"({"member": [{"username": "2001"}]})"));
    EXPECT_EQ(keysOf(g->participants()), QStringList({"2001"}));
    QVGroupConversation::updateGroupConversation(g.get(), json(R"({"member": "nobody"})"));
    EXPECT_EQ(keysOf(g->participants()), QStringList({"2001"}));
    QVGroupConversation::updateGroupConversation(nullptr, json(R"({"name": "x"})"));
}

TEST_F(GroupEntitiesTest, SetupOccupantsMergesMembersWithStoredContacts)
{
    auto a = contact(main(), "a");
    a->setNickname("old name");
    a->setDepartment("old department");
    auto aElsewhere = contact(main(), "a", "site-b"); // same user id, another site: not the member "a"
    auto gone = contact(main(), "x");
    ASSERT_TRUE(main().save());
    const QVGroupConversationPtr g = find("8", {}, true);
    g->addParticipant(gone.get());
    g->addAdmin(gone.get());

    ConsoleCapture console;
    const QVariantList members = QJsonDocument::fromJson(R"([
        {"username": "b", "type": "OWNER", "full_name": "Bea", "employee_type": "STAFF", "employee_no": "7",
         "sty_pgm": "Law", "sty_year": "3", "dept_unit_code": "LAW"},
        {"username": "a", "type": "MEMBER"},
        {"full_name": "nobody"},
        "not an object",
        {"username": "c", "full_name": "Cid"},
        {"username": "d@site-b", "full_name": "Dee"},
        {"username": "c", "full_name": "Cid again"},
        {"username": "@site-b"}
    ])")
                                     .array()
                                     .toVariantList();
    QVGroupConversation::setupOccupants(members, g.get());

    EXPECT_EQ(keysOf(g->participants()), QStringList({"a", "b", "c", "d@site-b"}));
    EXPECT_EQ(keysOf(g->admins()), QStringList({"b"}));
    // The stored contact is the member; its profile comes from the member object, missing fields cleared.
    const auto participants = g->participants();
    EXPECT_NE(std::find(participants.begin(), participants.end(), a), participants.end());
    EXPECT_TRUE(a->nickname().isNull());
    EXPECT_TRUE(a->department().isNull());
    EXPECT_TRUE(aElsewhere->groups().empty());
    const QVContactPtr b = QVContact::contactWithUserId("b", {}, &main(), false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->nickname(), "Bea");
    EXPECT_EQ(b->employeeType(), "STAFF");
    EXPECT_EQ(b->employeeNo(), "7");
    EXPECT_EQ(b->studyProgram(), "Law");
    EXPECT_EQ(b->studyYear(), "3");
    EXPECT_EQ(b->department(), "LAW");
    EXPECT_EQ(QVContact::contactWithUserId("c", {}, &main(), false)->nickname(), "Cid again");
    EXPECT_EQ(QVContact::contactWithUserId("d", "site-b", &main(), false)->nickname(), "Dee");
    EXPECT_TRUE(gone->groups().empty());

    EXPECT_TRUE(console.contains("setupOccupants(with:for:) start"));
    EXPECT_TRUE(console.contains("missing username key for occupant dic {\"full_name\":\"nobody\"}"));
    EXPECT_TRUE(console.contains("missing username key for occupant dic not an object"));
    EXPECT_TRUE(console.contains("setupOccupants(with:for:) end. Time spent: "));

    // Saved and read back: the same members.
    ASSERT_TRUE(main().save());
    reopen();
    const QVGroupConversationPtr again =
        QVGroupConversation::groupConversationWithGroupId("8", {}, local.get(), &main(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(keysOf(again->participants()), QStringList({"a", "b", "c", "d@site-b"}));

    // A group without a context is left alone.
    ConsoleCapture none;
    QVGroupConversation::setupOccupants(members, nullptr);
}

// A member list new to the store is looked up and made in one pass, whatever its size: one look-up per member
// reads every contact made before it in the context, the square of the list. Counted in the context's fetches,
// with a stored member, a member of a linked site and one named "user@" among them.
TEST_F(GroupEntitiesTest, MembersNewToTheStoreAreMadeInOnePass)
{
    struct Case {
        int newMembers;
    };
    for (const Case c : {Case{10}, Case{1500}}) {
        SCOPED_TRACE(c.newMembers);
        auto stored = contact(main(), "s-" + QString::number(c.newMembers));
        ASSERT_TRUE(main().save());
        const QVGroupConversationPtr g = find(QString::number(c.newMembers), {}, true);
        QVariantList members;
        members << QVariantMap{{"username", stored->userId()}, {"type", "OWNER"}};
        members << QVariantMap{{"username", QString("e-%1@site-b").arg(c.newMembers)}};
        members << QVariantMap{{"username", QString("f-%1@").arg(c.newMembers)}};
        for (int i = 0; i < c.newMembers; ++i)
            members << QVariantMap{{"username", QString("n%1-%2").arg(c.newMembers).arg(i)}, {"full_name", "N"}};

        const quint64 before = main().fetchesMade();
        QVGroupConversation::setupOccupants(members, g.get());
        EXPECT_LE(main().fetchesMade() - before, 2u);

        EXPECT_EQ(g->participants().size(), size_t(c.newMembers + 3));
        EXPECT_EQ(keysOf(g->admins()), QStringList({stored->userId()}));
        const QVContactPtr linked = QVContact::contactWithUserId(QString("e-%1").arg(c.newMembers), "site-b", &main(),
                                                                 false);
        ASSERT_TRUE(linked);
        EXPECT_TRUE(g->hasParticipant(linked.get()));
        const QVContactPtr blankSite =
            QVContact::contactWithUserId(QString("f-%1").arg(c.newMembers), "", &main(), false);
        ASSERT_TRUE(blankSite);
        EXPECT_TRUE(g->hasParticipant(blankSite.get()));
        const QVContactPtr last =
            QVContact::contactWithUserId(QString("n%1-%2").arg(c.newMembers).arg(c.newMembers - 1), {}, &main(), false);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->nickname(), "N");

        // Given again, the list makes nobody twice.
        QVGroupConversation::setupOccupants(members, g.get());
        EXPECT_EQ(g->participants().size(), size_t(c.newMembers + 3));
        ASSERT_TRUE(main().save());
        QString error;
        EXPECT_EQ(main().count(queries::contactsWithUserIds({QString("n%1-0").arg(c.newMembers)}), &error), 1);
    }
}

TEST_F(GroupEntitiesTest, NamesAndListTexts)
{
    addRecord("1", "1", "Ann", "Lee");
    addRecord("2", "2", "Bob", "Ng");
    const QVGroupConversationPtr g = find("8", {}, true);
    EXPECT_EQ(g->displayGroupName(), "");
    auto bob = contact(main(), "2");
    auto ann = contact(main(), "1");
    g->addParticipant(bob.get());
    g->addParticipant(ann.get());
    EXPECT_EQ(g->displayGroupName(), "Ann Lee, Bob Ng");
    g->setRoomName("");
    EXPECT_EQ(g->mainText(), "Ann Lee, Bob Ng");
    g->setRoomName("Team");
    EXPECT_EQ(g->displayGroupName(), "Team");
    EXPECT_EQ(g->mainText(), "Team");

    EXPECT_TRUE(g->detailText().isNull());
    struct Case {
        const char *name;
        QVContactPtr sender; // null: no sender
        bool system;
        QString expected;
    };
    const Case cases[] = {
        {"from the local user", local, false, "You: hi"},
        {"from a member", ann, false, "Ann Lee: hi"},
        {"without sender", nullptr, false, ": hi"},
        {"system message", nullptr, true, "Bob joined"},
    };
    qint64 t = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVMessagePtr m;
        if (c.system) {
            m = QVSystemMessage::newSystemMessageWithUid({}, "Bob joined", QDateTime::fromMSecsSinceEpoch(t), true,
                                                         g.get(), &main());
        } else {
            m = message(main(), g, QString::number(t), t);
            m->setText("hi");
            m->setSenderContact(c.sender.get());
        }
        ++t;
        ASSERT_EQ(g->lastMessage(), m);
        EXPECT_EQ(g->detailText(), c.expected);
    }

    EXPECT_EQ(g->avatarId(), "8");
    EXPECT_EQ(g->avatarType(), 1);
    EXPECT_TRUE(g->avatarServerName().isNull());
    EXPECT_TRUE(g->serverInfoText().isNull());
    EXPECT_EQ(find("9", "site-b", true)->serverInfoText(), "site-b");
}

// A nameless group's shown title is kept from one reader to the next (a notification per arrival reads it) and
// made again only when its members, its name or a member's name change: here, in a context that writes the
// file, or in the phonebook. The kept title is the very same text, not one built again.
TEST_F(GroupEntitiesTest, AShownTitleIsKeptUntilWhatItIsMadeOfChanges)
{
    addRecord("1", "1", "Ann", "Lee");
    addRecord("2", "2", "Bob", "Ng");
    const QVGroupConversationPtr g = find("8", {}, true);
    auto ann = contact(main(), "1");
    auto bob = contact(main(), "2");
    g->addParticipant(ann.get());
    ASSERT_TRUE(main().save());
    drainEvents();
    const QString first = g->displayGroupName();
    EXPECT_EQ(first, "Ann Lee");
    EXPECT_EQ(g->displayGroupName().constData(), first.constData()) << "kept";

    g->addParticipant(bob.get()); // read as it is while the change is not announced
    EXPECT_EQ(g->displayGroupName(), "Ann Lee, Bob Ng");
    ASSERT_TRUE(main().save());
    drainEvents();
    const QString two = g->displayGroupName();
    EXPECT_EQ(two, "Ann Lee, Bob Ng");
    EXPECT_EQ(g->displayGroupName().constData(), two.constData()) << "kept";

    // Another context writes the file: a member leaves.
    auto background = m_container->newBackgroundContext();
    const ObjectId groupId = g->objectID();
    const ObjectId annId = ann->objectID();
    background->performAndWait([&] {
        auto theirs = background->existing<QVGroupConversation>(groupId);
        auto theirAnn = background->existing<QVContact>(annId);
        ASSERT_TRUE(theirs && theirAnn);
        theirs->removeParticipant(theirAnn.get());
        ASSERT_TRUE(background->save());
    });
    ASSERT_EVENTUALLY(g->displayGroupName(), QStringLiteral("Bob Ng"));

    // A member's name in the store, and in the phonebook.
    auto cid = contact(main(), "3");
    g->addParticipant(cid.get());
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(g->displayGroupName(), "Bob Ng, 3");
    addRecord("3", "3", "Cid", "Oz");
    phonebook->announceRecordsChanged();
    drainEvents();
    EXPECT_EQ(g->displayGroupName(), "Bob Ng, Cid Oz");

    // Named, then blanked again.
    g->setRoomName("Team");
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(g->displayGroupName(), "Team");
    g->setRoomName("");
    ASSERT_TRUE(main().save());
    drainEvents();
    EXPECT_EQ(g->displayGroupName(), "Bob Ng, Cid Oz");
}

// A nameless group of more than ten members is titled by its first three members (by user id) and how many
// others there are: the same text wherever it is read, with the shown title read from the file a few members
// at a time instead of every member loaded. Up to ten members, each is named.
TEST_F(GroupEntitiesTest, ABigNamelessGroupIsTitledByItsFirstMembersAndACount)
{
    struct Case {
        int members;
        QString title;
    };
    const Case cases[] = {
        {10, "Ann 10, Ann 11, Ann 12, Ann 13, Ann 14, Ann 15, Ann 16, Ann 17, Ann 18, Ann 19"},
        {11, "Ann 10, Ann 11, Ann 12 and 8 others"},
        {250, "Ann 10, Ann 100, Ann 101 and 247 others"}, // user ids sort as text,
    };
    int group = 100;
    for (const Case &c : cases) {
        const QVGroupConversationPtr g = find(QString::number(++group), {}, true);
        // Added from the last user id down: the title sorts them, not the order they came in.
        for (int i = c.members - 1; i >= 0; --i) {
            const QString id = QString::number(10 + i);
            addRecord(id, id, "Ann", id);
            g->addParticipant(contact(main(), id).get());
        }
        ASSERT_TRUE(main().save());
        drainEvents();
        EXPECT_EQ(g->displayGroupName(), c.title) << c.members << " members, shown";
        EXPECT_EQ(g->displayGroupName(), c.title) << c.members << " members, kept";
        auto background = m_container->newBackgroundContext();
        const ObjectId groupId = g->objectID();
        QString there;
        background->performAndWait([&] { there = background->existing<QVGroupConversation>(groupId)->displayGroupName(); });
        EXPECT_EQ(there, c.title) << c.members << " members, read off the main thread";
        // Off the main thread too, a big group's title makes its first few members, not every one of them (the
        // group and at most three members; every member made, it was one per member).
        if (c.members > 10) {
            EXPECT_LE(background->objectsMade(), 4u) << c.members << " members, read off the main thread";
        }
    }

    // A member added here and not saved yet: a child of the main context sees it as the main context does, and its
    // title counts it without making every member.
    const QVGroupConversationPtr big = find(QString::number(group));
    addRecord("09", "09", "Ann", "09");
    big->addParticipant(contact(main(), "09").get());
    const std::shared_ptr<Context> child = Context::createChild(main(), QStringLiteral("title"));
    QString seen;
    child->performAndWait([&] { seen = child->existing<QVGroupConversation>(big->objectID())->displayGroupName(); });
    EXPECT_EQ(seen, "Ann 09, Ann 10, Ann 100 and 248 others");
    // The group, the three named, and the main context's changed rows the child judges as the main context has
    // them (the new member among them): a few, whatever the size of the group.
    EXPECT_LE(child->objectsMade(), 8u);
    // The main context reads it as it is now (the group has changes not announced yet).
    EXPECT_EQ(big->displayGroupName(), "Ann 09, Ann 10, Ann 100 and 248 others");
}

// The count of a big nameless group's title reads as the user's locale writes numbers, wherever it is made (the
// chat list, the details sheet and the notifications show this title).
TEST_F(GroupEntitiesTest, TheOthersCountOfATitleReadsAsTheLocaleWritesNumbers)
{
    const QVGroupConversationPtr g = find(QStringLiteral("g-locale"), {}, true);
    for (int i = 1002; i >= 0; --i) {
        const QString id = QString::number(10 + i);
        addRecord(id, id, "Ann", id);
        g->addParticipant(contact(main(), id).get());
    }
    ASSERT_TRUE(main().save());
    drainEvents();
    const QLocale before;
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    struct Case {
        QLocale locale;
        QString title;
    };
    const Case cases[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral("Ann 10, Ann 100, Ann 1000 and 1,000 others")},
        {QLocale(QLocale::German, QLocale::Germany), QStringLiteral("Ann 10, Ann 100, Ann 1000 and 1.000 others")},
        {QLocale(QLocale::French, QLocale::France),
         QStringLiteral("Ann 10, Ann 100, Ann 1000 and 1") + QChar(0x202F) + QStringLiteral("000 others")},
        {QLocale(QLocale::German, QLocale::Switzerland),
         QStringLiteral("Ann 10, Ann 100, Ann 1000 and 1") + QChar(0x2019) + QStringLiteral("000 others")},
        {QLocale::c(), QStringLiteral("Ann 10, Ann 100, Ann 1000 and 1000 others")},
    };
    const ObjectId groupId = g->objectID();
    for (const Case &c : cases) {
        QLocale::setDefault(c.locale);
        auto background = m_container->newBackgroundContext();
        QString there;
        background->performAndWait([&] { there = background->existing<QVGroupConversation>(groupId)->displayGroupName(); });
        EXPECT_EQ(there, c.title) << c.locale.name().toStdString();
    }
    // And as the main context keeps it.
    QLocale::setDefault(cases[0].locale);
    EXPECT_EQ(g->displayGroupName(), cases[0].title);
}

TEST_F(GroupEntitiesTest, TypesAndExternalMembers)
{
    const QVGroupConversationPtr g = find("8", {}, true);
    struct Case {
        NumberValue type;
        bool im, pub, priv;
    };
    const Case cases[] = {
        {NumberValue::none(), true, false, false},
        {GroupType::IM, true, false, false},
        {GroupType::Public, false, true, false},
        {GroupType::Private, false, false, true},
    };
    for (const Case &c : cases) {
        g->setGroupType(c.type);
        EXPECT_EQ(g->isIMGroup(), c.im);
        EXPECT_EQ(g->isPublicGroup(), c.pub);
        EXPECT_EQ(g->isPrivateGroup(), c.priv);
    }
    ASSERT_TRUE(main().save());
    EXPECT_FALSE(QVGroupConversation::isGroupPublic("8", {}, local.get(), &main()));
    g->setGroupType(GroupType::Public);
    EXPECT_TRUE(QVGroupConversation::isGroupPublic("8", {}, local.get(), &main()));
    EXPECT_FALSE(QVGroupConversation::isGroupPublic("8", "site-b", local.get(), &main()));
    EXPECT_FALSE(QVGroupConversation::isGroupPublic("8", {}, nullptr, &main()));

    g->addParticipant(contact(main(), "2001").get());
    EXPECT_FALSE(g->hasExternalUser());
    auto retargeted = contact(main(), "2002");
    retargeted->setTargetUserIdToSendMsg("sms_15550100");
    g->addParticipant(retargeted.get());
    EXPECT_FALSE(g->hasExternalUser());
    smsOn();
    EXPECT_TRUE(g->hasExternalUser());
}

TEST_F(GroupEntitiesTest, OlderConstructorUsesTheWholeId)
{
    const QVGroupConversationPtr g =
        QVGroupConversation::groupConversationWithJSONObject(json(R"({"unique_id": "42@site-b.example", "name": "",
                 "member": [{"username": "a", "type": "OWNER"}, {"username": "b@site-b"}, {"x": 1}]})"),
                                                             local.get(), "ignored.example", &main());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->groupId(), "42@site-b.example");
    EXPECT_TRUE(g->inServerName().isNull());
    EXPECT_TRUE(g->roomName().isNull());
    EXPECT_EQ(keysOf(g->participants()), QStringList({"a", "b@site-b"}));
    // Usernames are taken whole, on the own server.
    EXPECT_TRUE(QVContact::contactWithUserId("b@site-b", {}, &main(), false));
    EXPECT_EQ(keysOf(g->admins()), QStringList({"a"}));
    EXPECT_FALSE(
        QVGroupConversation::groupConversationWithJSONObject(json(R"({"name": "x"})"), local.get(), {}, &main()));
}

TEST_F(GroupEntitiesTest, DerivedKeysFollowTheServerName)
{
    auto c = contact(main(), "2001");
    const QVGroupConversationPtr g = find("8", {}, true);
    struct Step {
        QString server;
        QString contactKey;
        QString groupKey;
    };
    const Step steps[] = {
        {{}, "2001", "8"}, {"site-b", "2001@site-b", "8@site-b"}, {{}, "2001", "8"}, {"", "2001@", "8@"},
        {{}, "2001", "8"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.contactKey.toStdString());
        c->setInServerName(s.server);
        g->setInServerName(s.server);
        EXPECT_EQ(c->userIdAtServerNameIfNonNil(), s.contactKey);
        EXPECT_EQ(g->groupIdAtServerNameIfNonNil(), s.groupKey);
        ASSERT_TRUE(main().save());
        EXPECT_EQ(c->userIdAtServerNameIfNonNil(), s.contactKey);
    }
    // The look-ups follow: after the server name went back to nil the contact is of the own server again.
    EXPECT_EQ(QVContact::contactWithUserIdAtServerNameIfNonNil("2001", &main(), false), c);
    EXPECT_FALSE(QVContact::contactWithUserIdAtServerNameIfNonNil("2001@site-b", &main(), false));
    EXPECT_EQ(find("8"), g);
}

} // namespace tarnel::test
