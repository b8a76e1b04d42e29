// Phonebook records and groups: the server's JSON, the cache archive, names, numbers, and the name-order
// settings they follow.
#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/ContactStoreProvider.h"
#include "directory/PhonebookArchive.h"
#include "directory/QVXPhonebookGroup.h"
#include "directory/QVXPhonebookRecord.h"
#include "directory/SmsFeature.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

using namespace tarnel;

using tarnel::ContactNameOrder;
namespace Archive = tarnel::PhonebookArchive;

namespace {

// QJsonDocument::fromJson yields a null document for text that does not parse, and object() of
// that is an empty object. A mistyped literal therefore reads as a record with no fields and does
// not stop the test.
QJsonObject parse(const char *json) { return QJsonDocument::fromJson(QByteArray(json)).object(); }

void setDisplayOrder(const char *order)
{
    // The value is stored in the shared standard defaults, not in the test. It outlives the call,
    // so every test that reads names sets the order it needs before reading them.
    tarnel::UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), QString::fromLatin1(order));
}

// SMS chat on or off for the duration of a test, as the chat engine's account would have it.
class SmsSwitch
{
public:
    // A profile whose server modules include both IM and SMS makes SMS chat count as on. A profile
    // with no modules set makes it count as off. The lambda captures the shared_ptr, so the
    // profile lives as long as the source stays installed.
    explicit SmsSwitch(bool on)
    {
        auto profile = std::make_shared<QVXUserProfile>();
        if (on)
            profile->setServerModules({QStringLiteral("IM"), QStringLiteral("SMS")});
        tarnel::SmsFeature::setChatEngineProfileSource([profile] { return profile; });
    }
    // Installing an empty source is the "no chat engine" state. The end of
    // NumberCountAndSeveralNumbers shows SMS counts as off in that state, so leaving a switch's
    // scope never leaves SMS on for later tests.
    ~SmsSwitch() { tarnel::SmsFeature::setChatEngineProfileSource({}); }
};

// The optional numbers default to null QStrings. The cases below therefore differ only in which
// numbers are non-empty and whether any of them repeat.
QVXPhonebookRecordPtr recordWith(const QString &imUser, const QString &phone, const QString &mobile = {},
                                 const QString &sms = {}, const QString &other = {})
{
    auto r = QVXPhonebookRecord::create();
    r->setImUser(imUser);
    r->setPhoneNum(phone);
    r->setMobileNumber(mobile);
    r->setSmsNumber(sms);
    r->setOtherNumber(other);
    return r;
}

} // namespace

TEST(PhonebookRecord, FreshRecordDefaults)
{
    // Text fields come back empty but not null, while inServerName, externalImUsername and
    // selectedNumber stay null. The archive keeps null and empty apart, so this split has to hold
    // after decoding too.
    auto r = QVXPhonebookRecord::create();
    EXPECT_FALSE(r->isIMOnlyRecord());
    EXPECT_FALSE(r->groupId().has_value());
    // Taking the address of each getter's result only compiles if these getters return references,
    // not temporaries.
    for (const QString *text : {&r->recordId(), &r->firstName(), &r->lastName(), &r->smsNumber(), &r->imUser(),
                                &r->phoneNum(), &r->recordType(), &r->loc()}) {
        EXPECT_FALSE(text->isNull());
        EXPECT_TRUE(text->isEmpty());
    }
    EXPECT_TRUE(r->inServerName().isNull());
    EXPECT_TRUE(r->externalImUsername().isNull());
    EXPECT_TRUE(r->selectedNumber().isNull());
    EXPECT_TRUE(r->isLocal());
}

