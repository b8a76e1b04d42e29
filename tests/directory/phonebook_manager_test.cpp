// The phonebook manager without a network: cache files, the merge, every look-up (also after records
// change in place), chat contacts, SMS user names, lists, sort order and the group hierarchy.
#include "account/QVXUserProfile.h"
#include "directory/ChatContactView.h"
#include "directory/ContactNameOrder.h"
#include "directory/PhonebookArchive.h"
#include "directory/QVXGetPhonebookRequest.h"
#include "directory/QVXPhonebookManager.h"
#include "directory/SmsFeature.h"
#include "directory/TurnBudget.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "helpers/PhonebookTestHelpers.h"
#include "support/HeldFile.h"
#include "support/LogCapture.h"
#include "support/OffMainThread.h"
#include "support/PhonebookFixtures.h"
#include "support/TestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tarnel;
using namespace tarnel::test;
using tarnel::ChatContactValue;
namespace Archive = tarnel::PhonebookArchive;

namespace {

std::shared_ptr<QVXUserProfile> profile(const QString &server = "pbx.example.com", const QString &ext = "201")
{
    auto p = std::make_shared<QVXUserProfile>();
    p->setServer(server);
    p->setExtension(ext);
    p->setServerVersion("5.2");
    return p;
}

QVXPhonebookRecordPtr rec(const QString &id, const QString &imUser = {}, const QString &phone = {})
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(QStringLiteral("Name") + id);
    if (!imUser.isNull())
        r->setImUser(imUser);
    if (!phone.isNull())
        r->setPhoneNum(phone);
    return r;
}

class SmsOn
{
public:
    SmsOn()
    {
        auto p = std::make_shared<QVXUserProfile>();
        p->setServerModules({QStringLiteral("SMS")});
        tarnel::SmsFeature::setChatEngineProfileSource([p] { return p; });
    }
    ~SmsOn() { tarnel::SmsFeature::setChatEngineProfileSource({}); }
};

} // namespace

TEST(PhonebookManager, CacheFilePerServerAndExtension)
{
    QVXPhonebookManager manager(profile());
    const QString expected = tarnel::Paths::dataDir() + "/phonebook/pbx.example.com/201";
    EXPECT_EQ(manager.path(), expected);
    EXPECT_EQ(manager.groupsPath(), expected + ".hierarchy");
    EXPECT_TRUE(QFileInfo(tarnel::Paths::dataDir() + "/phonebook/pbx.example.com").isDir());

    // Outside values never lead out of the phonebook folder.
    struct Case {
        QString server;
        QString ext;
        QString path; // relative to <data>/phonebook, "" = no file
    };
    const Case cases[] = {
        {"../../etc", "201", "etc/201"},
        {"pbx", "../../../passwd", "pbx/passwd"},
        {"pbx", "..", ""},
        {"", "201", ""},
        {"pbx:8443", "20\n1", "pbx:8443/201"},
        {"a\\..\\b", "201", "b/201"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.server.toStdString() + " " + c.ext.toStdString());
        QVXPhonebookManager m(profile(c.server, c.ext));
        if (c.path.isEmpty()) {
            EXPECT_TRUE(m.path().isEmpty());
            EXPECT_TRUE(m.groupsPath().isEmpty());
            m.addRecord(rec("1"), false);
            EXPECT_FALSE(m.saveRecords());
        } else {
            EXPECT_EQ(m.path(), tarnel::Paths::dataDir() + "/phonebook/" + c.path);
        }
    }
}

TEST(PhonebookManager, SaveAndLoadKeepOrderKindsAndFields)
{
    auto linked = rec("9", "bob", "301");
    linked->setInServerName("site-b");
    auto imOnly = QVXPhonebookRecord::create();
    imOnly->setIsIMOnlyRecord(true);
    imOnly->setSmsNumber("+15550100");
    imOnly->setFirstName("+15550100");
    {
        QVXPhonebookManager first(profile());
        for (const auto &r : {rec("3", "u3", "203"), rec("1", "u1", "201"), linked, imOnly, rec("2")})
            first.addRecord(r, false);
        ASSERT_TRUE(first.saveRecords());
    }
    QVXPhonebookManager second(profile());
    second.loadRecords();
    EXPECT_EQ(recordIds(second.internalRecords()), QStringList({"3", "1", "9", "", "2"}));
    EXPECT_EQ(recordIds(second.allLocalRecord()), QStringList({"3", "1", "2"}));
    EXPECT_EQ(second.recordWithImUser("bob", "site-b")->inServerName(), "site-b");
    EXPECT_TRUE(second.internalRecords().at(3)->isIMOnlyRecord());
    EXPECT_EQ(second.recordWithPhoneNumber("201")->recordId(), "1");

    // Another extension has a cache of its own.
    QVXPhonebookManager other(profile("pbx.example.com", "202"));
    other.loadRecords();
    EXPECT_EQ(other.recordCount(), 0);
}

TEST(PhonebookManager, UnreadableCacheCountsAsEmpty)
{
    QVXPhonebookManager writer(profile());
    writer.addRecord(rec("1"), true);
    // The save runs in the background: let it land before the junk replaces it, or it may land after.
    writer.waitForSavedRecords();
    const QString path = writer.path();
    for (const QByteArray &junk : {QByteArray("garbage"), QByteArray(), QByteArray("\xa1\x60\x60", 3)}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(junk);
        f.close();
        QFile g(writer.groupsPath());
        ASSERT_TRUE(g.open(QIODevice::WriteOnly | QIODevice::Truncate));
        g.write(junk);
        g.close();
        QVXPhonebookManager reader(profile());
        reader.loadRecords();
        EXPECT_EQ(reader.recordCount(), 0);
        EXPECT_EQ(reader.allLocalRecordsWithGroup()->groupId(), -1);
        EXPECT_TRUE(reader.groupHierarchyMapping().isEmpty());
    }
}

TEST(PhonebookManager, SavingReplacesTheFileWhole)
{
    QVXPhonebookManager manager(profile());
    for (int i = 0; i < 50; ++i)
        manager.addRecord(rec(QString::number(i)), false);
    ASSERT_TRUE(manager.saveRecords());
    manager.removeRecord(manager.recordWithId("7"), true);
    // Edits write the cache in the background.
    manager.waitForSavedRecords();
    QFile f(manager.path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto stored = Archive::decodeRecords(f.readAll());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 49);
    // Nothing but the two cache files is left in the folder (no temporary files).
    const QStringList left = QDir(QFileInfo(manager.path()).path()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList({"201"}));
}

