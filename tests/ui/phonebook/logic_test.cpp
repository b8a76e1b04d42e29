// The phonebook screens' logic without a window: the segments each permission set gives, the column widths
// (a zero width included), the detail rows and call menus, the edit form's checks and its copy, the number
// cell's buttons, the contact picker's picks from each source, and the tab driven by keyboard.
#include "account/QVXUserProfile.h"
#include "directory/ContactNameOrder.h"
#include "directory/QVCorvantaContacts.h"
#include "directory/QVLocalContacts.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/Localization.h"
#include "foundation/UserDefaults.h"
#include "support/ModelChecks.h"
#include "support/TestKit.h"
#include "ui/common/PlainText.h"
#include "ui/phonebook/ContactDetail.h"
#include "ui/phonebook/ContactEditForm.h"
#include "ui/phonebook/ContactPicker.h"
#include "ui/phonebook/PhonebookCells.h"
#include "ui/phonebook/PhonebookSplit.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include <QKeySequence>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTreeView>
#include <QListView>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

#include <optional>

#include <cmath>

using namespace tarnel;
using namespace tarnel::test;

namespace {

using Type = QVKPhonebookContactType;

QVXPhonebookRecordPtr phonebookPerson(const QString &id, const QString &first, const QString &last,
                                      const QString &direct, const QString &mobile = QString())
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(first);
    r->setLastName(last);
    r->setPhoneNum(direct);
    r->setMobileNumber(mobile);
    r->setRecordType(QStringLiteral("User"));
    return r;
}

std::shared_ptr<QVXUserProfile> phonebookProfile(const QVariantMap &acl = {})
{
    auto p = std::make_shared<QVXUserProfile>();
    p->setServer(QStringLiteral("pbx.example.com"));
    p->setExtension(QStringLiteral("1001"));
    p->setAclPermission(acl);
    return p;
}

// What the screens asked the call engine for.
struct PlacedCall {
    QString number;
    QString name;
    bool video = false;
    friend bool operator==(const PlacedCall &, const PlacedCall &) = default;
};

struct PhonebookLogicFixture : ::testing::Test {
    void SetUp() override
    {
        UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
        profile = phonebookProfile();
        manager = std::make_unique<QVXPhonebookManager>(profile);
        for (const auto &r : {phonebookPerson("1", "Ann", "Berg", "2001", "555 0101"),
                              phonebookPerson("2", "Bo", "Dahl", "2002"), phonebookPerson("3", "Cy", "Ito", "2003")})
            manager->addRecord(r, false);
    }
    PhonebookSplit::Sources sources()
    {
        PhonebookSplit::Sources s;
        s.userProfile = profile;
        s.phonebookManager = manager.get();
        s.placeCall = [this](const QString &number, const QString &name, bool video) {
            calls.push_back({number, name, video});
            return true;
        };
        return s;
    }
    QModelIndex firstPerson(const ContactOutlineModel *model)
    {
        for (int r = 0; r < model->rowCount(); ++r) {
            const QModelIndex top = model->index(r, 0);
            if (model->itemKind(top) == ContactOutlineModel::PersonItem)
                return top;
            if (model->rowCount(top) > 0)
                return model->index(0, 0, top);
        }
        return {};
    }

    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> manager;
    std::vector<PlacedCall> calls;
};

} // namespace

TEST(PhonebookSegments, FollowTheAccountsPermissions)
{
    struct Case {
        const char *name;
        QVariantMap acl;
        QList<Type> types;
        bool add;
        bool refresh;
    };
    const QVariantMap denyView{{"view", "0"}};
    const Case cases[] = {
        {"everything allowed", {}, {Type::corvanta, Type::corporate, Type::local}, true, true},
        {"no phonebook", {{"Phonebook", denyView}}, {Type::corporate, Type::local}, false, false},
        {"no corporate directory", {{"CorporatePhonebook", denyView}}, {Type::corvanta, Type::local}, true, true},
        {"address book only", {{"Phonebook", denyView}, {"CorporatePhonebook", denyView}}, {Type::local}, false, false},
        {"phonebook without adding",
         {{"Phonebook", QVariantMap{{"add", "0"}}}},
         {Type::corvanta, Type::corporate, Type::local},
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto profile = phonebookProfile(c.acl);
        QVXPhonebookManager manager(profile);
        PhonebookTab tab;
        PhonebookSplit::Sources sources;
        sources.userProfile = profile;
        sources.phonebookManager = &manager;
        tab.setSources(sources);
        EXPECT_EQ(tab.contactTypes(), c.types);
        EXPECT_EQ(tab.selectedSegment(), 0);
        EXPECT_EQ(tab.split().contactType(), c.types.first());
        EXPECT_EQ(tab.showsAddButton(), c.add);
        EXPECT_EQ(tab.showsRefreshButton(), c.refresh);
    }
    EXPECT_EQ(segmentLabelKey(Type::corvanta), "com.corvanta.tarnel.phonebook.contactType.corvanta");
    EXPECT_EQ(segmentLabelKey(Type::corporate), "com.corvanta.tarnel.phonebook.contactType.corporate");
    EXPECT_EQ(segmentLabelKey(Type::local), "com.corvanta.tarnel.phonebook.contactType.phone");
}

TEST(PhonebookColumns, WidthTable)
{
    struct Case {
        double width;
        bool detail;
        bool valid;
        double column;
        bool company;
        bool email;
    };
    const Case cases[] = {
        {1200, false, true, 300, true, true},       // four columns of 300
        {1000, false, true, 250, true, true},       // exactly four fit
        {980, false, true, 980.0 / 3, true, false}, // three fit: no e-mail column
        {600, false, true, 300, true, false},
        {249, false, true, 249, true, false}, // less than one column still gets one
        {1, false, true, 1, true, false},
        {0, false, false, 0, false, false}, // not laid out yet: no layout at all
        {-10, false, false, 0, false, false},
        {1200, true, true, 300, false, false}, // detail: name and numbers, a quarter each
        {0, true, false, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.detail ? " with detail" : ""));
        const PhonebookColumnLayout l = phonebookColumnLayout(c.width, c.detail);
        EXPECT_EQ(l.valid, c.valid);
        EXPECT_TRUE(std::isfinite(l.columnWidth));
        EXPECT_NEAR(l.columnWidth, c.column, 1e-9);
        EXPECT_EQ(l.showsCompany, c.company);
        EXPECT_EQ(l.showsEmail, c.email);
    }
    const PhonebookColumnLayout detail = phonebookColumnLayout(1200, true);
    EXPECT_EQ(detail.listMinimum, 350);
    EXPECT_EQ(detail.detailMinimum, 600);
}

