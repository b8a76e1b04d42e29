// Contacts and external numbers: the find-or-create look-ups (SMS identities, deleted contacts, servers),
// the repair of contacts stored more than once, names, numbers, the address to send to and the phonebook
// link.
#include "helpers/EntityFixture.h"

#include "account/QVUtilities.h"
#include "chatstore/EntityQueries.h"
#include "chatstore/QVExternalNumber.h"
#include "directory/SmsFeature.h"
#include "foundation/UserDefaults.h"

using namespace tarnel::chatstore;

namespace tarnel::test {

class ContactEntitiesTest : public EntityTest
{
public:
    QVContactPtr find(const QString &userId, const QString &server = {}, bool create = false)
    {
        return QVContact::contactWithUserId(userId, server, &main(), create);
    }
    QVExternalNumberPtr number(const QVContactPtr &owner, const QString &userId)
    {
        auto n = main().insert<QVExternalNumber>();
        n->setExternalUserId(userId);
        n->setUser(owner.get());
        return n;
    }
};

// A look-up of many user ids binds them as one JSON list: ids that JSON has to escape still find their contact,
// and an id that only differs from a stored one in what was escaped finds nothing.
TEST_F(ContactEntitiesTest, ManyUserIdsAreLookedUpTogetherWhateverTheirCharacters)
{
    const QStringList stored{QStringLiteral("2001"),
                             QStringLiteral("quote\"d"),
                             QStringLiteral("back\\slash"),
                             QStringLiteral("tab\tand\nline"),
                             QString(QChar(1)) + QStringLiteral("control"),
                             QStringLiteral("ünïcode ✓ \U0001F600"),
                             QStringLiteral("[\"],")};
    for (const QString &id : stored)
        contact(main(), id);
    ASSERT_TRUE(main().save()); // nothing unsaved: the look-up is answered by the file
    QStringList asked = stored;
    asked << QStringLiteral("quote\\\"d") << QStringLiteral("tab\\tand\\nline") << QStringLiteral("missing");
    QStringList found;
    for (const QVContactPtr &c : main().fetchAs<QVContact>(queries::contactsWithUserIds(asked)))
        found << c->userId();
    found.sort();
    QStringList expected = stored;
    expected.sort();
    EXPECT_EQ(found, expected);
}

TEST_F(ContactEntitiesTest, FindOrCreateByUserIdAndServer)
{
    auto own = contact(main(), "2001");
    auto linked = contact(main(), "2001", "site-b");
    auto gone = contact(main(), "3001");
    gone->setDeletedByUser(true);
    ASSERT_TRUE(main().save());

    struct Case {
        const char *name;
        QString userId;
        QString server;
        bool create;
        QVContactPtr expected; // null: nil, or a new contact when create
    };
    const Case cases[] = {
        {"own server", "2001", {}, false, own},
        {"linked server", "2001", "site-b", false, linked},
        {"unknown server", "2001", "site-c", false, nullptr},
        {"deleted by the user, no create", "3001", {}, false, nullptr},
        {"no such user", "4001", {}, false, nullptr},
        {"empty user id", "", {}, true, nullptr},
        {"null user id", QString(), {}, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVContactPtr found = find(c.userId, c.server, c.create);
        if (c.expected)
            EXPECT_EQ(found, c.expected);
        else
            EXPECT_FALSE(found);
    }
    EXPECT_FALSE(QVContact::contactWithUserId("2001", {}, nullptr, true));

    // With create a deleted contact's id gets a second, fresh contact, new and unsaved.
    const QVContactPtr fresh = find("3001", {}, true);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, gone);
    EXPECT_TRUE(fresh->isInserted());
    EXPECT_EQ(fresh->userId(), "3001");
    EXPECT_EQ(fresh->targetUserIdToSendMsg(), "3001");
    EXPECT_TRUE(fresh->inServerName().isNull());
    EXPECT_FALSE(fresh->deletedByUser().boolValue());
    // The unsaved contact is what the next look-up finds.
    EXPECT_EQ(find("3001"), fresh);
    const QVContactPtr linkedNew = find("5001", "site-b", true);
    EXPECT_EQ(linkedNew->inServerName(), "site-b");
    EXPECT_EQ(linkedNew->userIdAtServerNameIfNonNil(), "5001@site-b");
}

TEST_F(ContactEntitiesTest, SmsIdentityMatchesWholeNumbersIgnoringCase)
{
    auto ann = contact(main(), "2001");
    number(ann, "sms_1234");
    auto bob = contact(main(), "2002");
    number(bob, "SMS_555");
    auto plainSms = contact(main(), "sms_777");
    auto linked = contact(main(), "2003", "site-b");
    number(linked, "sms_999");
    auto deleted = contact(main(), "2004");
    deleted->setDeletedByUser(true);
    number(deleted, "sms_888");
    auto lettered = contact(main(), "2006"); // more letters than spellings worth listing
    number(lettered, "SMS_ABCDEFGH");
    ASSERT_TRUE(main().save());

    struct Case {
        QString userId;
        QString server;
        QVContactPtr expected;
    };
    const Case cases[] = {
        {"sms_1234", {}, ann},
        // The owner of "sms_1234" is not the owner of "sms_123", nor of "sms_12345".
        {"sms_123", {}, nullptr},
        {"sms_12345", {}, nullptr},
        {"sms_555", {}, bob},      // letter case of the stored name aside
        {"sms_777", {}, plainSms}, // no owner of such a number: the contact with that userId
        {"sms_999", {}, nullptr},  // the owner lives on another server
        {"sms_999", "site-b", linked},
        {"sms_888", {}, nullptr}, // the owner was deleted by the user
        {"sms_abcdefgh", {}, lettered},
        {"sms_abcdefg", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userId.toStdString() + "@" + c.server.toStdString());
        const QVContactPtr found = find(c.userId, c.server);
        if (c.expected)
            EXPECT_EQ(found, c.expected);
        else
            EXPECT_FALSE(found);
    }

    // A number given to a contact in this context counts before anything is saved.
    auto cid = contact(main(), "2005");
    ASSERT_TRUE(QVExternalNumber::newNumberWithUserId("sms_4242", cid.get(), &main()));
    EXPECT_EQ(find("sms_4242"), cid);
}

TEST_F(ContactEntitiesTest, DuplicateRepairKeepsTheMostLinkedContactAndLosesNothing)
{
    LogCapture log;
    auto r1 = contact(main(), "3001");
    auto r2 = contact(main(), "3002");
    // Three copies of 2001, with 0, 2 and 1 local conversations.
    auto none = contact(main(), "2001");
    auto most = contact(main(), "2001");
    auto one = contact(main(), "2001");
    auto mostWithR1 = conversation(main(), most, r1);
    conversation(main(), most, r2);
    auto oneWithR1 = conversation(main(), one, r1);
    message(main(), mostWithR1, "m1", 1000);
    message(main(), oneWithR1, "m2", 3000);
    message(main(), oneWithR1, "m3", 2000);
    oneWithR1->setMessageInitCount(2);
    // The copy without local conversations is someone's remote contact, wrote messages, owns a number and
    // belongs to a group as member and admin.
    auto withNone = conversation(main(), local, none);
    auto m4 = message(main(), withNone, "m4", 4000);
    m4->setSenderContact(none.get());
    number(none, "sms_2001");
    auto group = main().insert<QVGroupConversation>();
    group->setLocalContact(local.get());
    group->setGroupId("g1");
    group->addParticipant(none.get());
    group->addAdmin(none.get());
    // A group held by two of the copies becomes one group.
    auto g2a = main().insert<QVGroupConversation>();
    g2a->setLocalContact(most.get());
    g2a->setGroupId("g2");
    auto g2b = main().insert<QVGroupConversation>();
    g2b->setLocalContact(one.get());
    g2b->setGroupId("g2");
    message(main(), g2b, "m5", 5000);
    ASSERT_TRUE(main().save());
    const qint64 messagesBefore = rowsOnDisk("SELECT count(*) FROM QVMessage");
    ASSERT_EQ(messagesBefore, 5);

    const QVContactPtr kept = find("2001");
    ASSERT_EQ(kept, most);
    EXPECT_TRUE(log.contains(
        "!!!!!ERROR!!!!! MORE THAN ONE MATCHES ON GETTING CONTACTS WITH userid: 2001, inServerName: (null)"));
    EXPECT_TRUE(log.contains("Deleting contact: " + none->objectID().uriRepresentation()));
    EXPECT_TRUE(log.contains("Deleting contact: " + one->objectID().uriRepresentation()));
    EXPECT_FALSE(main().hasChanges()) << "the repair saves the context";
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVContact WHERE userId = '2001'"), 1);
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), messagesBefore);

    // One conversation per partner: the two with r1 became one holding every message, newest last.
    auto withR1 = QVConversation::conversationWith(kept.get(), r1.get(), &main(), false);
    ASSERT_TRUE(withR1);
    QStringList uids;
    for (const auto &m : withR1->messages())
        uids << m->uid();
    uids.sort();
    EXPECT_EQ(uids, QStringList({"m1", "m2", "m3"}));
    EXPECT_EQ(withR1->lastMessage()->uid(), "m2");
    EXPECT_EQ(withR1->messageInitCount().integerValue(), 2);
    EXPECT_TRUE(QVConversation::conversationWith(kept.get(), r2.get(), &main(), false));
    EXPECT_EQ(kept->localConversations().size(), 3u); // r1, r2 and the group g2

    // What named the other copies names the kept contact now.
    EXPECT_EQ(withNone->remoteContact(), kept);
    EXPECT_EQ(m4->senderContact(), kept);
    ASSERT_EQ(kept->externalNumbers().size(), 1u);
    EXPECT_EQ(kept->externalNumbers().front()->externalUserId(), "sms_2001");
    EXPECT_EQ(group->participants(), std::vector<QVContactPtr>{kept});
    EXPECT_EQ(group->admins(), std::vector<QVContactPtr>{kept});
    const QVGroupConversationPtr g2 =
        QVGroupConversation::groupConversationWithGroupId("g2", {}, kept.get(), &main(), false);
    ASSERT_TRUE(g2);
    ASSERT_EQ(g2->messages().size(), 1u);
    EXPECT_EQ(g2->messages().front()->uid(), "m5");

    // And so it stays on disk.
    reopen();
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage WHERE inConversation IS NULL OR senderContact NOT IN "
                         "(SELECT id FROM QVContact)"),
              0);
    EXPECT_EQ(
        rowsOnDisk("SELECT count(*) FROM QVConversation WHERE localContact = " + QString::number(most->objectID().row)),
        3);
}