// A background write copies the records a slice per turn of the event loop, so the call holds the main thread
// for one slice whatever the phonebook's size: a record of a later slice changed after the call is written as
// changed. Waiting for the writes finishes a copy under way at once; a write at once drops it.
TEST(PhonebookManager, ABackgroundWriteCopiesTheRecordsASlicePerTurn)
{
    QVXPhonebookManager manager(profile());
    const int n = int(3 * QVXPhonebookManager::kSaveSlice + 1);
    for (int i = 0; i < n; ++i)
        manager.addRecord(rec(QString::number(i)), false);
    const auto storedFirstNames = [&] {
        QFile f(manager.path());
        QStringList names;
        if (f.open(QIODevice::ReadOnly)) {
            if (const auto stored = Archive::decodeRecords(f.readAll()))
                for (const QVXPhonebookRecordPtr &r : *stored)
                    names << r->firstName();
        }
        return names;
    };

    manager.saveRecordsInBackground();
    EXPECT_TRUE(manager.isCopyingForSave());
    manager.recordWithId(QString::number(n - 1))->setFirstName("Changed after the call");
    QCoreApplication::processEvents();
    EXPECT_TRUE(manager.isCopyingForSave());
    EXPECT_EVENTUALLY(manager.isCopyingForSave(), false, 30000);
    manager.waitForSavedRecords();
    QStringList names = storedFirstNames();
    ASSERT_EQ(names.size(), n);
    EXPECT_EQ(names.first(), "Name0");
    EXPECT_EQ(names.last(), "Changed after the call");

    // Waited for at once: the copy is finished there.
    manager.recordWithId("1")->setFirstName("One");
    manager.saveRecordsInBackground();
    ASSERT_TRUE(manager.isCopyingForSave());
    manager.waitForSavedRecords();
    EXPECT_FALSE(manager.isCopyingForSave());
    names = storedFirstNames();
    ASSERT_EQ(names.size(), n);
    EXPECT_EQ(names.at(1), "One");

    // A write at once drops the copy under way: the file ends as it wrote it.
    manager.saveRecordsInBackground();
    manager.recordWithId("1")->setFirstName("Written at once");
    manager.removeRecord(manager.recordWithId("2"), false);
    ASSERT_TRUE(manager.saveRecords());
    EXPECT_FALSE(manager.isCopyingForSave());
    for (int turn = 0; turn < 5; ++turn)
        QCoreApplication::processEvents();
    manager.waitForSavedRecords();
    names = storedFirstNames();
    ASSERT_EQ(names.size(), n - 1);
    EXPECT_EQ(names.at(1), "Written at once");
}

TEST(PhonebookManager, TheCacheFilesAndTheirFoldersAreTheUsersAlone)
{
    const auto permissionsOf = [](const QString &path) {
        return QFileInfo(path).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    };
    constexpr QFile::Permissions kOpenFile = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    constexpr QFile::Permissions kOpenFolder = kOpenFile | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    constexpr QFile::Permissions kPrivateFile = QFile::ReadOwner | QFile::WriteOwner;
    constexpr QFile::Permissions kPrivateFolder = kPrivateFile | QFile::ExeOwner;
    const QString root = tarnel::Paths::dataDir() + "/phonebook";
    const QString folder = root + "/pbx.example.com";
    const QString records = folder + "/201";
    // A cache an older version left readable by others.
    {
        QVXPhonebookManager writer(profile());
        writer.addRecord(rec("1", "u1", "201"), false);
        ASSERT_TRUE(writer.saveRecords());
        ASSERT_TRUE(writer.saveGroups({}));
    }
    for (const QString &path : {root, folder})
        ASSERT_TRUE(QFile::setPermissions(path, kOpenFolder));
    for (const QString &path : {records, records + ".hierarchy"})
        ASSERT_TRUE(QFile::setPermissions(path, kOpenFile));

    QVXPhonebookManager manager(profile());
    manager.loadRecords();
    EXPECT_EQ(manager.recordCount(), 1);
    for (const QString &path : {root, folder})
        EXPECT_EQ(permissionsOf(path), kPrivateFolder) << path.toStdString();
    for (const QString &path : {records, records + ".hierarchy"})
        EXPECT_EQ(permissionsOf(path), kPrivateFile) << path.toStdString();

    // Files written new, for another account in a folder of its own.
    QVXPhonebookManager other(profile("pbx-b.example.com", "301"));
    other.addRecord(rec("2", "u2", "302"), false);
    ASSERT_TRUE(other.saveRecords());
    ASSERT_TRUE(other.saveGroups({}));
    EXPECT_EQ(permissionsOf(root + "/pbx-b.example.com"), kPrivateFolder);
    EXPECT_EQ(permissionsOf(other.path()), kPrivateFile);
    EXPECT_EQ(permissionsOf(other.groupsPath()), kPrivateFile);
}

TEST(PhonebookManager, ClearAllRecordsWipesRecordsAndGroups)
{
    QVXPhonebookManager manager(profile());
    manager.addRecord(rec("1", "u1"), true);
    auto group = QVXPhonebookGroup::create();
    group->setGroupId(4);
    ASSERT_TRUE(manager.saveGroups({group}));
    manager.clearAllRecords();
    EXPECT_EQ(manager.recordCount(), 0);
    EXPECT_FALSE(QFile::exists(manager.groupsPath()));
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    EXPECT_EQ(reader.recordCount(), 0);
    EXPECT_EQ(reader.recordWithImUser("u1", QString()), nullptr);
}