TEST(PhonebookDetail, RowsAndCallMenus)
{
    UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");
    auto r = phonebookPerson("7", "Ann", "Berg", "2001", "555 0101");
    r->setNameTitle("Dr.");
    r->setLastNamePronunciation("berk");
    r->setOtherNumber("+41 44 000");
    r->setSmsNumber("555 0199");
    r->setFax("2099");
    r->setEmail("ann@example.com");
    r->setDepartment("Sales");
    r->setJobTitle("Lead");
    r->setLoc("Zurich");
    r->setCompany("Zelvo");

    std::vector<PlacedCall> calls;
    ContactDetail::Sources sources;
    sources.placeCall = [&](const QString &n, const QString &name, bool video) {
        calls.push_back({n, name, video});
        return true;
    };
    sources.resolveName = [](const QString &n) { return QStringLiteral("resolved ") + n; };
    ContactDetail detail(r, sources);

    struct Row {
        const char *key;
        const char *value;
        bool callable;
    };
    const Row expected[] = {
        {"com.corvanta.contact.detail.name-title", "Dr.", false},
        {"com.corvanta.contact.detail.pronounced", " berk", false}, // given-name first: the empty half leads
        {"com.corvanta.contact.detail.direct-number", "2001", true},
        {"com.corvanta.contact.detail.mobile-number", "555 0101", true},
        {"com.corvanta.contact.detail.other-number", "+41 44 000", true},
        {"com.corvanta.contact.detail.sms-number", "555 0199", false},
        {"com.corvanta.contact.detail.fax", "2099", false},
        {"com.corvanta.contact.detail.email", "ann@example.com", false},
        {"com.corvanta.contact.detail.department", "Sales", false},
        {"com.corvanta.contact.detail.job-title", "Lead", false},
        {"com.corvanta.contact.detail.location", "Zurich", false},
    };
    ASSERT_EQ(detail.rows().size(), qsizetype(std::size(expected)));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(detail.rows()[i].labelKey, expected[i].key);
        EXPECT_EQ(detail.rows()[i].value, expected[i].value);
        EXPECT_EQ(detail.rows()[i].callable, expected[i].callable);
    }
    EXPECT_EQ(detail.callMenuTitles(),
              QStringList({"Direct Number: 2001", "Mobile Number: 555 0101", "Other Number: +41 44 000"}));
    EXPECT_TRUE(detail.showsCallButtons());
    EXPECT_EQ(detail.company(), "Zelvo");

    // The menu names the call as the resolver names the number; a row names it by the record.
    EXPECT_TRUE(detail.callFromMenu(1, true));
    EXPECT_TRUE(detail.callFromRow(2, false));
    EXPECT_FALSE(detail.callFromRow(5, false)) << "the SMS number is not callable";
    EXPECT_FALSE(detail.callFromMenu(3, false));
    EXPECT_EQ(calls, (std::vector<PlacedCall>{{"555 0101", "resolved 555 0101", true}, {"2001", "Ann Berg", false}}));

    // Family name first puts the family name's pronunciation first.
    UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "familyNameFirst");
    EXPECT_EQ(contactDetailRows(*r)[1].value, "berk ");
    UserDefaults::standard().setString(ContactNameOrder::displayOrderSettingKey(), "givenNameFirst");

    // An SMS number alone calls nothing.
    auto sms = QVXPhonebookRecord::create();
    sms->setFirstName("Sam");
    sms->setSmsNumber("555");
    ContactDetail smsOnly(sms, sources);
    EXPECT_FALSE(smsOnly.showsCallButtons());
    ASSERT_EQ(smsOnly.rows().size(), 1);
    EXPECT_FALSE(smsOnly.rows()[0].callable);

    ContactDetailModel model;
    ModelChecks checks(&model);
    model.setRows(detail.rows());
    EXPECT_EQ(model.rowCount(), 11);
    EXPECT_EQ(model.index(2).data(ContactDetailModel::ValueRole).toString(), "2001");
    EXPECT_TRUE(model.index(2).data(ContactDetailModel::CallableRole).toBool());
    model.setRows({});
    EXPECT_EQ(checks.problems(), QStringList());
}

TEST_F(PhonebookLogicFixture, EditAndDeleteFollowRecordTypeAndPermissions)
{
    PhonebookSplit split;
    split.setSources(sources());
    auto user = phonebookPerson("9", "Ann", "Berg", "2001");
    auto system = phonebookPerson("10", "Bo", "Dahl", "2002");
    system->setRecordType("user"); // any difference, letter case included
    manager->addRecord(user, false);
    manager->addRecord(system, false);
    EXPECT_TRUE(split.canEdit(*user));
    EXPECT_TRUE(split.canDelete(*user));
    EXPECT_FALSE(split.canEdit(*system));
    EXPECT_FALSE(split.canDelete(*system));
    // A corporate match of type "User" is not the phonebook's own entry.
    auto corporate = phonebookPerson("9", "Ann", "Berg", "2001");
    EXPECT_FALSE(split.canEdit(*corporate));
    EXPECT_FALSE(split.canDelete(*corporate));

    profile->setAclPermission({{"Phonebook", QVariantMap{{"edit", "0"}, {"delete", "0"}}}});
    EXPECT_FALSE(split.canEdit(*user));
    EXPECT_FALSE(split.canDelete(*user));
    // Nothing is sent or asked for what the account may not do.
    int asked = 0;
    QObject::connect(&split, &PhonebookSplit::deleteConfirmationRequested, [&] { ++asked; });
    QObject::connect(&split, &PhonebookSplit::editContactRequested, [&] { ++asked; });
    split.confirmDeleteContact(user);
    split.showEditContact(user);
    EXPECT_FALSE(split.deleteContact(user));
    EXPECT_FALSE(split.saveContact(QVXPhonebookRecord::create(), user));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(split.requestsInFlight(), 0);
}