TEST(PhonebookRecord, FromServerJson)
{
    // Keys fromJSON does not know are ignored. The SMS user name is "sms_" followed by the number
    // with its non-digits dropped: "+1 (555) 010" gives "sms_1555010". A company absent from the
    // JSON reads as empty, not null.
    auto r = QVXPhonebookRecord::fromJSON(
        parse(R"({"id":"17","firstname":"Ann","lastname":"Lee","sms_number":"+1 (555) 010","unknown":"x"})"));
    EXPECT_EQ(r->recordId(), "17");
    EXPECT_EQ(r->firstName(), "Ann");
    EXPECT_EQ(r->lastName(), "Lee");
    EXPECT_EQ(r->smsNumber(), "+1 (555) 010");
    EXPECT_EQ(r->externalImUsername(), "sms_1555010");
    EXPECT_TRUE(r->inServerName().isNull());
    EXPECT_FALSE(r->isIMOnlyRecord());
    EXPECT_EQ(r->company(), "");
    EXPECT_FALSE(r->company().isNull());
    // With no number selected, getSelectedNumber is expected to equal imUser. Here both are empty.
    EXPECT_EQ(r->getSelectedNumber(), r->imUser());

    // Whether the "sms_number" key is present decides whether a user name is derived. Without the
    // key the name stays null, while an empty value still gives "sms_".
    auto noSms = QVXPhonebookRecord::fromJSON(parse(R"({"id":"18"})"));
    EXPECT_EQ(noSms->smsNumber(), "");
    EXPECT_TRUE(noSms->externalImUsername().isNull());
    EXPECT_TRUE(QVXPhonebookRecord::create()->externalImUsername().isNull());

    // An empty SMS number still derives the bare prefix.
    EXPECT_EQ(QVXPhonebookRecord::fromJSON(parse(R"({"sms_number":""})"))->externalImUsername(), "sms_");
}

TEST(PhonebookRecord, JsonValuesOfOtherTypes)
{
    struct Case {
        const char *json;
        QString recordId;
        std::optional<qint64> group;
    };
    // The id always becomes text and is never null: 17 gives "17", 1.5 gives "1.5", true gives
    // "1", and null or an array gives "". A group is accepted as an integer or as an integer
    // string, with surrounding spaces allowed (" 7 " gives 7), and negatives are kept. Null, an
    // object, non-numeric text and a fractional 2.5 all give no group.
    const Case cases[] = {
        {R"({"id":17,"group":3})", "17", 3},
        {R"({"id":"17","group":"12"})", "17", 12},
        {R"({"id":1.5,"group":" 7 "})", "1.5", 7},
        {R"({"id":true,"group":"sales"})", "1", std::nullopt},
        {R"({"id":null,"group":null})", "", std::nullopt},
        {R"({"id":[1],"group":{"a":1}})", "", std::nullopt},
        {R"({"id":"x","group":2.5})", "x", std::nullopt},
        {R"({"id":-4,"group":-9})", "-4", -9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        auto r = QVXPhonebookRecord::fromJSON(parse(c.json));
        EXPECT_EQ(r->recordId(), c.recordId);
        EXPECT_FALSE(r->recordId().isNull());
        EXPECT_EQ(r->groupId(), c.group);
    }
}

TEST(PhonebookRecord, JsonRoundTrip)
{
    QJsonObject all;
    int n = 0;
    // Each key gets its own numbered value, so toJSON writing one field under another's key would
    // fail the equality check.
    for (const QString &key : QVXPhonebookRecord::jsonKeys()) {
        // The group needs a real integer; a text value like "group3" would parse to no group and
        // be dropped from the output.
        if (key == QLatin1String("group"))
            all.insert(key, 42);
        else
            all.insert(key, key + QString::number(++n));
    }
    // jsonKeys is expected to list exactly 21 keys. Adding a key to the record means changing this
    // count and the archive test's field list.
    ASSERT_EQ(all.size(), 21);
    auto r = QVXPhonebookRecord::fromJSON(all);
    EXPECT_EQ(r->toJSON(), all);
    auto again = QVXPhonebookRecord::fromJSON(r->toJSON());
    // sameStoredFields compares the fields the archive keeps, which include more than the JSON
    // keys.
    EXPECT_TRUE(Archive::sameStoredFields(*r, *again));

    // Fields without a JSON key stay out of it; absent values are left out.
    r->setInServerName("linked");
    r->setIsIMOnlyRecord(true);
    r->setGroupId(std::nullopt);
    r->setFax(QString());
    const QJsonObject json = r->toJSON();
    EXPECT_FALSE(json.contains("group"));
    EXPECT_FALSE(json.contains("fax"));
    EXPECT_EQ(json.size(), 19);
}

TEST(PhonebookRecord, DisplayNameFollowsTheOrderSetting)
{
    struct Case {
        const char *order;
        const char *first;
        const char *last;
        const char *expected;
    };
    // displayName always joins the two names with one space in the chosen order, even when a name
    // is empty. So "" and "Lee" give " Lee" given-first and "Lee " family-first.
    const Case cases[] = {
        {"givenNameFirst", "Ann", "Lee", "Ann Lee"}, {"familyNameFirst", "Ann", "Lee", "Lee Ann"},
        {"givenNameFirst", "", "Lee", " Lee"},       {"familyNameFirst", "", "Lee", "Lee "},
        {"givenNameFirst", "Ann", "", "Ann "},       {"givenNameFirst", "", "", " "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.order) + " " + c.first + "/" + c.last);
        setDisplayOrder(c.order);
        auto r = QVXPhonebookRecord::create();
        r->setFirstName(QString::fromUtf8(c.first));
        r->setLastName(QString::fromUtf8(c.last));
        EXPECT_EQ(r->displayName(), QString::fromUtf8(c.expected));
    }
    // Absent names count as empty.
    setDisplayOrder("givenNameFirst");
    // createBlank leaves names absent rather than empty, and displayName treats absent names as
    // empty, giving a lone space.
    auto blank = QVXPhonebookRecord::createBlank();
    EXPECT_EQ(blank->displayName(), " ");
}