TEST(PhonebookManager, LookUpsTakeTheLastMatchOfTheRightKind)
{
    QVXPhonebookManager m(profile());
    auto first = rec("1", "alice", "201");
    auto second = rec("1", "alice", "201");
    auto mobileOnly = rec("3", "carol");
    mobileOnly->setMobileNumber("201");
    auto linked = rec("4", "alice", "201");
    linked->setInServerName("site-b");
    auto imOnly = rec("5", "dave", "205");
    imOnly->setIsIMOnlyRecord(true);
    for (const auto &r : {first, second, mobileOnly, linked, imOnly})
        m.addRecord(r, false);

    EXPECT_EQ(m.recordWithId("1"), second);
    EXPECT_EQ(m.recordWithId("5"), imOnly) << "any kind";
    EXPECT_EQ(m.recordWithId("nope"), nullptr);
    EXPECT_EQ(m.recordWithImUser("alice", QString()), second);
    EXPECT_EQ(m.recordWithImUser("alice", "site-b"), linked);
    EXPECT_EQ(m.recordWithImUser("alice", "site-c"), nullptr);
    EXPECT_EQ(m.recordWithImUser("alice", ""), nullptr) << "an empty server is not the own server";
    EXPECT_EQ(m.recordWithImUser("dave", QString()), imOnly);
    EXPECT_EQ(m.recordWithPhoneNumber("201"), second) << "not the mobile number, not the linked record";
    EXPECT_EQ(m.recordWithPhoneNumber("205"), nullptr) << "chat-only records are not matched by number";
    EXPECT_EQ(m.recordWithPhoneNumber(" 201"), nullptr) << "exact text";

    // Empty keys name nobody, although plenty of records have empty fields.
    auto blank = QVXPhonebookRecord::create();
    m.addRecord(blank, false);
    EXPECT_EQ(m.recordWithId(""), nullptr);
    EXPECT_EQ(m.recordWithImUser("", QString()), nullptr);
    EXPECT_EQ(m.recordWithPhoneNumber(""), nullptr);
    EXPECT_EQ(m.externalRecordWithImUsername(""), nullptr);
    EXPECT_EQ(m.externalRecordWithUsername(""), nullptr);

    m.removeRecord(second, false);
    EXPECT_EQ(m.recordWithId("1"), first);
    EXPECT_EQ(m.recordWithPhoneNumber("201"), first);
}

TEST(PhonebookManager, IndexesFollowChangesMadeInPlace)
{
    readNumbersInRegion("US"); // SMS user names of national numbers
    QVXPhonebookManager m(profile());
    auto a = rec("1", "alice", "201");
    m.addRecord(a, false);
    m.addRecord(rec("2", "bob", "202"), false);
    // Build the SMS user-name index first, so its upkeep is exercised too.
    EXPECT_EQ(m.externalRecordWithUsername("alice"), a);

    struct Step {
        std::function<void()> change;
        std::function<void()> check;
    };
    const Step steps[] = {
        {[&] { a->setPhoneNum("301"); },
         [&] {
             EXPECT_EQ(m.recordWithPhoneNumber("201"), nullptr);
             EXPECT_EQ(m.recordWithPhoneNumber("301"), a);
         }},
        {[&] { a->setImUser("alice2"); },
         [&] {
             EXPECT_EQ(m.recordWithImUser("alice", QString()), nullptr);
             EXPECT_EQ(m.recordWithImUser("alice2", QString()), a);
             EXPECT_EQ(m.externalRecordWithUsername("alice2"), a);
             EXPECT_EQ(m.externalRecordWithUsername("alice"), nullptr);
         }},
        {[&] { a->setRecordId("11"); },
         [&] {
             EXPECT_EQ(m.recordWithId("1"), nullptr);
             EXPECT_EQ(m.recordWithId("11"), a);
         }},
        {[&] { a->setSmsNumber("+1 555 0177"); },
         [&] {
             EXPECT_EQ(m.externalRecordWithImUsername("sms_15550177"), a);
             EXPECT_EQ(m.externalRecordWithUsername("sms_15550177"), a);
         }},
        {[&] { a->setInServerName("site-b"); },
         [&] {
             EXPECT_EQ(m.recordWithImUser("alice2", "site-b"), a);
             EXPECT_EQ(m.recordWithPhoneNumber("301"), nullptr) << "no longer local";
             EXPECT_EQ(m.externalRecordWithImUsername("sms_15550177"), nullptr);
         }},
        {[&] { a->updateAllFieldsFromRecord(*rec("1", "alice", "201")); },
         [&] {
             EXPECT_EQ(m.recordWithId("1"), a);
             EXPECT_EQ(m.recordWithPhoneNumber("201"), a);
             EXPECT_EQ(m.recordWithImUser("alice", QString()), a);
             EXPECT_EQ(m.recordWithImUser("alice2", "site-b"), nullptr);
             EXPECT_EQ(m.externalRecordWithUsername("sms_15550177"), nullptr);
         }},
    };
    for (const Step &s : steps) {
        s.change();
        s.check();
    }
    // A removed record is no longer watched: changing it leaves the indexes alone.
    m.removeRecord(a, false);
    a->setPhoneNum("202");
    EXPECT_EQ(m.recordWithPhoneNumber("202")->recordId(), "2");
}