TEST(PhonebookEditForm, ValidationTable)
{
    using F = QVContactInputField;
    struct Case {
        const char *first;
        const char *last;
        const char *direct;
        const char *mobile;
        QSet<F> invalid;
    };
    const Case cases[] = {
        {"", "Berg", "2001", "", {}},
        {"Ann", "", "2001", "", {}},
        {"", "", "2001", "", {F::firstName, F::lastName}},
        {"Ann", "", "", "", {F::phoneNumber}},
        {"Ann", "Berg", "", "555", {F::phoneNumber}}, // a mobile number is no direct number
        {"", "", "", "", {F::firstName, F::lastName, F::phoneNumber}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "|" << c.last << "|" << c.direct << "|" << c.mobile);
        ContactEditForm form;
        form.setValue(F::firstName, c.first);
        form.setValue(F::lastName, c.last);
        form.setValue(F::phoneNumber, c.direct);
        form.setValue(F::mobileNumber, c.mobile);
        const QVXPhonebookRecordPtr saved = form.save();
        EXPECT_EQ(saved != nullptr, c.invalid.isEmpty());
        EXPECT_EQ(form.invalidFields(), c.invalid);
    }
    // A mark stays until the form closes, also after a valid save.
    ContactEditForm form;
    EXPECT_FALSE(form.save());
    form.setValue(F::firstName, "Ann");
    form.setValue(F::phoneNumber, "2001");
    EXPECT_TRUE(form.save());
    EXPECT_EQ(form.invalidFields(), (QSet<F>{F::firstName, F::lastName, F::phoneNumber}));

    EXPECT_EQ(allContactInputFields().size(), 16);
    EXPECT_EQ(contactInputFieldKey(F::phoneNumber), "Phone Num");
    EXPECT_EQ(contactInputFieldKey(F::location), "Loc");
    EXPECT_EQ(contactInputFieldKey(F::firstNamePronunciation),
              "com.corvanta.tarnel.contact.detail.edit.first.name.pronunciation");
}

TEST(PhonebookEditForm, EditsACopyOfTheRecord)
{
    using F = QVContactInputField;
    auto record = phonebookPerson("5", "Ann", "Berg", "2001", "555");
    record->setFirstNamePronunciation("an");
    record->setLastNamePronunciation("berk");
    record->setOtherName("Annie");
    record->setCompany("Zelvo");
    record->setDepartment("Sales");
    record->setJobTitle("Lead");
    record->setNameTitle("Dr.");
    record->setSmsNumber("556");
    record->setOtherNumber("557");
    record->setFax("558");
    record->setEmail("ann@example.com");
    record->setLoc("Zurich");
    record->setImUser("2001");

    ContactEditForm form(record);
    EXPECT_EQ(form.windowTitleKey(), "com.corvanta.tarnel.edit.contact.window.title");
    const QStringList shown = [&] {
        QStringList out;
        for (F f : allContactInputFields())
            out.append(form.value(f));
        return out;
    }();
    EXPECT_EQ(shown,
              QStringList({"Ann", "Berg", "an", "berk", "Annie", "Zelvo", "Sales", "Lead", "Dr.", "2001", "555", "556",
                           "557", "558", "ann@example.com", "Zurich"}));

    form.setValue(F::lastName, "Berglund");
    form.setValue(F::email, "");
    const QVXPhonebookRecordPtr copy = form.save();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, record);
    EXPECT_EQ(copy->lastName(), "Berglund");
    EXPECT_TRUE(copy->email().isEmpty());
    EXPECT_FALSE(copy->email().isNull()) << "a cleared field is sent as the empty text";
    EXPECT_EQ(copy->recordId(), "5");
    EXPECT_EQ(copy->imUser(), "2001");
    EXPECT_EQ(copy->loc(), "Zurich");
    // The phonebook's record is untouched until the server agrees.
    EXPECT_EQ(record->lastName(), "Berg");
    EXPECT_EQ(record->email(), "ann@example.com");

    ContactEditForm fromKeypad(nullptr, "0441234");
    EXPECT_TRUE(fromKeypad.isNew());
    EXPECT_EQ(fromKeypad.value(F::phoneNumber), "0441234");
    EXPECT_EQ(fromKeypad.windowTitleKey(), "com.corvanta.tarnel.add.new.contact.window.title");
}

TEST(PhonebookCells, NumberCellButtons)
{
    QVKPhonebookNumberTableCellView cell;
    auto mobileOnly = phonebookPerson("1", "Ann", "Berg", "", "555");
    cell.configure(*mobileOnly);
    EXPECT_FALSE(cell.isShown(0));
    EXPECT_TRUE(cell.isShown(1));
    EXPECT_FALSE(cell.isShown(2));
    EXPECT_EQ(cell.numberForTag(1), std::optional<QString>("555"));
    EXPECT_EQ(cell.numberForTag(0), std::nullopt);
    EXPECT_EQ(cell.numberForTag(3), std::nullopt);
    EXPECT_EQ(cell.numberForTag(-1), std::nullopt);

    // Reused for another record: only that record's numbers.
    auto other = phonebookPerson("2", "Bo", "Dahl", "2002");
    other->setOtherNumber("777");
    cell.configure(*other);
    EXPECT_EQ(cell.numberForTag(0), std::optional<QString>("2002"));
    EXPECT_EQ(cell.numberForTag(1), std::nullopt);
    EXPECT_EQ(cell.numberForTag(2), std::optional<QString>("777"));

    // The row's geometry puts one line per shown number in the number column, in tag order.
    PhonebookColumnLayout layout = phonebookColumnLayout(1200, false);
    const PhonebookRowGeometry g = phonebookRowGeometry(QRect(0, 0, 1200, 60), layout, other.get(), 18);
    EXPECT_EQ(g.name, QRect(0, 0, 300, 60));
    EXPECT_EQ(g.email, QRect(600, 0, 300, 60));
    EXPECT_EQ(g.phone.left(), 900);
    ASSERT_EQ(g.numbers.size(), 2);
    EXPECT_EQ(g.numbers[0].tag, 0);
    EXPECT_EQ(g.numbers[1].number, "777");
    EXPECT_LT(g.numbers[0].audio.bottom(), g.numbers[1].audio.top());
}