// A row or a header shows each name as a whole of its own: a right-to-left override typed into one name (or a
// name written right to left) never reorders the other. Names that read left to right show as typed. An
// address-book card's name follows the same rule, its fallback (the card's own name) too.
TEST(PhonebookRecord, AShownNameIsolatesEachName)
{
    struct Case {
        const char *order;
        QString first;
        QString last;
        QString shown;
        QString card; // an address-book card of these names (one name alone has no blank)
    };
    // shownName wraps a name in FSI…PDI only when it holds right-to-left content, either an
    // override or right-to-left letters. Names that read left to right stay as typed. The
    // separator space always stays outside the isolate.
    const QString rlo = QStringLiteral("\u202E");
    const QString fsi = QStringLiteral("\u2068");
    const QString pdi = QStringLiteral("\u2069");
    const Case cases[] = {
        {"givenNameFirst", "Ann", "Lee", "Ann Lee", "Ann Lee"},
        {"givenNameFirst", rlo + "Ann", "Lee", fsi + rlo + "Ann" + pdi + " Lee", fsi + rlo + "Ann" + pdi + " Lee"},
        {"familyNameFirst", rlo + "Ann", "Lee", "Lee " + fsi + rlo + "Ann" + pdi, "Lee " + fsi + rlo + "Ann" + pdi},
        {"givenNameFirst", QString::fromUtf8("سارة"), "Lee", fsi + QString::fromUtf8("سارة") + pdi + " Lee",
         fsi + QString::fromUtf8("سارة") + pdi + " Lee"},
        // An isolate closed inside a name without being opened there cannot close ours early.
        {"givenNameFirst", rlo + "Ann" + pdi, "Lee", fsi + rlo + "Ann" + pdi + " Lee", fsi + rlo + "Ann" + pdi + " Lee"},
        {"givenNameFirst", "", rlo + "Lee", " " + fsi + rlo + "Lee" + pdi, fsi + rlo + "Lee" + pdi},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.order) + " " + c.first.toStdString() + "/" + c.last.toStdString());
        setDisplayOrder(c.order);
        auto r = QVXPhonebookRecord::create();
        r->setFirstName(c.first);
        r->setLastName(c.last);
        EXPECT_EQ(r->shownName(), c.shown);
        LocalContact card;
        card.givenName = c.first;
        card.familyName = c.last;
        EXPECT_EQ(ContactStoreProvider::shownFullName(card), c.card);
    }
    setDisplayOrder("givenNameFirst");
    // A card with no personal names falls back to its organization, which is isolated the same
    // way. fullName returns the raw text, and a card with nothing to show gives a null string.
    LocalContact company;
    company.organization = rlo + "Acme";
    EXPECT_EQ(ContactStoreProvider::shownFullName(company), fsi + rlo + "Acme" + pdi);
    EXPECT_EQ(ContactStoreProvider::fullName(company), rlo + "Acme");
    EXPECT_TRUE(ContactStoreProvider::shownFullName(LocalContact()).isNull());
}