TEST(PhonebookManager, SmsUserNames)
{
    // No territory in the test locale and no region chosen: a national number is nobody's SMS user, and an
    // international one is not read either.
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber("0612345678"), "");
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber("(202) 555-0143"), "");
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber("+1 (555) 010-0199"), "");

    // With the region chosen in the settings, numbers are read there.
    readNumbersInRegion("US");
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber("+1 (555) 010-0199"), "sms_15550100199");
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber("(202) 555-0143"), "sms_12025550143");
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber(QString()), "");
    EXPECT_EQ(QVXPhonebookManager::getUsernameForNumber("abc"), "") << "no number, no SMS user";

    auto r = QVXPhonebookRecord::create();
    r->setImUser("201");
    r->setPhoneNum("201");
    r->setSmsNumber("+1 555 0100");
    r->setMobileNumber("+1 555 0101");
    r->setOtherNumber("+1 555 0102");
    EXPECT_EQ(QVXPhonebookManager::allExternalUsernamesForRecord(r),
              QStringList({"201", "sms_15550100", "sms_15550101", "sms_15550102"}));
    r->setPhoneNum("+1 555 0103");
    EXPECT_EQ(QVXPhonebookManager::allExternalUsernamesForRecord(r).last(), "sms_15550103");
    EXPECT_TRUE(QVXPhonebookManager::allExternalUsernamesForRecord(nullptr).isEmpty());
    EXPECT_EQ(QVXPhonebookManager::numbersCountForRecord(r), 5);

    struct Case {
        const char *username;
        const char *number;
    };
    const Case cases[] = {
        {"201", "201"},
        {"sms_15550100", "+1 555 0100"},
        {"sms_15550103", "+1 555 0103"},
        {"sms_15550101", "+1 555 0101"},
        {"sms_15550102", "+1 555 0102"},
        {"sms_19999999", "201"}, // no number of its own: the default chat target
        {"", "201"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(QVXPhonebookManager::getNumberForExternalUsername(c.username, r), c.number) << c.username;
    EXPECT_EQ(QVXPhonebookManager::getNumberForExternalUsername("x", nullptr), "");
}

TEST(PhonebookManager, SmsMatchRule)
{
    readNumbersInRegion("US"); // SMS user names of national numbers
    QVXPhonebookManager m(profile());
    auto bySms = rec("1");
    bySms->setSmsNumber("(202) 555-0101"); // own user name sms_2025550101, matched name sms_12025550101
    auto byMobile = rec("2");
    byMobile->setMobileNumber("202-555-0102");
    auto byOther = rec("3");
    byOther->setOtherNumber("+1 202 555 0103");
    auto byPhone = rec("4");
    byPhone->setPhoneNum("2025550104");
    auto byIm = rec("5", "sms_12025550105");
    auto linked = rec("6");
    linked->setMobileNumber("202-555-0106");
    linked->setInServerName("site-b");
    for (const auto &r : {bySms, byMobile, byOther, byPhone, byIm, linked})
        m.addRecord(r, false);

    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550101"), bySms);
    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550102"), byMobile);
    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550103"), byOther);
    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550104"), byPhone);
    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550105"), byIm);
    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550106"), nullptr) << "local records only";
    // The record's own SMS user name comes first; the match rule is the fallback.
    EXPECT_EQ(m.externalRecordWithImUsername("sms_2025550101"), bySms);
    EXPECT_EQ(m.externalRecordWithImUsername("sms_12025550102"), byMobile);

    // Records added later join the built index, and the last match wins.
    auto later = rec("7");
    later->setMobileNumber("2025550102");
    m.addRecord(later, false);
    EXPECT_EQ(m.externalRecordWithUsername("sms_12025550102"), later);
}

TEST(PhonebookManager, RecordForChatContact)
{
    QVXPhonebookManager m(profile());
    auto alice = rec("10", "alice", "201");
    auto linkedAlice = rec("11", "alice");
    linkedAlice->setInServerName("site-b");
    auto smsPerson = rec("12");
    smsPerson->setSmsNumber("+15550100");
    for (const auto &r : {alice, linkedAlice, smsPerson})
        m.addRecord(r, false);

    EXPECT_EQ(m.recordForContact(ChatContactValue("alice")), alice);
    EXPECT_EQ(m.recordForContact(ChatContactValue("alice", "site-b")), linkedAlice);
    EXPECT_EQ(m.recordForContact(ChatContactValue("zed", {}, "system_11")), linkedAlice) << "by identifier first";
    EXPECT_EQ(m.recordForContact(ChatContactValue("alice", {}, "native_99")), alice) << "unknown id: by user";
    EXPECT_EQ(m.recordForContact(ChatContactValue("alice", {}, "other")), alice);
    EXPECT_EQ(m.recordForContact(ChatContactValue("sms_15550100")), smsPerson);
    EXPECT_EQ(m.recordForContact(ChatContactValue("nobody")), nullptr);
    EXPECT_EQ(m.recordCount(), 3);

    // An SMS contact the phonebook does not know gets a chat-only record, stored, and kept for next time.
    auto made = m.recordForContact(ChatContactValue("sms_4420794600"));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->isIMOnlyRecord());
    EXPECT_EQ(made->firstName(), "+4420794600");
    EXPECT_EQ(made->smsNumber(), "+4420794600");
    EXPECT_EQ(made->externalImUsername(), "sms_4420794600");
    EXPECT_FALSE(m.allLocalRecord().contains(made));
    EXPECT_EQ(m.recordForContact(ChatContactValue("sms_4420794600")), made);
    EXPECT_EQ(m.recordCount(), 4);
    m.waitForSavedRecords();
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    ASSERT_EQ(reader.recordCount(), 4);
    EXPECT_TRUE(reader.internalRecords().last()->isIMOnlyRecord());
}

TEST(PhonebookManager, DuplicateCheckOnAdd)
{
    QVXPhonebookManager m(profile());
    m.addRecord(rec("1", "alice"), false);
    auto sms = rec("2");
    sms->setSmsNumber("+15550100");
    m.addRecord(sms, false);

    EXPECT_FALSE(m.addRecord(rec("3", "alice"), false, true));
    auto sameSms = rec("4");
    sameSms->setSmsNumber("+1 555 0100");
    EXPECT_FALSE(m.addRecord(sameSms, false, true));
    EXPECT_TRUE(m.addRecord(rec("5"), false, true)) << "neither a user nor an SMS number: never a duplicate";
    EXPECT_TRUE(m.addRecord(rec("6", "alice"), false, false)) << "no check";
    auto linked = rec("7", "bob");
    linked->setInServerName("site-b");
    m.addRecord(linked, false);
    EXPECT_TRUE(m.addRecord(rec("8", "bob"), false, true)) << "a linked server's user is someone else";
    EXPECT_EQ(m.recordCount(), 6);
    // Adding the same object twice keeps one entry.
    m.addRecord(sms, false);
    EXPECT_EQ(m.recordCount(), 6);
}

TEST(PhonebookManager, ChatCapableRecords)
{
    QVXPhonebookManager m(profile());
    auto im = rec("1", "alice");
    auto numberOnly = rec("2", {}, "202");
    auto nothing = rec("3");
    auto imOnly = rec("4", "dave", "204");
    imOnly->setIsIMOnlyRecord(true);
    auto linked = rec("5", "erin", "205");
    linked->setInServerName("site-b");
    for (const auto &r : {im, numberOnly, nothing, imOnly, linked})
        m.addRecord(r, false);
    EXPECT_EQ(recordIds(m.localImRecords()), QStringList({"1"}));
    SmsOn on;
    EXPECT_EQ(recordIds(m.localImRecords()), QStringList({"1", "2", "5"}));
}

TEST(PhonebookManager, SortOrderIsFixedAtFirstUse)
{
    QVXPhonebookManager::resetSortDescriptorsForTesting();
    auto &defaults = tarnel::UserDefaults::standard();
    defaults.setString(tarnel::ContactNameOrder::sortOrderSettingKey(), "givenName");
    EXPECT_EQ(QVXPhonebookManager::sortDescriptors(),
              QStringList({"firstNamePronunciation", "firstName", "lastNamePronunciation", "lastName", "recordId"}));
    defaults.setString(tarnel::ContactNameOrder::sortOrderSettingKey(), "familyName");
    EXPECT_EQ(QVXPhonebookManager::sortDescriptors().first(), "firstNamePronunciation");

    auto make = [](const char *id, const char *fp, const char *first, const char *last) {
        auto r = rec(QString::fromLatin1(id));
        r->setFirstNamePronunciation(QString::fromLatin1(fp));
        r->setFirstName(QString::fromLatin1(first));
        r->setLastName(QString::fromLatin1(last));
        return r;
    };
    QList<QVXPhonebookRecordPtr> list{make("9", "", "bob", "A"), make("10", "", "Bob", "Z"), make("2", "a", "zed", ""),
                                      make("1", "", "bob", "A")};
    QVXPhonebookManager::sortRecords(list);
    // "" < "a" first; then plain text: "Bob" < "bob"; same names fall to the identifier as text ("1" < "9").
    EXPECT_EQ(recordIds(list), QStringList({"10", "1", "9", "2"}));

    QVXPhonebookManager::resetSortDescriptorsForTesting();
    EXPECT_EQ(QVXPhonebookManager::sortDescriptors().first(), "lastNamePronunciation");
    QVXPhonebookManager::resetSortDescriptorsForTesting();
}