// A cell measures no more of a field than its width could ever show: a 10,000-character name costs a paint
// what a short one does. Short texts pass whole; a cut never splits a character and ends in an ellipsis.
TEST(PhonebookCells, ACellMeasuresABoundedPartOfALongText)
{
    const QString longName(10000, QChar('W'));
    const QString bounded = boundedCellText(longName, 200);
    EXPECT_EQ(bounded.size(), 417);
    EXPECT_EQ(bounded.left(416), longName.left(416));
    EXPECT_EQ(bounded.back(), QChar(0x2026));
    EXPECT_EQ(boundedCellText("Ann Berg", 200), "Ann Berg");
    EXPECT_EQ(boundedCellText(QString(416, QChar('a')), 200), QString(416, QChar('a'))) << "exactly the bound";
    // A character outside the basic plane straddling the cut stays whole (here: left out).
    QString emoji = QString(415, QChar('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("tail");
    const QString cut = boundedCellText(emoji, 200);
    EXPECT_EQ(cut, QString(415, QChar('a')) + QChar(0x2026));
    // Whatever the width, the bound stays within reach of a paint.
    EXPECT_EQ(boundedCellText(longName, 0).size(), 17);
    EXPECT_EQ(boundedCellText(QString(100000, QChar('x')), 1000000).size(), 4097);
}

TEST_F(PhonebookLogicFixture, SegmentSwitchEmptiesTheSearchAndShowsTheWholeList)
{
    PhonebookTab tab;
    tab.setSources(sources());
    QVCorvantaContacts *corvanta = tab.split().corvantaContacts();
    const int sections = corvanta->rowCount();
    ASSERT_EQ(sections, 3); // A, B, C

    tab.setSearchText("bo");
    EXPECT_TRUE(tab.split().isSearching());
    EXPECT_TRUE(corvanta->isSearching());
    EXPECT_EQ(corvanta->rowCount(), 1);

    tab.selectSegment(2); // the address book
    EXPECT_EQ(tab.searchText(), "");
    EXPECT_FALSE(tab.split().isSearching());
    EXPECT_EQ(tab.split().contactType(), Type::local);
    tab.selectSegment(0);
    EXPECT_FALSE(corvanta->isSearching());
    EXPECT_EQ(corvanta->rowCount(), sections);

    // The corporate hint until Return; typing there filters nothing.
    tab.selectSegment(1);
    const QString hint = tab.split().messageText();
    EXPECT_EQ(hint, "Use search bar to search contacts in corporate phone book");
    tab.setSearchText("ann");
    EXPECT_EQ(tab.split().messageText(), hint);
    tab.returnPressed();
    EXPECT_EQ(tab.split().messageText(), "");
    tab.selectSegment(0);
    tab.selectSegment(1);
    EXPECT_EQ(tab.split().messageText(), hint);
}

TEST_F(PhonebookLogicFixture, MainSearchHitsOpenTheirSegmentAndDetail)
{
    PhonebookTab tab;
    tab.setSources(sources());
    tab.selectSegment(2);
    tab.setSearchText("x");
    const QVXPhonebookRecordPtr bo = manager->recordWithId("2");
    tab.showPhonebookRecord(bo);
    EXPECT_EQ(tab.selectedSegment(), 0);
    EXPECT_EQ(tab.searchText(), "");
    EXPECT_EQ(tab.split().detail(), PhonebookSplit::Detail::record);
    EXPECT_EQ(tab.split().detailRecord(), bo);
    const QModelIndex row = tab.split().indexOfRecord(bo);
    ASSERT_TRUE(row.isValid());
    EXPECT_EQ(tab.split().corvantaContacts()->recordAt(row), bo);

    LocalContact card;
    card.identifier = "book:1";
    card.givenName = "Dora";
    card.familyName = "Lund";
    card.fullName = "Dora Lund";
    card.phoneNumbers = {{"_$!<Mobile>!$_", "+41 79 000"}};
    tab.split().localContacts()->reloadLocalContacts({card});
    tab.showLocalContact(card);
    EXPECT_EQ(tab.selectedSegment(), 2);
    EXPECT_EQ(tab.split().detail(), PhonebookSplit::Detail::localContact);
    EXPECT_TRUE(tab.split().indexOfLocalContact("book:1").isValid());

    // Clicks: a person opens its detail, a section title nothing.
    tab.selectSegment(0);
    const ContactOutlineModel *model = tab.split().currentModel();
    EXPECT_FALSE(tab.split().activate(model->index(0, 0)));
    EXPECT_EQ(tab.split().detail(), PhonebookSplit::Detail::none);
    EXPECT_TRUE(tab.split().activate(firstPerson(model)));
    EXPECT_EQ(tab.split().detailRecord()->recordId(), "1");
}

TEST_F(PhonebookLogicFixture, PickerPicksNumbersFromEachSource)
{
    ContactPicker picker;
    ContactPicker::Sources s;
    s.userProfile = profile;
    s.phonebookManager = manager.get();
    picker.setSources(s);
    ASSERT_EQ(picker.requiredContactTypes(), (QList<Type>{Type::corvanta, Type::corporate, Type::local}));
    EXPECT_TRUE(picker.showsSegments());
    ModelChecks checks(picker.corvantaContacts());
    std::vector<QString> picked;
    QObject::connect(&picker, &ContactPicker::numberPicked, [&](const QString &n) { picked.push_back(n); });

    // Server phonebook: Ann Berg's row, then her numbers.
    picker.setSearchText("ann");
    ContactOutlineModel *model = picker.currentModel();
    ASSERT_EQ(model->rowCount(), 1);
    const QModelIndex ann = model->index(0, 0);
    EXPECT_EQ(picker.pick(ann), std::nullopt) << "a name row picks nothing";
    ASSERT_EQ(model->rowCount(ann), 2);
    EXPECT_EQ(picker.pick(model->index(1, 0, ann)), std::optional<QString>("555 0101"));

    // Address book.
    LocalContact card;
    card.identifier = "book:1";
    card.givenName = "Dora";
    card.familyName = "Lund";
    card.fullName = "Dora Lund";
    card.phoneNumbers = {{"_$!<Mobile>!$_", "+41 79 000"}, {"work", "+41 44 111"}};
    picker.localContacts()->reloadLocalContacts({card});
    picker.selectSegment(2);
    EXPECT_EQ(picker.searchText(), "") << "switching empties the search";
    model = picker.currentModel();
    ASSERT_EQ(model->rowCount(), 1); // section "L"
    const QModelIndex dora = model->index(0, 0, model->index(0, 0));
    ASSERT_EQ(model->rowCount(dora), 2);
    EXPECT_EQ(model->index(0, 0, dora).data(ContactOutlineModel::NumberLabelRole).toString(), "Mobile");
    EXPECT_EQ(picker.pick(model->index(1, 0, dora)), std::optional<QString>("+41 44 111"));

    // Corporate: typing searches nothing (no token: nothing is sent either).
    picker.selectSegment(1);
    picker.setSearchText("ann");
    EXPECT_EQ(picker.currentModel()->rowCount(), 0);
    EXPECT_EQ(picked, (std::vector<QString>{"555 0101", "+41 44 111"}));
    EXPECT_EQ(checks.problems(), QStringList());

    // An account allowed only the address book: no segments.
    ContactPicker bookOnly;
    ContactPicker::Sources only;
    only.userProfile = phonebookProfile(
        {{"Phonebook", QVariantMap{{"view", "0"}}}, {"CorporatePhonebook", QVariantMap{{"view", "0"}}}});
    bookOnly.setSources(only);
    EXPECT_FALSE(bookOnly.showsSegments());
    EXPECT_EQ(bookOnly.contactType(), Type::local);
}

TEST_F(PhonebookLogicFixture, TheWholeTabByKeyboard)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));

    // The tab chain: segments, search field, add, refresh, the list.
    screen.segmentedControl()->setFocus(Qt::TabFocusReason);
    QWidget *chain[] = {screen.searchField(), screen.addContactButton(), screen.refreshButton(),
                        screen.contactTableViewController()->outlineView()};
    for (QWidget *next : chain) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
    }
    for (QWidget *w :
         std::initializer_list<QWidget *>{screen.segmentedControl(), screen.searchField(), screen.addContactButton(),
                                          screen.refreshButton(), screen.contactTableViewController()->outlineView()})
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();

    // Type, go down into the results and open one with Enter.
    screen.searchField()->setFocus();
    QTest::keyClicks(screen.searchField(), "bo");
    EXPECT_EQ(screen.tab().searchText(), "bo");
    QTest::keyClick(screen.searchField(), Qt::Key_Down);
    QTreeView *outline = screen.contactTableViewController()->outlineView();
    EXPECT_EQ(QApplication::focusWidget(), outline);
    outline->setCurrentIndex(outline->model()->index(0, 0));
    QTest::keyClick(outline, Qt::Key_Return);
    ASSERT_EQ(screen.split().detail(), PhonebookSplit::Detail::record);
    EXPECT_EQ(screen.split().detailRecord()->recordId(), "2");
    EXPECT_EQ(screen.detailPane()->currentWidget(), screen.recordDetail());
    EXPECT_TRUE(screen.detailPane()->isVisible());

    // In the detail: Enter on the number row calls it, named by the record.
    QListView *rows = screen.recordDetail()->tableView();
    rows->setFocus();
    rows->setCurrentIndex(rows->model()->index(0, 0));
    QTest::keyClick(rows, Qt::Key_Return);
    EXPECT_EQ(calls, (std::vector<PlacedCall>{{"2002", "Bo Dahl", false}}));

    // The segments by keyboard: the arrows move to the corporate directory.
    screen.segmentedControl()->setFocus();
    QTest::keyClick(screen.segmentedControl(), Qt::Key_Right);
    EXPECT_EQ(screen.tab().selectedSegment(), 1);
    EXPECT_EQ(screen.searchField()->text(), "");
    EXPECT_FALSE(screen.addContactButton()->isVisible());
    EXPECT_FALSE(screen.detailPane()->isVisible());
}