TEST(PhonebookRecord, NumberCountAndSeveralNumbers)
{
    struct Case {
        QVXPhonebookRecordPtr record;
        int count;
        bool multipleWithImUser;
        bool multipleWithoutImUser;
    };
    // In the first case the IM user and phone are both "201" and count once. In the last case
    // nothing is set, so the count is 0.
    const Case cases[] = {
        {recordWith("201", "201"), 1, false, false},
        {recordWith("201", "201", "+44 7700 900001"), 2, true, false},
        {recordWith("201", "202"), 2, true, false},
        {recordWith("", "202", "", "+1 555 0100"), 2, true, true},
        {recordWith("201", "202", "m", "s", "o"), 5, true, true},
        {recordWith("", ""), 0, false, false},
    };
    {
        SmsSwitch on(true);
        for (const Case &c : cases) {
            // numberCount does not depend on the SMS switch. It gives the same counts in both
            // loops.
            EXPECT_EQ(c.record->numberCount(), c.count);
            EXPECT_EQ(c.record->hasMultipleNumbers(false), c.multipleWithImUser) << c.count;
            EXPECT_EQ(c.record->hasMultipleNumbers(true), c.multipleWithoutImUser) << c.count;
        }
    }
    SmsSwitch off(false);
    for (const Case &c : cases) {
        EXPECT_EQ(c.record->numberCount(), c.count);
        // With SMS chat off, hasMultipleNumbers is false for every case, including the five-number
        // record.
        EXPECT_FALSE(c.record->hasMultipleNumbers(false));
    }
    // This clears the source while `off` is still alive, to cover the case where no chat engine
    // exists. The destructor of `off` clears it again at scope end, which changes nothing.
    tarnel::SmsFeature::setChatEngineProfileSource({});
    EXPECT_FALSE(cases[4].record->hasMultipleNumbers(false)) << "no chat engine, no SMS";
}

TEST(PhonebookRecord, SelectedNumberNeedsTheSmsFeature)
{
    auto r = recordWith("201", "201");
    r->setSelectedNumber("+15550100");
    {
        SmsSwitch on(true);
        // The stored selection is returned only while SMS is on and the selection is non-empty.
        // Otherwise the record's own number "201" is returned. Turning SMS off leaves the stored
        // value in place but stops it from being returned.
        EXPECT_EQ(r->getSelectedNumber(), "+15550100");
        r->setSelectedNumber("");
        EXPECT_EQ(r->getSelectedNumber(), "201");
        r->setSelectedNumber("+15550100");
    }
    SmsSwitch off(false);
    EXPECT_EQ(r->getSelectedNumber(), "201");
}