TEST(PhonebookManager, MergeKeepsObjectsAndOtherKinds)
{
    QVXPhonebookManager m(profile());
    auto one = rec("1", "u1");
    auto two = rec("2", "u2");
    auto three = rec("3", "u3");
    auto linked = rec("2", "remote");
    linked->setInServerName("site-b");
    auto imOnly = QVXPhonebookRecord::create();
    imOnly->setIsIMOnlyRecord(true);
    imOnly->setSmsNumber("+15550100");
    for (const auto &r : {one, two, linked, three, imOnly})
        m.addRecord(r, false);
    const QString path = m.path();

    auto fetched2 = rec("2", "u2-new", "202");
    auto fetched4 = rec("4", "u4");
    QVXGetPhonebookRequest::merge(m, {rec("3", "u3", "203"), fetched4, fetched2}, true);

    EXPECT_EQ(recordIds(m.internalRecords()), QStringList({"2", "2", "3", "", "4"}));
    EXPECT_EQ(m.recordWithId("1"), nullptr);
    EXPECT_EQ(m.internalRecords().at(0), two) << "same object, updated";
    EXPECT_EQ(two->imUser(), "u2-new");
    EXPECT_EQ(m.recordWithPhoneNumber("202"), two);
    EXPECT_EQ(m.recordWithImUser("u2", QString()), nullptr);
    EXPECT_EQ(m.internalRecords().at(2), three);
    EXPECT_EQ(three->phoneNum(), "203");
    EXPECT_EQ(m.internalRecords().at(4), fetched4);
    EXPECT_EQ(linked->imUser(), "remote") << "a linked server's record is not the server's to change";
    EXPECT_EQ(m.internalRecords().at(1), linked);
    EXPECT_EQ(m.internalRecords().at(3), imOnly);

    m.waitForSavedRecords();
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    EXPECT_EQ(recordIds(reader.internalRecords()), QStringList({"2", "2", "3", "", "4"}));
}

TEST(PhonebookManager, MergeComparesIdentifiersAsText)
{
    QVXPhonebookManager m(profile());
    auto nine = rec("9", "old");
    m.addRecord(nine, false);
    QVXGetPhonebookRequest::merge(m, {rec("10", "ten"), rec("9", "new")}, false);
    EXPECT_EQ(recordIds(m.internalRecords()), QStringList({"9", "10"}));
    EXPECT_EQ(m.internalRecords().first(), nine);
    EXPECT_EQ(nine->imUser(), "new");

    // Repeated and empty identifiers pair up in order; the surplus is added or removed.
    QVXGetPhonebookRequest::merge(m, {rec("", "e1"), rec("", "e2"), rec("10", "ten")}, false);
    EXPECT_EQ(recordIds(m.internalRecords()), QStringList({"10", "", ""}));
    QVXGetPhonebookRequest::merge(m, {rec("", "e3")}, false);
    EXPECT_EQ(recordIds(m.internalRecords()), QStringList({""}));
    EXPECT_EQ(m.internalRecords().first()->imUser(), "e3");
}

// A fetch merged over several turns (every turn as short as it can be) ends as the merge at once describes it:
// the same objects updated in place, the surplus removed, the new ones appended in identifier order, records of
// other kinds left alone; then the groups, the cache and one fetched notification.
TEST(PhonebookManager, ABackgroundMergeEndsAsTheMergeAtOnce)
{
    TurnBudget::setTurnNsForTesting(0);
    QVXPhonebookManager m(profile());
    QList<QVXPhonebookRecordPtr> kept;
    for (int i = 0; i < 300; ++i) {
        auto r = rec(QString::number(i), QStringLiteral("u%1").arg(i));
        m.addRecord(r, false);
        if (i >= 100)
            kept.append(r);
    }
    auto linked = rec("150", "remote");
    linked->setInServerName("site-b");
    m.addRecord(linked, false);
    // The reply lists 399 down to 100: 100-299 changed or not, 300-399 new.
    QList<QVXPhonebookRecordPtr> fetched;
    for (int i = 399; i >= 100; --i)
        fetched.append(rec(QString::number(i), i % 2 ? QStringLiteral("u%1").arg(i) : QStringLiteral("new%1").arg(i)));
    auto group = QVXPhonebookGroup::create();
    group->setGroupId(7);
    group->setName("Sales");
    int posted = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                    [&](const Notification &) { ++posted; });

    m.mergeFetchedRecordsInBackground(fetched, {group});
    EXPECT_TRUE(m.isMerging());
    EXPECT_EQ(m.recordWithId("0")->imUser(), "u0") << "nothing is merged in the call";
    EXPECT_EVENTUALLY(m.isMerging(), false, 30000);
    // The notification is queued to the main thread as the merge ends: waited for, then no second one.
    EXPECT_EVENTUALLY(posted, 1, 30000);
    drainEvents();
    EXPECT_EQ(posted, 1);

    const QList<QVXPhonebookRecordPtr> all = m.internalRecords();
    ASSERT_EQ(all.size(), 301);
    EXPECT_EQ(all.first(), kept.first()) << "same objects, in their places";
    EXPECT_EQ(all.at(50), kept.at(50));
    EXPECT_EQ(all.at(199), kept.last());
    EXPECT_EQ(all.at(200), linked);
    EXPECT_EQ(all.at(201)->recordId(), "300");
    EXPECT_EQ(all.last()->recordId(), "399");
    EXPECT_EQ(m.recordWithId("0"), nullptr);
    EXPECT_EQ(kept.at(0)->imUser(), "new100");
    EXPECT_EQ(kept.at(1)->imUser(), "u101");
    EXPECT_EQ(m.recordWithImUser("new100", QString()), kept.at(0));
    EXPECT_EQ(linked->imUser(), "remote");
    EXPECT_EQ(m.allLocalRecordsWithGroup()->subgroups()->first()->name(), "Sales");
    NotificationCenter::defaultCenter().removeObserver(&context);

    m.waitForSavedRecords();
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    EXPECT_EQ(reader.recordCount(), 301);
    EXPECT_EQ(reader.recordWithId("100")->imUser(), "new100");
    ASSERT_TRUE(reader.allLocalRecordsWithGroup()->subgroups().has_value());
    EXPECT_EQ(reader.allLocalRecordsWithGroup()->subgroups()->size(), 1);
    TurnBudget::resetForTesting();
}