// The button inside each search field (Qt's clear button) is named for screen readers, and its action, as a
// reader invokes it, clears the field as a click does.
TEST_F(PhonebookLogicFixture, TheSearchFieldsClearButtonIsNamedAndClears)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    QVKSelectContactViewController picker;
    ContactPicker::Sources s;
    s.userProfile = profile;
    s.phonebookManager = manager.get();
    picker.setSources(s);
    for (QLineEdit *field : {screen.searchField(), picker.searchField()}) {
        QWidget *window = field->window();
        window->resize(900, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window, tarnel::test::kStateWaitMs));
        field->setFocus();
        QTest::keyClicks(field, "bo");
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(field);
        ASSERT_NE(iface, nullptr);
        QAccessibleInterface *button = nullptr;
        for (int i = 0; i < iface->childCount(); ++i)
            if (QAccessibleInterface *child = iface->child(i); child && child->role() == QAccessible::Button)
                button = child;
        ASSERT_NE(button, nullptr) << "the clear button is among the field's accessible children";
        EXPECT_EQ(button->text(QAccessible::Name), "Clear search");
        ASSERT_NE(button->actionInterface(), nullptr);
        button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_EVENTUALLY(field->text(), QString());
        window->hide();
    }
}

// Each row of the lists, read through the view as the accessibility bus reads it, says what it draws: a
// person's name and numbers in the tab; in the picker (numbers as rows of their own) the name, and each number
// row its number and label.
TEST_F(PhonebookLogicFixture, EveryRowSaysWhatItDrawsToAScreenReader)
{
    const auto rowsSaid = [](QTreeView *outline) {
        QStringList said;
        QAccessibleInterface *tree = QAccessible::queryAccessibleInterface(outline);
        for (int i = 0; tree && i < tree->childCount(); ++i)
            if (QAccessibleInterface *row = tree->child(i); row && row->role() != QAccessible::ColumnHeader)
                said << row->text(QAccessible::Name);
        return said;
    };
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(900, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    EXPECT_EQ(rowsSaid(screen.contactTableViewController()->outlineView()),
              (QStringList{"A", "Ann Berg, 2001 (Direct Number), 555 0101 (Mobile Number)", "B", "Bo Dahl, 2002 (Direct Number)", "C",
                           "Cy Ito, 2003 (Direct Number)"}));

    QVKSelectContactViewController picker;
    ContactPicker::Sources s;
    s.userProfile = profile;
    s.phonebookManager = manager.get();
    picker.setSources(s);
    picker.resize(600, 600);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker, tarnel::test::kStateWaitMs));
    EXPECT_EQ(rowsSaid(picker.contactTableViewController()->outlineView()),
              (QStringList{"A", "Ann Berg", "2001 (Direct Number)", "555 0101 (Mobile Number)", "B", "Bo Dahl", "2002 (Direct Number)",
                           "C", "Cy Ito", "2003 (Direct Number)"}));
}