TEST(PhonebookRecord, UpdateAllFieldsInPlace)
{
    auto target = QVXPhonebookRecord::fromJSON(parse(R"({"id":"1","firstname":"Old","sms_number":"1"})"));
    target->setSelectedNumber("keep");
    auto source = QVXPhonebookRecord::fromJSON(
        parse(R"({"id":"1","group":5,"firstname":"New","lastname":"Name","sms_number":"+44 20 7946 0000",
                  "im_user":"u1","phone_number":"101","recordType":"User"})"));
    source->setSelectedNumber("other");
    source->setInServerName("site-b");
    source->setIsIMOnlyRecord(true);
    QVXPhonebookRecord *before = target.get();
    // The target is updated in place, so everything already holding this shared pointer sees the
    // new fields. The user name is derived again from the new SMS number: "+44 20 7946 0000" gives
    // "sms_442079460000". inServerName and isIMOnlyRecord are copied across, but selectedNumber is
    // not, so "keep" survives.
    target->updateAllFieldsFromRecord(*source);
    EXPECT_EQ(target.get(), before);
    EXPECT_EQ(target->firstName(), "New");
    EXPECT_EQ(target->lastName(), "Name");
    EXPECT_EQ(target->groupId(), 5);
    EXPECT_EQ(target->imUser(), "u1");
    EXPECT_EQ(target->externalImUsername(), "sms_442079460000");
    EXPECT_EQ(target->selectedNumber(), "keep");
    EXPECT_EQ(target->inServerName(), "site-b");
    EXPECT_TRUE(target->isIMOnlyRecord());
    EXPECT_EQ(target->recordType(), "User");
}

TEST(PhonebookArchive, RecordsRoundTripEveryField)
{
    auto full = QVXPhonebookRecord::fromJSON(QJsonObject{{"id", "17"},
                                                         {"group", 4},
                                                         {"firstname", "Ann"},
                                                         {"lastname", "Lee"},
                                                         {"firstname_p", "an"},
                                                         {"lastname_p", "li"},
                                                         {"othername", "Annie"},
                                                         {"company", "Zelvo"},
                                                         {"department", "Ops"},
                                                         {"jobTitle", "Lead"},
                                                         {"nametitle", "Dr"},
                                                         {"phone_number", "201"},
                                                         {"mobile_number", "+1 555 0101"},
                                                         {"sms_number", "+1 555 0102"},
                                                         {"other_number", "0203"},
                                                         {"fax", "0204"},
                                                         {"email", "ann@example.com"},
                                                         {"location", "HQ"},
                                                         {"recordOwner", "9"},
                                                         {"recordType", "User"},
                                                         {"im_user", "ann"}});
    // Non-ASCII text in a field without a JSON key checks that the archive stores text on its own
    // path, not through toJSON.
    full->setInServerName(QStringLiteral("site-b \u00e9\u4e2d"));
    full->setSelectedNumber("+1 555 0102");
    full->setIsIMOnlyRecord(true);
    // A stored SMS user name that no longer matches the number comes back as stored.
    full->restoreExternalImUsername("sms_999");

    // blank holds absent fields and empty holds empty ones, so the round trip must keep null and
    // empty apart. negative checks the smallest qint64 and a 5000-character text.
    auto blank = QVXPhonebookRecord::createBlank();
    auto empty = QVXPhonebookRecord::create();
    auto negative = QVXPhonebookRecord::create();
    negative->setGroupId(std::numeric_limits<qint64>::min());
    negative->setFirstName(QString(5000, QLatin1Char('x')));

    const QList<QVXPhonebookRecordPtr> records{full, blank, empty, negative};
    const auto back = Archive::decodeRecords(Archive::encodeRecords(records));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), records.size());
    for (qsizetype i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(Archive::sameStoredFields(*records[i], *back->at(i)));
    }
    EXPECT_EQ(back->at(0)->externalImUsername(), "sms_999");
    EXPECT_TRUE(back->at(0)->isIMOnlyRecord());
    EXPECT_TRUE(back->at(1)->recordId().isNull()) << "absent stays absent";
    EXPECT_FALSE(back->at(2)->recordId().isNull()) << "empty stays empty";
    EXPECT_TRUE(back->at(2)->externalImUsername().isNull());

    // An empty list must decode to an empty list. A nullopt result is kept for files that are
    // refused.
    const auto none = Archive::decodeRecords(Archive::encodeRecords({}));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}