// While a fetch is merged, what the user does to the list wins over the fetch: a record changed meanwhile keeps
// its change, one deleted meanwhile is not brought back, one added meanwhile stays.
TEST(PhonebookManager, WhatIsDoneDuringABackgroundMergeIsNotLost)
{
    TurnBudget::setTurnNsForTesting(0);
    QVXPhonebookManager m(profile());
    for (int i = 0; i < 200; ++i)
        m.addRecord(rec(QString::number(i), QStringLiteral("u%1").arg(i)), false);
    QList<QVXPhonebookRecordPtr> fetched;
    for (int i = 0; i < 200; ++i)
        fetched.append(rec(QString::number(i), QStringLiteral("fetched%1").arg(i)));
    fetched.append(rec("500", "fetched500"));

    m.mergeFetchedRecordsInBackground(fetched, {});
    ASSERT_TRUE(m.isMerging());
    const QVXPhonebookRecordPtr edited = m.recordWithId("5");
    auto update = rec("5", "edited by the user");
    edited->updateAllFieldsFromRecord(*update);
    m.removeRecord(m.recordWithId("7"), false);
    m.addRecord(rec("600", "added by the user"), false);
    // Some turns into the merge: a record of a later step changed now keeps its change too.
    QCoreApplication::processEvents();
    ASSERT_TRUE(m.isMerging());
    const QVXPhonebookRecordPtr late = m.recordWithId("99");
    late->setImUser("changed later");
    EXPECT_EVENTUALLY(m.isMerging(), false, 30000);

    EXPECT_EQ(edited->imUser(), "edited by the user");
    EXPECT_EQ(m.recordWithId("7"), nullptr);
    EXPECT_EQ(m.recordWithId("600")->imUser(), "added by the user");
    EXPECT_EQ(m.recordWithId("0")->imUser(), "fetched0");
    EXPECT_EQ(m.recordWithId("500")->imUser(), "fetched500");
    EXPECT_EQ(late->imUser(), "changed later");
    EXPECT_EQ(m.recordCount(), 201);
    TurnBudget::resetForTesting();
}

// A newer fetch outdates a merge under way: it stops and posts nothing, and the newer one decides. A wipe stops
// it too, and nothing comes back afterwards.
TEST(PhonebookManager, ANewerFetchOrAWipeOutdatesAMergeUnderWay)
{
    TurnBudget::setTurnNsForTesting(0);
    QVXPhonebookManager m(profile());
    for (int i = 0; i < 200; ++i)
        m.addRecord(rec(QString::number(i), "old"), false);
    QList<QVXPhonebookRecordPtr> first;
    QList<QVXPhonebookRecordPtr> second;
    for (int i = 0; i < 200; ++i)
        first.append(rec(QString::number(i), "first"));
    for (int i = 0; i < 100; ++i)
        second.append(rec(QString::number(i), "second"));
    int posted = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                    [&](const Notification &) { ++posted; });

    m.mergeFetchedRecordsInBackground(first, {});
    QCoreApplication::processEvents();
    m.mergeFetchedRecordsInBackground(second, {});
    EXPECT_EVENTUALLY(m.isMerging(), false, 30000);
    // Whatever the workers still had of the first merge has come back.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(m.recordCount(), 100);
    EXPECT_EQ(m.recordWithId("0")->imUser(), "second");
    EXPECT_EQ(m.recordWithId("150"), nullptr);

    m.mergeFetchedRecordsInBackground(first, {});
    m.clearAllRecords();
    EXPECT_FALSE(m.isMerging());
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    m.waitForSavedRecords();
    EXPECT_EQ(m.recordCount(), 0);
    EXPECT_EQ(posted, 1);
    NotificationCenter::defaultCenter().removeObserver(&context);
    TurnBudget::resetForTesting();
}

TEST(PhonebookManager, GroupHierarchyFromTheGroupsFile)
{
    {
        QVXPhonebookManager writer(profile());
        auto eleven = QVXPhonebookGroup::create();
        eleven->setGroupId(11);
        eleven->setName("Eleven");
        auto ten = QVXPhonebookGroup::create();
        ten->setGroupId(10);
        ten->setName("Ten");
        ten->setSubgroups(QList<QVXPhonebookGroupPtr>{eleven});
        ASSERT_TRUE(writer.saveGroups({ten}));
        auto a = rec("1");
        a->setGroupId(11);
        auto b = rec("2");
        b->setGroupId(12);
        auto c = rec("3");
        auto linked = rec("4");
        linked->setGroupId(11);
        linked->setInServerName("site-b");
        for (const auto &r : {a, b, c, linked})
            writer.addRecord(r, false);
        ASSERT_TRUE(writer.saveRecords());
    }
    QVXPhonebookManager m(profile());
    m.loadRecords();
    const auto &mapping = m.groupHierarchyMapping();
    ASSERT_EQ(mapping.size(), 2);
    EXPECT_EQ(mapping.value(11)->name(), "Eleven");
    EXPECT_EQ(recordIds(*mapping.value(11)->records()), QStringList({"1"}));
    EXPECT_FALSE(mapping.value(10)->records().has_value()) << "a group without records keeps what it had";
    const QVXPhonebookGroupPtr &root = m.allLocalRecordsWithGroup();
    EXPECT_EQ(root->groupId(), -1);
    EXPECT_TRUE(root->name().isNull());
    EXPECT_EQ(root->subgroups()->size(), 1);
    EXPECT_EQ(root->subgroups()->first(), mapping.value(10));
    EXPECT_EQ(recordIds(*root->records()), QStringList({"2", "3"}));

    // A later group with the same identifier replaces the earlier one in the mapping.
    auto first = QVXPhonebookGroup::create();
    first->setGroupId(5);
    first->setName("first");
    auto second = QVXPhonebookGroup::create();
    second->setGroupId(5);
    second->setName("second");
    m.rebuildGroupHierarchy({first, second});
    EXPECT_EQ(m.groupHierarchyMapping().value(5), second);
    EXPECT_EQ(recordIds(*m.allLocalRecordsWithGroup()->records()), QStringList({"1", "2", "3"}));
}