// The lists show every level open: the tab's outline each section's people, the picker's also each person's
// number rows, in the order the model lists them.
TEST_F(PhonebookLogicFixture, OutlinesShowEveryLevelOpen)
{
    const auto shownRows = [](QTreeView *outline) {
        QStringList rows;
        for (QModelIndex i = outline->model()->index(0, 0); i.isValid(); i = outline->indexBelow(i))
            rows << i.data().toString();
        return rows;
    };

    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(900, 600);
    EXPECT_EQ(shownRows(screen.contactTableViewController()->outlineView()),
              (QStringList{"A", "Ann Berg", "B", "Bo Dahl", "C", "Cy Ito"}));

    QVKSelectContactViewController picker;
    ContactPicker::Sources s;
    s.userProfile = profile;
    s.phonebookManager = manager.get();
    picker.setSources(s);
    picker.resize(600, 600);
    EXPECT_EQ(shownRows(picker.contactTableViewController()->outlineView()),
              (QStringList{"A", "Ann Berg", "2001", "555 0101", "B", "Bo Dahl", "2002", "C", "Cy Ito", "2003"}));
}

TEST_F(PhonebookLogicFixture, TheUsersDividerPositionStaysThroughRelayouts)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1200, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    screen.showPhonebookRecord(manager->recordWithId(QStringLiteral("1")));
    ASSERT_TRUE(screen.detailPane()->isVisible());
    QSplitter *split = screen.splitter();
    const int panes = split->width() - split->handleWidth();
    // Until the user moves it, the divider halves the width.
    EXPECT_LE(std::abs(split->sizes().value(0) - split->sizes().value(1)), 2) << split->sizes().value(0);

    // The user drags the divider to 400 pixels (what a drag of its handle does: the sizes, then the signal).
    split->setSizes({400, panes - 400});
    emit split->splitterMoved(400, 1);
    const int dragged = split->sizes().value(0);
    ASSERT_LE(std::abs(dragged - 400), 3) << dragged;

    // Another record opened, the window resized and back: the user's split stays (as a share of the width).
    screen.showPhonebookRecord(manager->recordWithId(QStringLiteral("2")));
    QApplication::processEvents();
    EXPECT_LE(std::abs(split->sizes().value(0) - dragged), 1) << split->sizes().value(0);
    screen.resize(1500, 700);
    QApplication::processEvents();
    const int widerPanes = split->width() - split->handleWidth();
    EXPECT_LE(std::abs(split->sizes().value(0) - int(std::lround(double(dragged) * widerPanes / panes))), 2)
        << split->sizes().value(0) << " of " << widerPanes;
    screen.resize(1200, 700);
    QApplication::processEvents();
    EXPECT_LE(std::abs(split->sizes().value(0) - dragged), 1) << split->sizes().value(0);
}

// Favourites are phonebook data the server keeps for the account: without the phonebook's "view" right the
// detail offers no Favourite and nothing is marked or uploaded.
TEST_F(PhonebookLogicFixture, FavouriteNeedsThePhonebookRight)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    const QVXPhonebookRecordPtr bo = manager->recordWithId("2");
    screen.split().showRecordDetail(bo);
    ASSERT_TRUE(screen.recordDetail());
    EXPECT_TRUE(screen.recordDetail()->favoriteButton()->isVisibleTo(&screen));
    EXPECT_TRUE(screen.split().canFavorite(*bo));

    profile->setAclPermission({{"Phonebook", QVariantMap{{"view", "0"}}}});
    screen.split().showRecordDetail(bo);
    EXPECT_FALSE(screen.recordDetail()->favoriteButton()->isVisibleTo(&screen));
    EXPECT_FALSE(screen.split().canFavorite(*bo));
    screen.split().setFavorite(*bo, true);
    EXPECT_TRUE(manager->localFavContactIds().isEmpty());
    // Asked directly, the manager sends nothing either: the completion hears of the refusal.
    std::optional<bool> uploaded;
    manager->uploadFavContactIdsWithCompletion([&](bool ok) { uploaded = ok; });
    ASSERT_EVENTUALLY(uploaded.has_value(), true);
    EXPECT_FALSE(*uploaded);
}