TEST(PhonebookArchive, DamagedFilesAreRefused)
{
    // The rows of a records file. A braced array holding one braced array is a copy of the inner one for
    // clang and a nesting for GCC, so rows are always added one by one.
    auto rows = [](std::initializer_list<QCborArray> list) {
        QCborArray out;
        for (const QCborArray &row : list)
            out.append(row);
        return out;
    };
    // A real encoder's output and a hand-built file both decode before the damaged variants are
    // tried. Each refusal below then comes from the one change that case makes.
    const QByteArray good = Archive::encodeRecords({QVXPhonebookRecord::fromJSON(parse(R"({"id":"1"})"))});
    ASSERT_TRUE(Archive::decodeRecords(good).has_value());
    const QCborArray fields{"isIMRecord", "groupId", "recordId"};
    auto file = [](const QCborArray &fields, const QCborValue &records, int version = 1,
                   const char *format = "tarnel.phonebook.records") {
        // The map is written in this key order because a file that puts records before fields is
        // refused. QCborMap keeps insertion order.
        return QCborValue(QCborMap{{"format", format}, {"version", version}, {"fields", fields}, {"records", records}})
            .toCbor();
    };
    ASSERT_TRUE(Archive::decodeRecords(file(fields, rows({{false, 3, "1"}}))).has_value());
    // The refused inputs are: no bytes, non-CBOR, truncation, a trailing byte, a groups file,
    // version 2, the groups format name, no records, records before fields, and a row or records
    // value that is not an array. Rows with too few or too many cells are refused, as is a cell of
    // the wrong type for its column, including a string or fractional group. A non-text column
    // name and a map in a text column are refused too.
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("not cbor at all"),
        good.left(good.size() - 1),
        good.left(good.size() / 2),
        good + QByteArray(1, '\0'),
        Archive::encodeGroups({}), // a groups file is no records file
        file(fields, QCborArray{}, 2),
        file(fields, QCborArray{}, 1, "tarnel.phonebook.groups"),
        QCborValue(QCborMap{{"format", "tarnel.phonebook.records"}, {"version", 1}, {"fields", fields}}).toCbor(),
        QCborValue(
            QCborMap{
                {"format", "tarnel.phonebook.records"}, {"version", 1}, {"records", QCborArray{}}, {"fields", fields}})
            .toCbor(), // rows before their columns
        file(fields, QCborArray{5}),
        file(fields, QCborMap{}),
        file(fields, rows({{false, 3}})),
        file(fields, rows({{false, 3, "1", "extra"}})),
        file(fields, rows({{"yes", 3, "1"}})),
        file(fields, rows({{false, 3, 5}})),
        file(fields, rows({{false, "3", "1"}})),
        file(fields, rows({{false, 1.5, "1"}})),
        file(QCborArray{7}, QCborArray{}),
        file(QCborArray{"recordId"}, rows({{QCborMap{}}})),
    };
    int n = 0;
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(n++);
        EXPECT_FALSE(Archive::decodeRecords(bytes).has_value());
    }
    // The groups decoder refuses a records file as well, so each decoder checks the format name.
    EXPECT_FALSE(Archive::decodeGroups(good).has_value());

    // Columns of a later version are passed over; a file may name fewer columns than we know.
    const auto later = Archive::decodeRecords(
        file(QCborArray{"futureKey", "recordId", "imUser"}, rows({{QCborArray{1, 2}, "1", QCborValue::Null}})));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->at(0)->recordId(), "1");
    EXPECT_TRUE(later->at(0)->imUser().isNull());
    EXPECT_TRUE(later->at(0)->firstName().isNull());
    EXPECT_FALSE(later->at(0)->groupId().has_value());

    // Texts in several chunks (indefinite length), keys included, read whole.
    QByteArray chunked = file(QCborArray{"recordId"}, rows({{"X"}}));
    const QByteArray key = QByteArray::fromHex("687265636f72644964"); // "recordId"
    const QByteArray value = QByteArray::fromHex("816158");           // ["X"]
    // The replacements only change the file if these byte patterns are present, so their presence
    // is asserted first.
    ASSERT_TRUE(chunked.contains(key) && chunked.contains(value));
    chunked.replace(key, QByteArray::fromHex("7f63726563656f72644964ff")); // "rec" "ordId"
    chunked.replace(value, QByteArray::fromHex("817f62c3a963626364ff"));   // ["\u00e9" "bcd"]
    const auto whole = Archive::decodeRecords(chunked);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->at(0)->recordId(), QStringLiteral("\u00e9bcd"));
}