TEST(PhonebookManager, LoadAtSignInFetchesOnlyWithoutLocalRecords)
{
    // Without a token no request goes out; the fetched notification still comes (tested with the fake
    // server elsewhere). Here: whether a fetch is attempted.
    {
        QVXPhonebookManager m(profile());
        EXPECT_TRUE(m.loadRecordsAndFetchWhenEmpty()) << "no cache file";
    }
    {
        QVXPhonebookManager writer(profile());
        auto imOnly = QVXPhonebookRecord::create();
        imOnly->setIsIMOnlyRecord(true);
        auto linked = rec("1");
        linked->setInServerName("site-b");
        writer.addRecord(imOnly, false);
        writer.addRecord(linked, true);
        writer.waitForSavedRecords();
        QVXPhonebookManager m(profile());
        EXPECT_TRUE(m.loadRecordsAndFetchWhenEmpty()) << "only chat-only and linked records";
        EXPECT_EQ(m.recordCount(), 2);
    }
    {
        QVXPhonebookManager writer(profile());
        writer.loadRecords();
        writer.addRecord(rec("2"), true);
        writer.waitForSavedRecords();
        QVXPhonebookManager m(profile());
        EXPECT_FALSE(m.loadRecordsAndFetchWhenEmpty());
        EXPECT_EQ(m.recordCount(), 3);
    }
}

TEST(PhonebookManager, LargePhonebookRoundTrip)
{
    readNumbersInRegion("US"); // SMS user names of national numbers
    const QJsonArray json = phonebookRecordsJson(3000);
    QVXGetPhonebookRequest::Parsed parsed;
    ASSERT_TRUE(QVXGetPhonebookRequest::parseResponse(json, &parsed));
    {
        QVXPhonebookManager writer(profile());
        QVXGetPhonebookRequest::merge(writer, parsed.records, true);
    }
    QVXPhonebookManager m(profile());
    m.loadRecords();
    ASSERT_EQ(m.recordCount(), 3000);
    for (int i : {1, 1500, 3000}) {
        auto r = m.recordWithPhoneNumber(phonebookPhoneNumber(i));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->recordId(), QString::number(i));
        EXPECT_EQ(m.externalRecordWithUsername(QVXPhonebookManager::getUsernameForNumber(phonebookMobileNumber(i))), r);
        EXPECT_EQ(m.recordWithImUser(QStringLiteral("u%1").arg(i), QString()), r);
    }
}

// The phonebook belongs to the main thread: a call from elsewhere is reported under its tag, and a look-up from
// elsewhere answers nothing rather than read the list the main thread changes.
TEST(PhonebookManager, ACallFromAnotherThreadIsReported)
{
    QVXPhonebookManager m(profile());
    m.addRecord(rec(QStringLiteral("1"), QStringLiteral("ann")), false);
    const QString report = QStringLiteral("[QVXPhonebookManager] recordWithId called off the main thread");
    EXPECT_TRUE(linesLoggedOffMainThread([&] { EXPECT_EQ(m.recordWithId(QStringLiteral("1")), nullptr); })
                    .contains(report));
    EXPECT_TRUE(linesLoggedOffMainThread([&] { EXPECT_EQ(m.recordWithImUser(QStringLiteral("ann"), {}), nullptr); })
                    .contains(QStringLiteral("[QVXPhonebookManager] recordWithImUser called off the main thread")));
    EXPECT_FALSE(linesLoggedOnMainThread([&] { EXPECT_TRUE(m.recordWithId(QStringLiteral("1"))); }).contains(report));
    EXPECT_TRUE(linesLoggedOffMainThread([&] {
                    m.addRecord(rec(QStringLiteral("2")), false);
                }).contains(QStringLiteral("[QVXPhonebookManager] addRecord called off the main thread")));
}

// The fetched announcement is queued with the manager as its sender. A manager that goes away before the
// main thread delivers it (a sign-out right after a fetch without a token) takes the announcement with it;
// a living one is announced as itself.
TEST(PhonebookManager, TheFetchedAnnouncementOfAManagerThatWentAwayIsDropped)
{
    QObject receiver;
    QList<QVariant> senders;
    tarnel::NotificationCenter::defaultCenter().addObserver(
        QVXPhonebookRecordsFetchedNotification, &receiver, [&](const tarnel::Notification &n) { senders << n.object; });

    auto gone = std::make_unique<QVXPhonebookManager>(profile()); // no token: the announcement is queued at once
    gone->fetchRecordsFromServer();
    gone.reset();
    QVXPhonebookManager kept(profile());
    kept.fetchRecordsFromServer();
    ASSERT_EVENTUALLY(senders.isEmpty(), false);
    drainEvents();
    ASSERT_EQ(senders.size(), 1);
    EXPECT_EQ(senders[0].value<QVXPhonebookManager *>(), &kept);
}

namespace {

QByteArray cacheBytesOf(const QList<QVXPhonebookRecordPtr> &records)
{
    QVXPhonebookManager writer(profile());
    for (const auto &r : records)
        writer.addRecord(r, false);
    EXPECT_TRUE(writer.saveRecords());
    QFile file(writer.path());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

} // namespace

// The sign-in's load reads the cache on a worker: while the file cannot be read yet the main thread goes on
// (the records added meanwhile answer), saves and fetches asked meanwhile wait for the load, and once it is
// read the cache's records come first, indexed, with their groups, followed by the fetched notification.
TEST(PhonebookManager, TheSignInLoadReadsTheCacheOffTheMainThread)
{
    const QByteArray bytes = cacheBytesOf({rec("1", "u1", "201"), rec("2", "u2", "202")});
    QVXPhonebookManager m(profile());
    HeldFile held(m.path(), bytes);
    ASSERT_TRUE(held.ok());
    int fetched = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                    [&](const Notification &) { ++fetched; });

    m.loadRecordsInBackground(true);
    // Back at once, though nothing could be read.
    EXPECT_TRUE(m.isLoading());
    EXPECT_EQ(m.recordCount(), 0);
    auto meanwhile = rec("3", "u3", "203");
    m.addRecord(meanwhile, true); // a save asked for now waits for the load
    EXPECT_EQ(m.recordWithImUser("u3", QString()), meanwhile);
    tarnel::test::nothingHappensFor(50, "Nothing ends the held load meanwhile, and nothing is fetched",
                                    [&] { return m.isLoading() && fetched == 0; });
    EXPECT_TRUE(m.isLoading());
    EXPECT_EQ(fetched, 0);