TEST_F(ContactEntitiesTest, CombinedFormSplitsAtTheFirstAt)
{
    auto own = contact(main(), "2001");
    auto linked = contact(main(), "2001", "site-b");
    auto odd = contact(main(), "a", "b@c");
    struct Case {
        QString text;
        QVContactPtr expected;
    };
    const Case cases[] = {
        {"2001", own},        {"2001@site-b", linked}, {"a@b@c", odd},
        {"@site-b", nullptr}, {"", nullptr},           {"2001@site-c", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QVContactPtr found = QVContact::contactWithUserIdAtServerNameIfNonNil(c.text, &main(), false);
        if (c.expected)
            EXPECT_EQ(found, c.expected);
        else
            EXPECT_FALSE(found);
    }
    const QVContactPtr made = QVContact::contactWithUserIdAtServerNameIfNonNil("7@x@y", &main(), true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->userId(), "7");
    EXPECT_EQ(made->inServerName(), "x@y");
}

TEST_F(ContactEntitiesTest, SystemContactIsMadeOnce)
{
    const QVContactPtr first = QVContact::systemContactInManagedObjectContext(&main());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->userId(), "com.corvanta.zelvo.contact.system");
    EXPECT_TRUE(first->isSystemContact());
    EXPECT_FALSE(local->isSystemContact());
    EXPECT_EQ(QVContact::systemContactInManagedObjectContext(&main()), first);
    EXPECT_FALSE(QVContact::systemContactInManagedObjectContext(nullptr));
}