TEST(PhonebookArchive, GroupsRoundTripWithoutRecords)
{
    auto night = QVXPhonebookGroup::create();
    night->setName("Night");
    // A group's id may be negative, as with -7 below, and an empty name must stay distinct from an
    // unset one.
    night->setGroupId(4);
    auto support = QVXPhonebookGroup::create();
    support->setName("Support");
    support->setGroupId(3);
    support->setSubgroups(QList<QVXPhonebookGroupPtr>{night});
    // Records attached to a group are not stored with it. After decoding, support has no record
    // list at all, not an empty one.
    support->setRecords(QList<QVXPhonebookRecordPtr>{QVXPhonebookRecord::create()});
    auto all = QVXPhonebookGroup::create();
    all->setGroupId(1);
    all->setSubgroups(QList<QVXPhonebookGroupPtr>{support});
    auto other = QVXPhonebookGroup::create();
    other->setName("");
    other->setGroupId(-7);

    const auto back = Archive::decodeGroups(Archive::encodeGroups({all, other}));
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), 2);
    // sameTree passes even though the original support group holds a record, so it compares the
    // tree without the records.
    EXPECT_TRUE(QVXPhonebookGroup::sameTree(*all, *back->at(0)));
    EXPECT_TRUE(QVXPhonebookGroup::sameTree(*other, *back->at(1)));
    EXPECT_TRUE(back->at(0)->name().isNull());
    const QVXPhonebookGroupPtr &supportBack = back->at(0)->subgroups()->at(0);
    // Lists that were never set stay absent after the round trip, for both records and the
    // subgroups of a leaf.
    EXPECT_FALSE(supportBack->records().has_value());
    EXPECT_FALSE(supportBack->subgroups()->at(0)->subgroups().has_value());

    const auto none = Archive::decodeGroups(Archive::encodeGroups({}));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}

TEST(PhonebookGroup, CopySharesMembersButNotLists)
{
    auto child = QVXPhonebookGroup::create();
    auto record = QVXPhonebookRecord::create();
    auto group = QVXPhonebookGroup::create();
    group->setName("G");
    group->setGroupId(9);
    group->setSubgroups(QList<QVXPhonebookGroupPtr>{child});
    group->setRecords(QList<QVXPhonebookRecordPtr>{record});
    // copy makes a new group that points to the same child and record objects but holds its own
    // lists. Replacing the original's subgroups therefore leaves the copy with one.
    auto copy = group->copy();
    EXPECT_NE(copy, group);
    EXPECT_EQ(copy->groupId(), 9);
    EXPECT_EQ(copy->name(), "G");
    EXPECT_EQ(copy->subgroups()->at(0), child);
    EXPECT_EQ(copy->records()->at(0), record);
    group->setSubgroups(QList<QVXPhonebookGroupPtr>{});
    EXPECT_EQ(copy->subgroups()->size(), 1);
}