// In a minimum-size window (1024 × 700: the phonebook gets about 800 × 640 beside the side menu) the detail's
// buttons show their whole texts, and the list's number column its whole numbers.
TEST_F(PhonebookLogicFixture, TheDetailAndTheListFitAMinimumSizeWindow)
{
    auto longest = phonebookPerson("7", "Ann", "Berg", "+41 44 123 45 67", "+41 79 987 65 43");
    longest->setOtherNumber("+41 44 765 43 21");
    manager->addRecord(longest, false);
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(800, 640);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    screen.split().showRecordDetail(longest);
    drainEvents();
    QVKContactDetailViewController *detail = screen.recordDetail();
    ASSERT_TRUE(detail && detail->isVisible());
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{
             detail->audioCallButton(), detail->videoCallButton(), detail->favoriteButton(), detail->editButton(),
             detail->deleteButton(), detail->closeButton()}) {
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_TRUE(b->isVisible());
        EXPECT_GE(b->width(), b->sizeHint().width()) << "squeezed";
        EXPECT_TRUE(detail->rect().contains(b->geometry())) << "outside the pane";
    }
    // The list: each number of the row fits its slot.
    const QModelIndex row = screen.split().indexOfRecord(longest);
    ASSERT_TRUE(row.isValid());
    QTreeView *outline = screen.contactTableViewController()->outlineView();
    outline->scrollTo(row);
    const QRect rect = outline->visualRect(row);
    const PhonebookRowGeometry g =
        phonebookRowGeometry(rect, screen.contactTableViewController()->rowDelegate()->columnLayout(), longest.get(),
                             QFontMetrics(outline->font()).height() + 2);
    ASSERT_EQ(g.numbers.size(), 3);
    const QFontMetrics metrics(outline->font());
    for (const PhonebookRowGeometry::NumberSlot &slot : g.numbers)
        EXPECT_GE(slot.text.width(), metrics.horizontalAdvance(slot.number)) << slot.number.toStdString();
}

// The picker as the meet-me form opens it (340 points wide) shows each of its three sources whole.
TEST_F(PhonebookLogicFixture, ThePickersSourcesFitItsNarrowPopup)
{
    profile->setNetworkToken("tok");
    QVKSelectContactViewController picker;
    ContactPicker::Sources s;
    s.userProfile = profile;
    s.phonebookManager = manager.get();
    picker.setSources(s);
    picker.resize(340, 420);
    picker.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&picker, tarnel::test::kStateWaitMs));
    QTabBar *tabs = picker.segmentedControl();
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_GE(tabs->width(), tabs->sizeHint().width());
    for (int i = 0; i < tabs->count(); ++i) {
        SCOPED_TRACE(tabs->tabText(i).toStdString());
        EXPECT_LE(tabs->tabRect(i).right(), tabs->width() - 1);
        EXPECT_GE(tabs->tabRect(i).width(), tabs->fontMetrics().horizontalAdvance(tabs->tabText(i).remove(u'&')));
    }
}

// The add and edit forms open with the keyboard in their first field: a space typed at once goes into the
// name, it does not press Save.
TEST_F(PhonebookLogicFixture, TheEditFormOpensWithTheKeyboardInItsFirstField)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    const struct {
        const char *name;
        bool edit;
        const char *typed; // the first field after a space: an edited name is selected on opening, as a
                           // field reached by Tab is, so the key replaces it
    } cases[] = {{"Add Contact", false, " "}, {"Edit on Ann", true, " "}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.edit) {
            screen.showPhonebookRecord(manager->recordWithId("1"));
            ASSERT_TRUE(screen.recordDetail()->editButton()->isVisible());
            screen.recordDetail()->editButton()->click();
        } else {
            ASSERT_TRUE(screen.addContactButton()->isVisible());
            screen.addContactButton()->click();
        }
        QPointer<QVKEditContactViewController> form = screen.editForm();
        ASSERT_TRUE(form);
        int saves = 0;
        QObject::connect(form, &QVKEditContactViewController::saved, [&] { ++saves; });
        QLineEdit *first = form->field(QVContactInputField::firstName);
        EXPECT_EQ(form->focusWidget(), first);
        ASSERT_EVENTUALLY(QApplication::focusWidget() == first, true);
        QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Space);
        EXPECT_EQ(first->text(), c.typed);
        EXPECT_EQ(saves, 0);
        EXPECT_TRUE(form->isVisible());
        form->reject();
        ASSERT_EVENTUALLY(form.isNull(), true);
    }
}

// The edit form blocks no window, so the user can ask for another form while one is open: a form with text the
// user typed and did not save comes forward with that text, whatever was asked for (Add Contact, another
// entry's Edit…, the same Edit… again); an untouched form of another entry gives way to the one asked for.
TEST_F(PhonebookLogicFixture, AnEditFormWithUnsavedTextComesForwardInsteadOfGivingWay)
{
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    const auto editOn = [&](const char *id) {
        screen.showPhonebookRecord(manager->recordWithId(id));
        ASSERT_TRUE(screen.recordDetail()->editButton()->isVisible());
        screen.recordDetail()->editButton()->click();
    };
    const auto addContact = [&] { screen.addContactButton()->click(); };
    const struct {
        const char *name;
        std::function<void()> first;
        const char *typed; // into the first form's last name; null: left untouched
        std::function<void()> then;
        bool sameForm;
        const char *lastName; // the form's last name then
    } cases[] = {
        {"typed into Ann's Edit, then Add Contact", [&] { editOn("1"); }, "Bergstrand", addContact, true, "Bergstrand"},
        {"typed into Ann's Edit, then Bo's Edit", [&] { editOn("1"); }, "Bergstrand", [&] { editOn("2"); }, true,
         "Bergstrand"},
        {"typed into Add Contact, then Ann's Edit", addContact, "Walker", [&] { editOn("1"); }, true, "Walker"},
        {"Ann's Edit untouched, then Ann's Edit", [&] { editOn("1"); }, nullptr, [&] { editOn("1"); }, true, "Berg"},
        {"Ann's Edit untouched, then Bo's Edit", [&] { editOn("1"); }, nullptr, [&] { editOn("2"); }, false, "Dahl"},
        {"Ann's Edit untouched, then Add Contact", [&] { editOn("1"); }, nullptr, addContact, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.first();
        QPointer<QVKEditContactViewController> first = screen.editForm();
        ASSERT_TRUE(first);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(first, tarnel::test::kStateWaitMs));
        if (c.typed) {
            QLineEdit *last = first->field(QVContactInputField::lastName);
            last->selectAll();
            QTest::keyClicks(last, QString::fromUtf8(c.typed));
        }
        // The user goes back to the main window and asks for a form there.
        screen.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&screen, tarnel::test::kStateWaitMs));
        c.then();
        drainEvents();
        QPointer<QVKEditContactViewController> shown = screen.editForm();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown == first, c.sameForm);
        EXPECT_TRUE(shown->isVisible());
        EXPECT_EQ(shown->field(QVContactInputField::lastName)->text(), QString::fromUtf8(c.lastName));
        EXPECT_EVENTUALLY(QApplication::activeWindow() == shown.data(), true) << "the form did not come forward";
        shown->reject();
        ASSERT_EVENTUALLY(shown.isNull() && first.isNull(), true);
    }
}