    held.release();
    ASSERT_EVENTUALLY(m.isLoading(), false);
    EXPECT_EQ(recordIds(m.internalRecords()), QStringList({"1", "2", "3"}));
    EXPECT_EQ(m.recordWithPhoneNumber("202")->recordId(), "2");
    EXPECT_EQ(m.recordWithImUser("u3", QString()), meanwhile);
    EXPECT_EQ(recordIds(*m.allLocalRecordsWithGroup()->records()), QStringList({"1", "2", "3"}));
    ASSERT_EVENTUALLY(fetched, 1);
    tarnel::test::nothingHappensFor(
        50, "The cache held local records: no fetch followed (without a token it would have said so at once)",
        [&] { return fetched == 1; });
    EXPECT_EQ(fetched, 1);

    // The save asked for during the load wrote the whole list, not only what was added meanwhile.
    m.waitForSavedRecords();
    QVXPhonebookManager reader(profile());
    reader.loadRecords();
    EXPECT_EQ(recordIds(reader.internalRecords()), QStringList({"1", "2", "3"}));
    NotificationCenter::defaultCenter().removeObserver(&context);
}

// An account without the phonebook's "view" right reads no cache and fetches nothing; a fetch asked for still
// ends in the fetched notification, so nobody waits for it.
TEST(PhonebookManager, WithoutThePhonebookRightNothingIsReadOrFetched)
{
    cacheBytesOf({rec("1", "u1", "201")});
    auto restricted = profile();
    restricted->setNetworkToken("tok");
    restricted->setAclPermission(QVariantMap{{"Phonebook", QVariantMap{{"view", "0"}}}});
    QVXPhonebookManager m(restricted);
    LogCapture log;
    m.loadRecordsInBackground(true);
    m.loadRecords();
    EXPECT_FALSE(m.isLoading());
    EXPECT_EQ(m.recordCount(), 0);
    int fetched = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &context,
                                                    [&](const Notification &) { ++fetched; });
    m.fetchRecordsFromServer();
    ASSERT_EVENTUALLY(fetched, 1);
    EXPECT_TRUE(log.contains("the account may not view the phonebook: it is not fetched"));
    EXPECT_EQ(m.recordCount(), 0);
    NotificationCenter::defaultCenter().removeObserver(&context);
}

// The names other threads read (the stanza parser's group notices) follow every change of the list and of a
// record in place, as the main thread's look-ups do, and a worker reads them while the main thread adds,
// renames, loads and removes records (without a report: it never touches the list).
TEST(PhonebookManager, TheNamesForOtherThreadsFollowEveryChangeAndAreReadWhileTheListChanges)
{
    UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), QStringLiteral("givenNameFirst"));
    QVXPhonebookManager m(profile());
    const std::shared_ptr<const PhonebookNames> names = m.names();
    const auto nameOf = [&](const QString &user, const QString &server = {}) { return names->nameOfImUser(user, server); };
    auto ann = rec(QStringLiteral("1"), QStringLiteral("2001"));
    ann->setFirstName(QStringLiteral("Ann"));
    ann->setLastName(QStringLiteral("Lee"));
    m.addRecord(ann, false);
    EXPECT_EQ(nameOf("2001"), "Ann Lee");
    EXPECT_EQ(nameOf("2001", "other.example.com"), QString()) << "another server's user is another person";
    struct Step {
        const char *what;
        std::function<void()> change;
        QString user;
        QString name;
    };
    auto linked = rec(QStringLiteral("9"), QStringLiteral("2001"));
    linked->setInServerName(QStringLiteral("other.example.com"));
    linked->setFirstName(QStringLiteral("Otto"));
    auto later = rec(QStringLiteral("2"), QStringLiteral("2001"));
    later->setFirstName(QStringLiteral("Bea"));
    later->setLastName(QStringLiteral("Ray"));
    const Step steps[] = {
        {"renamed in place", [&] { ann->setFirstName(QStringLiteral("Anna")); }, "2001", "Anna Lee"},
        {"family name changed in place", [&] { ann->setLastName(QStringLiteral("Berg")); }, "2001", "Anna Berg"},
        {"a linked server's record of the same user", [&] { m.addRecord(linked, false); }, "2001", "Anna Berg"},
        {"a record added later for the same user wins", [&] { m.addRecord(later, false); }, "2001", "Bea Ray"},
        {"its chat user changed", [&] { later->setImUser(QStringLiteral("2002")); }, "2001", "Anna Berg"},
        {"under its new user", [] {}, "2002", "Bea Ray"},
        {"a record of blanks has no name",
         [&] {
             later->setFirstName(QStringLiteral(" "));
             later->setLastName(QString());
         },
         "2002", QString()},
        {"removed", [&] { m.removeRecord(ann, false); }, "2001", QString()},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(nameOf(step.user), step.name);
    }
    EXPECT_EQ(nameOf("2001", "other.example.com"), "Otto ");

    // A cache load (its table built on the worker that reads the file) and a wipe.
    QVXGetPhonebookRequest::Parsed parsed;
    ASSERT_TRUE(QVXGetPhonebookRequest::parseResponse(phonebookRecordsJson(300), &parsed));
    {
        QVXPhonebookManager writer(profile());
        QVXGetPhonebookRequest::merge(writer, parsed.records, true);
    }
    QVXPhonebookManager loaded(profile());
    const std::shared_ptr<const PhonebookNames> loadedNames = loaded.names();

    // A worker reads names all along, while the main thread loads, edits and clears.
    LogCapture log;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            for (int i = 1; i <= 300; i += 37)
                (void)loadedNames->nameOfImUser(QStringLiteral("u%1").arg(i), QString());
            (void)names->nameOfImUser(QStringLiteral("2002"), QString());
            ++reads;
        }
    });
    loaded.loadRecordsInBackground(false);
    loaded.waitForLoadedRecords();
    ASSERT_EQ(loaded.recordCount(), 300);
    const QVXPhonebookRecordPtr first = loaded.recordWithImUser(QStringLiteral("u1"), QString());
    ASSERT_TRUE(first);
    EXPECT_EQ(loadedNames->nameOfImUser(QStringLiteral("u1"), QString()), first->displayName());
    for (int i = 0; i < 200; ++i) {
        first->setFirstName(QStringLiteral("Renamed %1").arg(i));
        later->setLastName(QStringLiteral("Ray %1").arg(i));
    }
    EXPECT_EQ(loadedNames->nameOfImUser(QStringLiteral("u1"), QString()), first->displayName());
    waitUntil([&] { return reads.load() > 20; });
    loaded.clearAllRecords();
    EXPECT_EQ(loadedNames->nameOfImUser(QStringLiteral("u1"), QString()), QString());
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains("called off the main thread")) << line.toStdString();
    UserDefaults::standard().remove(ContactNameOrder::displayOrderSettingKey());
}