TEST_F(ContactEntitiesTest, DisplayNameFromPhonebookNicknameOrUserId)
{
    addRecord("1", "2001", "Ann", "Lee");
    addRecord("2", "2002", "", "");
    addRecord("3", "2004", "Cid", "Moe", "site-b");
    auto sms = QVXPhonebookRecord::create();
    sms->setRecordId("4");
    sms->setFirstName("Dan");
    sms->setLastName("Roe");
    sms->setSmsNumber("+1 (650) 253-0000");
    phonebook->addRecord(sms, false);

    struct Case {
        QString userId;
        QString server;
        QString nickname;
        QString expected;
    };
    const Case cases[] = {
        {"2001", {}, "Annie", "Ann Lee"},
        {"2002", {}, "Bobby", "Bobby"}, // the record has no name
        {"2002", {}, {}, "2002"},       // nor the contact a nickname
        {"2003", {}, {}, "2003"},       // no record
        {"2001", "site-b", {}, "2001"}, // the record is of another server
        {"2004", "site-b", {}, "Cid Moe"},
        {"sms_16502530000", {}, {}, "Dan Roe"},
        {"sms_16502530001", {}, "Nick", "+16502530001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userId.toStdString() + "@" + c.server.toStdString());
        auto person = contact(main(), c.userId, c.server);
        person->setNickname(c.nickname);
        EXPECT_EQ(person->displayName(), c.expected);
    }

    // Without the chat engine's phonebook names fall back to what the contact has.
    EntityEnvironment::install(nullptr);
    EXPECT_EQ(contact(main(), "2001")->displayName(), "2001");
    EXPECT_EQ(contact(main(), "sms_16502530000")->displayName(), "+16502530000");
}

TEST_F(ContactEntitiesTest, NumbersAndAddressesOfSmsContacts)
{
    // The test locale names no country: phonebook numbers become SMS users only in a chosen region.
    StandardDefaults().setString(QVUtilities::defaultRegionSettingKey(), "US");
    auto record = QVXPhonebookRecord::create();
    record->setRecordId("4");
    record->setSmsNumber("+1 (650) 253-0000");
    phonebook->addRecord(record, false);

    auto known = contact(main(), "sms_16502530000");
    auto unknown = contact(main(), "sms_15550100");
    auto chatUser = contact(main(), "2001");
    auto retargeted = contact(main(), "sms_16502530000");
    retargeted->setTargetUserIdToSendMsg("sms_16502530099");
    auto noTarget = contact(main(), "sms_16502530000");
    noTarget->setTargetUserIdToSendMsg("");

    EXPECT_EQ(known->externalNumber(), "+1 (650) 253-0000");
    EXPECT_EQ(unknown->externalNumber(), "+15550100");
    EXPECT_TRUE(chatUser->externalNumber().isNull());
    EXPECT_TRUE(known->isExternal());
    EXPECT_FALSE(chatUser->isExternal());

    // The target address counts only while the account has SMS chat.
    struct Case {
        bool sms;
        QVContactPtr contact;
        QString expected;
    };
    const Case cases[] = {
        {false, retargeted, "sms_16502530000"},
        {true, retargeted, "sms_16502530099"},
        {true, noTarget, "sms_16502530000"},
        {true, chatUser, "2001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        smsOn(c.sms);
        EXPECT_EQ(c.contact->userIdToSendMessages(), c.expected);
    }
    smsOn(true);
    // The number of the retargeted identity: the record has no such number, so it is formed from the target.
    EXPECT_EQ(retargeted->externalNumber(), "+16502530099");
}

TEST_F(ContactEntitiesTest, ExternalIdentifierLinksToThePhonebook)
{
    addRecord("77", "2001", "Ann", "Lee");
    auto ann = contact(main(), "2001");
    ann->updateExternalIdentifier();
    EXPECT_EQ(ann->externalIdentifier(), "system_77");
    EXPECT_EQ(ann->externalConactId(), "77");

    // An SMS contact the phonebook does not know gets a chat-only record without identifier: linked by userId.
    auto sms = contact(main(), "sms_15550100");
    sms->updateExternalIdentifier();
    EXPECT_EQ(sms->externalIdentifier(), "system_sms_15550100");
    const QVXPhonebookRecordPtr made = phonebook->recordForContact(*sms);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->firstName(), "+15550100");

    auto stranger = contact(main(), "9999");
    stranger->setExternalIdentifier("native_abc");
    stranger->updateExternalIdentifier();
    EXPECT_EQ(stranger->externalIdentifier(), "native_abc");

    struct Case {
        QString identifier;
        QString expected;
    };
    const Case cases[] = {{"system_77", "77"}, {"native_abc", "abc"}, {"other_1", {}}, {{}, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identifier.toStdString());
        auto x = contact(main(), "x");
        x->setExternalIdentifier(c.identifier);
        EXPECT_EQ(x->externalConactId(), c.expected);
        EXPECT_EQ(x->externalConactId().isNull(), c.expected.isNull());
    }
}

TEST_F(ContactEntitiesTest, FormattedDetailAndVCard)
{
    struct Case {
        QString type, program, year, department, expected;
    };
    const Case cases[] = {
        {"STUDENT", "Physics", "2", {}, "Physics, Yr 2"},
        {"STUDENT", "Physics", "", {}, {}},
        {"STAFF", {}, {}, "Sales", "2001, Sales"},
    };
    for (const Case &c : cases) {
        auto x = contact(main(), "2001");
        x->setEmployeeType(c.type);
        x->setStudyProgram(c.program);
        x->setStudyYear(c.year);
        x->setDepartment(c.department);
        EXPECT_EQ(x->formattedDetail(), c.expected);
        EXPECT_EQ(x->formattedDetail().isNull(), c.expected.isNull());
    }
    auto v = contact(main(), "2002");
    v->updateContactWithVCard(QByteArray("\x89PNG", 4), "Vic", &main());
    EXPECT_EQ(v->avatar(), QByteArray("\x89PNG", 4));
    EXPECT_EQ(v->nickname(), "Vic");
}

TEST_F(ContactEntitiesTest, ExternalNumberFindOrCreate)
{
    LogCapture log;
    auto ann = contact(main(), "2001");
    auto bob = contact(main(), "2002");

    EXPECT_FALSE(QVExternalNumber::newNumberWithUserId("", ann.get(), &main()));
    EXPECT_FALSE(QVExternalNumber::newNumberWithUserId("sms_1", nullptr, &main()));
    EXPECT_FALSE(QVExternalNumber::newNumberWithUserId("sms_1", ann.get(), nullptr));

    const QVExternalNumberPtr made = QVExternalNumber::newNumberWithUserId("sms_1", ann.get(), &main());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->externalUserId(), "sms_1");
    EXPECT_EQ(made->user(), ann);
    ASSERT_TRUE(main().save());

    // The same name again moves the number to the new owner.
    EXPECT_EQ(QVExternalNumber::newNumberWithUserId("sms_1", bob.get(), &main()), made);
    EXPECT_EQ(made->user(), bob);
    EXPECT_TRUE(ann->externalNumbers().empty());

    // A name stored twice: no guess which one to move.
    number(ann, "sms_2");
    number(bob, "sms_2");
    EXPECT_FALSE(QVExternalNumber::newNumberWithUserId("sms_2", ann.get(), &main()));
    EXPECT_TRUE(log.contains("!!!!!ERROR!!!!! MORE THAN ONE MATCHES ON GETTING CONTACTS WITH userId: sms_2"));
}

} // namespace tarnel::test