// A long name in the detail's header is cut at its end with an ellipsis, never mid-word at the pane's edge;
// the whole name is its tooltip (as plain text) and its accessible name. A name that fits shows whole.
TEST_F(PhonebookLogicFixture, ALongNameInTheDetailHeaderIsElidedAndWholeInItsTooltip)
{
    const QString longName = "Maximiliane-Alexandrina <b>Wolkenstein</b> Rodenegg von Trostburg-Hohenems zu Vaduz";
    auto longest = phonebookPerson("8", "Maximiliane-Alexandrina <b>Wolkenstein</b>",
                                   "Rodenegg von Trostburg-Hohenems zu Vaduz", "2008");
    manager->addRecord(longest, false);
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(800, 640);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    const struct {
        QVXPhonebookRecordPtr record;
        QString name;
        bool elided;
    } cases[] = {{longest, longName, true}, {manager->recordWithId("2"), "Bo Dahl", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        screen.split().showRecordDetail(c.record);
        drainEvents();
        QVKContactDetailViewController *detail = screen.recordDetail();
        auto *name = qobject_cast<ElidingLabel *>(detail->displayNameLabel());
        ASSERT_TRUE(name);
        EXPECT_TRUE(detail->rect().contains(name->geometry())) << "the name holds the pane no wider";
        EXPECT_EQ(name->text(), c.name);
        EXPECT_EQ(name->accessibleName(), c.name);
        EXPECT_EQ(name->toolTip(), PlainText::toolTip(c.name));
        if (c.elided) {
            EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026))) << name->shownText().toStdString();
            EXPECT_LT(name->shownText().size(), c.name.size());
            EXPECT_LE(name->fontMetrics().horizontalAdvance(name->shownText()), name->contentsRect().width());
        } else {
            EXPECT_EQ(name->shownText(), c.name);
        }
    }
}

// A right-to-left override typed into a first name reorders only that name: the list's row and the detail's
// header show each name as a whole of its own, the family name in its own order.
TEST_F(PhonebookLogicFixture, ARightToLeftOverrideInOneNameLeavesTheOtherInItsOrder)
{
    const QString rlo = QStringLiteral("\u202E");
    const QString fsi = QStringLiteral("\u2068");
    const QString pdi = QStringLiteral("\u2069");
    auto overridden = phonebookPerson("9", rlo + "Dee", "Lindqvist", "2009");
    manager->addRecord(overridden, false);
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(900, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen, tarnel::test::kStateWaitMs));
    QStringList rows;
    QTreeView *outline = screen.contactTableViewController()->outlineView();
    for (QModelIndex i = outline->model()->index(0, 0); i.isValid(); i = outline->indexBelow(i))
        rows << i.data().toString();
    EXPECT_TRUE(rows.contains(fsi + rlo + "Dee" + pdi + " Lindqvist")) << rows.join(u'|').toStdString();
    EXPECT_TRUE(rows.contains("Bo Dahl")) << "a name that reads left to right shows as typed";

    screen.split().showRecordDetail(overridden);
    drainEvents();
    auto *name = qobject_cast<ElidingLabel *>(screen.recordDetail()->displayNameLabel());
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), fsi + rlo + "Dee" + pdi + " Lindqvist");
}

// With a contact's details open, every button's Alt letter is its own and none takes a letter of the main
// window's menus: Delete and Close both on Alt+L pressed neither.
TEST_F(PhonebookLogicFixture, EveryMnemonicOfTheTabWithADetailIsItsOwn)
{
    auto ann = phonebookPerson("9", "Ann", "Berg", "2001");
    manager->addRecord(ann, false);
    QVKPhonebookViewController screen;
    screen.setSources(sources());
    screen.resize(1100, 700);
    screen.show();
    screen.split().showRecordDetail(ann);
    QVKContactDetailViewController *detail = screen.recordDetail();
    ASSERT_TRUE(detail);
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{detail->editButton(), detail->deleteButton(),
                                                                       detail->closeButton(), detail->favoriteButton()})
        ASSERT_TRUE(b->isVisibleTo(&screen)) << b->text().toStdString();
    QMap<QString, QStringList> owners; // letter → captions
    for (const char *menu : {"com.corvanta.tarnel.menu.file", "com.corvanta.tarnel.menu.options",
                             "com.corvanta.tarnel.menu.help"}) {
        const QString caption = localizedString(QString::fromLatin1(menu));
        owners[QKeySequence::mnemonic(caption).toString()] << caption;
    }
    for (QAbstractButton *button : screen.findChildren<QAbstractButton *>())
        if (button->isVisibleTo(&screen) && !QKeySequence::mnemonic(button->text()).isEmpty())
            owners[QKeySequence::mnemonic(button->text()).toString()] << button->text();
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        EXPECT_EQ(it.value().size(), 1) << it.key().toStdString() << ": " << it.value().join(u',').toStdString();
}