TEST(ContactNameOrder, ContactDisplayName)
{
    struct Case {
        const char *order;
        const char *given;
        const char *family;
        const char *full;
        const char *expected;
    };
    // Unlike displayName, contactDisplayName adds no stray space when one name is empty. It calls
    // the full-name callback only when both names are empty, as with the "Zelvo Ltd" case.
    const Case cases[] = {
        {"givenNameFirst", "Ann", "Lee", "", "Ann Lee"},
        {"familyNameFirst", "Ann", "Lee", "", "Lee Ann"},
        {"givenNameFirst", "", "Lee", "", "Lee"},
        {"familyNameFirst", "Ann", "", "", "Ann"},
        {"givenNameFirst", "", "", "Zelvo Ltd", "Zelvo Ltd"},
        {"givenNameFirst", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        setDisplayOrder(c.order);
        const QString full = QString::fromUtf8(c.full);
        EXPECT_EQ(ContactNameOrder::contactDisplayName(QString::fromUtf8(c.given), QString::fromUtf8(c.family),
                                                       [&full] { return full; }),
                  QString::fromUtf8(c.expected));
    }
    // Without a callback, two empty names give an empty string.
    EXPECT_EQ(ContactNameOrder::contactDisplayName("", ""), "");
    EXPECT_FALSE(ContactNameOrder::hasMultipleNumbers({"1"}));
    // The list form counts entries: one entry gives false and two give true.
    EXPECT_TRUE(ContactNameOrder::hasMultipleNumbers({"1", "2"}));
}

TEST(ContactNameOrder, SettingsAndLanguageDefaults)
{
    auto &defaults = tarnel::UserDefaults::standard();
    // A default-constructed QLocale copies the current default locale, and it is restored below so
    // later tests keep their locale. The Japanese case needs no display-order setting stored when
    // this test begins.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(ContactNameOrder::displayOrder(), ContactNameOrder::GivenNameFirst);
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    EXPECT_EQ(ContactNameOrder::displayOrder(), ContactNameOrder::FamilyNameFirst);
    // A stored setting overrides the locale; the locale is still Japanese here.
    defaults.setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
    EXPECT_EQ(ContactNameOrder::displayOrder(), ContactNameOrder::GivenNameFirst);
    QLocale::setDefault(saved);

    // The sort order is read afresh on every call; family name unless set otherwise.
    EXPECT_EQ(ContactNameOrder::userSortOrder(), 3);
    defaults.setString(ContactNameOrder::sortOrderSettingKey(), "givenName");
    EXPECT_EQ(ContactNameOrder::userSortOrder(), 2);
    defaults.setString(ContactNameOrder::sortOrderSettingKey(), "familyName");
    EXPECT_EQ(ContactNameOrder::userSortOrder(), 3);
}

// Files written by an independent CBOR encoder (the fuzz seeds) must keep reading as they did.
TEST(PhonebookArchive, ReadsFilesWrittenElsewhere)
{
    // If the file cannot be opened, the EXPECT records the failure and readAll returns no bytes.
    // The decode then fails, and the ASSERT that follows stops the test.
    auto read = [](const char *name) {
        QFile f(
            tarnel::test::sourcePath(QStringLiteral("fuzz/corpus/directory_phonebookcache/") + QLatin1String(name)));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        return f.readAll();
    };
    const auto records = Archive::decodeRecords(read("records.cbor"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 3);
    EXPECT_EQ(records->at(0)->recordId(), "17");
    EXPECT_EQ(records->at(0)->groupId(), 3);
    // The user name derived from the stored SMS number must still come out as before. Record 2
    // exercises the extreme group, a stored server name and a null user name.
    EXPECT_EQ(records->at(0)->externalImUsername(), "sms_15550100");
    EXPECT_TRUE(records->at(0)->inServerName().isNull());
    EXPECT_TRUE(records->at(1)->isIMOnlyRecord());
    EXPECT_EQ(records->at(2)->groupId(), std::numeric_limits<qint64>::min());
    EXPECT_EQ(records->at(2)->inServerName(), "site-b");
    EXPECT_TRUE(records->at(2)->externalImUsername().isNull());
    EXPECT_EQ(records->at(2)->selectedNumber(), "+1");
    // A file with later columns and a file with no records must both decode.
    ASSERT_TRUE(Archive::decodeRecords(read("records_later.cbor")).has_value());
    ASSERT_TRUE(Archive::decodeRecords(read("records_empty.cbor")).has_value());

    const auto groups = Archive::decodeGroups(read("groups.cbor"));
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->size(), 1);
    EXPECT_EQ(groups->at(0)->name(), "All");
    EXPECT_EQ(groups->at(0)->subgroups()->size(), 2);
    // The second subgroup has no subgroup list at all; absent stays distinct from empty in files
    // from other encoders too.
    EXPECT_FALSE(groups->at(0)->subgroups()->at(1)->subgroups().has_value());
    const auto none = Archive::decodeGroups(read("groups_none.cbor"));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());
}
