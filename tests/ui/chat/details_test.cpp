// Group creation's rules (validation order, the picture's encoding), what the group details let each user
// do (the permission table and the member menus), the notification switch and its SecureSuite key, and the
// one-to-one details, over a real store.
#include "account/QVXUserProfile.h"
#include "chatstore/EntityEnvironment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVXPersistenceController.h"
#include "directory/AvatarCache.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"
#include "ui/chat/common/ChatSheets.h"
#include "ui/chat/details/ChatDetailsWidgets.h"
#include "ui/chat/details/RoomSheets.h"
#include "ui/chat/pickers/ChatPickerWidgets.h"
#include "ui/common/Theme.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QAccessible>
#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// A signed-in profile: the conversations' notification keys are formed from it.
class DetailsSignedIn : public EntityEnvironment
{
public:
    explicit DetailsSignedIn(std::shared_ptr<const QVXUserProfile> profile) : m_profile(std::move(profile)) {}
    std::shared_ptr<const QVXUserProfile> userProfile() const override { return m_profile; }

private:
    std::shared_ptr<const QVXUserProfile> m_profile;
};

QVXPhonebookRecordPtr detailsRecord(const QString &id, const QString &first)
{
    auto r = QVXPhonebookRecord::create();
    r->setRecordId(id);
    r->setFirstName(first);
    r->setImUser(id);
    return r;
}

} // namespace

TEST(GroupCreationForm, TheNameIsCheckedFirstThenTheMembers)
{
    const QList<QVXPhonebookRecordPtr> people = {detailsRecord("2001", "Ann"), detailsRecord("2002", "Bob"),
                                                 detailsRecord("2003", "Cy")};
    struct Case {
        QString name;
        int members;
        QString warning; // empty: created
    };
    const Case cases[] = {
        {QString(), 0, QStringLiteral("Please enter group name")},
        {QString(), 3, QStringLiteral("Please enter group name")},
        {QStringLiteral("Crew"), 1, QStringLiteral("Please select at least 2 members")},
        {QStringLiteral(" "), 0, QStringLiteral("Please select at least 2 members")}, // a blank is a name
        {QStringLiteral("Crew"), 2, QString()},
        {QStringLiteral(" Crew "), 3, QString()},
    };
    for (const Case &c : cases) {
        GroupCreationForm form;
        form.configure(people, nullptr);
        form.setGroupName(c.name);
        for (int i = 0; i < c.members; ++i)
            form.picker()->clickRow(i);
        QSignalSpy created(&form, &GroupCreationForm::groupCreated);
        QSignalSpy closed(&form, &GroupCreationForm::dismissRequested);
        form.done();
        EXPECT_EQ(form.warning(), c.warning) << c.name.toStdString() << " " << c.members;
        EXPECT_EQ(form.showsWarning(), !c.warning.isEmpty());
        EXPECT_EQ(created.size(), c.warning.isEmpty() ? 1 : 0);
        EXPECT_EQ(closed.size(), c.warning.isEmpty() ? 1 : 0);
        if (!created.isEmpty()) {
            // The name as typed; no picture chosen: none handed over; the members in the order chosen.
            EXPECT_EQ(created[0][0].toString(), c.name);
            EXPECT_TRUE(created[0][1].toByteArray().isNull());
            EXPECT_EQ(created[0][2].value<QList<QVXPhonebookRecordPtr>>(), people.mid(0, c.members));
        }
    }
}

TEST(GroupCreationForm, TheSheetShowsTheWarningAndItsDismissalRunsTheCompletion)
{
    QVKGroupCreationViewController sheet;
    sheet.picker()->configure({detailsRecord("2001", "Ann"), detailsRecord("2002", "Bob")}, {}, nullptr);
    EXPECT_TRUE(sheet.warningLabel()->isHidden());
    sheet.doneButton()->click();
    EXPECT_FALSE(sheet.warningLabel()->isHidden());
    EXPECT_EQ(sheet.warningLabel()->text(), "Please enter group name");
    int completions = 0;
    sheet.dismissCompletion = [&] { ++completions; };
    QSignalSpy closed(&sheet, &QVKGroupCreationViewController::closeRequested);
    sheet.form().dismiss();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(closed.size(), 1);
}

TEST(GroupCreationForm, TheWarningReadsInTheDesktopsErrorColourAndIsAnnounced)
{
    // A light and a dark scheme: the text stays red and readable on the sheet's background in both (white on
    // light grey was the fault).
    struct Case {
        const char *scheme;
        QColor window;
        QColor text;
    };
    const Case cases[] = {{"light", QColor(0xef, 0xef, 0xef), QColor(0x20, 0x20, 0x20)},
                          {"dark", QColor(0x2a, 0x2a, 0x2a), QColor(0xee, 0xee, 0xee)}};
    for (const Case &c : cases) {
        QVKGroupCreationViewController sheet;
        QPalette palette = sheet.palette();
        palette.setColor(QPalette::Window, c.window);
        palette.setColor(QPalette::WindowText, c.text);
        palette.setColor(QPalette::BrightText, Qt::white);
        sheet.setPalette(palette);
        sheet.doneButton()->click();
        QLabel *warning = sheet.warningLabel();
        ASSERT_FALSE(warning->isHidden()) << c.scheme;
        const QColor shown = warning->palette().color(warning->foregroundRole());
        EXPECT_GE(Theme::contrastRatio(shown, c.window), 4.5) << c.scheme << " " << shown.name().toStdString();
        EXPECT_GT(shown.red(), shown.green() + 60) << c.scheme << " " << shown.name().toStdString();
        EXPECT_GT(shown.red(), shown.blue() + 60) << c.scheme << " " << shown.name().toStdString();
        // Screen readers meet it as an alert with its text; the name field carries it too.
        QAccessibleInterface *said = QAccessible::queryAccessibleInterface(warning);
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->role(), QAccessible::AlertMessage) << c.scheme;
        EXPECT_EQ(said->text(QAccessible::Name), "Please enter group name");
        EXPECT_EQ(sheet.groupNameTextField()->accessibleDescription(), "Please enter group name");
        // The second fault replaces it.
        sheet.groupNameTextField()->setText(QStringLiteral("Crew"));
        sheet.doneButton()->click();
        EXPECT_EQ(warning->text(), "Please select at least 2 members");
        EXPECT_EQ(said->text(QAccessible::Name), "Please select at least 2 members");
        EXPECT_EQ(sheet.groupNameTextField()->accessibleDescription(), "Please select at least 2 members");
    }
    // The reference values themselves: white on the light grey reads at well under 4.5:1.
    EXPECT_LT(Theme::contrastRatio(Qt::white, QColor(0xef, 0xef, 0xef)), 1.2);
}

TEST(GroupCreationForm, APictureKeepsItsFormatAndAnyOtherNameIsSentAsPng)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    struct Case {
        QString fileName;
        const char *writtenAs;
        QByteArray signature; // empty: not a picture
    };
    const QByteArray png("\x89PNG", 4);
    const QByteArray jpeg("\xFF\xD8\xFF", 3);
    const Case cases[] = {
        {QStringLiteral("a.png"), "PNG", png},   {QStringLiteral("b.jpg"), "JPG", jpeg},
        {QStringLiteral("c.jpeg"), "JPG", jpeg}, {QStringLiteral("d.JPG"), "JPG", png}, // the name is exact
        {QStringLiteral("e.bmp"), "BMP", png},   {QStringLiteral("f.png"), nullptr, QByteArray()},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(c.fileName);
        if (c.writtenAs)
            ASSERT_TRUE(image.save(path, c.writtenAs));
        else {
            QFile text(path);
            ASSERT_TRUE(text.open(QIODevice::WriteOnly));
            text.write("not a picture");
        }
        const auto encoded = encodeGroupPicture(path);
        if (c.signature.isEmpty()) {
            EXPECT_FALSE(encoded) << c.fileName.toStdString();
            continue;
        }
        ASSERT_TRUE(encoded) << c.fileName.toStdString();
        EXPECT_TRUE(encoded->data.startsWith(c.signature)) << c.fileName.toStdString();
        EXPECT_EQ(encoded->image.size(), QSize(8, 6));
    }

    // The sheet loads it off the main thread and keeps the bytes for the hand-over.
    QVKGroupCreationViewController sheet;
    sheet.choosePictureFile(dir.filePath("b.jpg"));
    ASSERT_EVENTUALLY(sheet.form().avatarData().isEmpty(), false);
    EXPECT_TRUE(sheet.form().avatarData().startsWith(jpeg));
}

namespace {

class ChatDetailsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("details.example.com"), QStringLiteral("1001"));
        ASSERT_TRUE(database->localContact());
        main = database->persistenceController()->mainContext();
        me = database->localContact();
        bea = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), main, true);
        bea->setNickname(QStringLiteral("Bea"));
        cai = QVContact::contactWithUserId(QStringLiteral("2003"), QString(), main, true);
        cai->setNickname(QStringLiteral("Cai"));
        // A member from a linked site.
        dan = QVContact::contactWithUserId(QStringLiteral("2004"), QStringLiteral("site-b"), main, true);
        dan->setNickname(QStringLiteral("Dan"));
    }
    void TearDown() override
    {
        database.reset();
        drainEvents();
    }
    QVGroupConversationPtr group(const QString &id, int type, const std::vector<QVContactPtr> &members,
                                 const std::vector<QVContactPtr> &admins)
    {
        auto g = QVGroupConversation::groupConversationWithGroupId(id, QString(), me.get(), main, true);
        g->setGroupType(type);
        g->setRoomName(QStringLiteral("Room ") + id);
        g->setParticipants(members);
        g->setAdmins(admins);
        database->persistenceController()->save();
        return g;
    }
    ChatDetails::Sources sources() const
    {
        ChatDetails::Sources s;
        s.databaseManager = database;
        return s;
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    Context *main = nullptr;
    QVContactPtr me, bea, cai, dan;
};

} // namespace

TEST_F(ChatDetailsTest, WhatTheUserMayDoFollowsTheGroupKindMembershipAndAdminRole)
{
    struct Case {
        const char *what;
        int type;
        bool member;
        bool admin;
        bool inBroadcastList;
        bool leave, modify, invite, kick;
    };
    const Case cases[] = {
        {"IM, admin member", GroupType::IM, true, true, false, true, true, true, true},
        {"IM, member", GroupType::IM, true, false, false, true, true, false, false},
        {"IM, left", GroupType::IM, false, false, false, false, false, false, false},
        {"private, admin member", GroupType::Private, true, true, false, false, true, true, false},
        {"private, member", GroupType::Private, true, false, false, false, false, false, false},
        {"public, admin member", GroupType::Public, true, true, false, false, false, false, false},
        {"public, broadcast list", GroupType::Public, true, false, true, false, true, false, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::vector<QVContactPtr> members = {bea};
        if (c.member)
            members.push_back(me);
        const auto g = group(QStringLiteral("g%1").arg(++n), c.type, members,
                             c.admin ? std::vector<QVContactPtr>{me} : std::vector<QVContactPtr>{bea});
        g->setInBroadcastList(c.inBroadcastList ? me.get() : nullptr);
        database->persistenceController()->save();
        QVKChatDetailsViewController sheet;
        sheet.details().setSources(sources());
        sheet.setConversation(g);
        const ChatDetails &d = sheet.details();
        EXPECT_EQ(d.allowLeave(), c.leave) << c.what;
        EXPECT_EQ(d.allowModifyGroupInfo(), c.modify) << c.what;
        EXPECT_EQ(d.allowInvite(), c.invite) << c.what;
        EXPECT_EQ(d.allowKick(), c.kick) << c.what;
        // The controls follow: leave, rename and picture, and adding a member.
        EXPECT_EQ(!sheet.exitGroupButton()->isHidden(), c.leave) << c.what;
        EXPECT_EQ(!sheet.editGroupNameButton()->isHidden(), c.modify) << c.what;
        EXPECT_EQ(!sheet.editButton()->isHidden(), c.modify) << c.what;
        EXPECT_EQ(!sheet.addParticipantButton()->isHidden(), c.invite) << c.what;
        EXPECT_FALSE(sheet.clearConversationButton()->isHidden()) << c.what;
    }
}

TEST_F(ChatDetailsTest, OnlyAdminsGetMemberMenusAndMakeAdminOnlyForOtherNonAdminsOfTheGroupsServer)
{
    // A member who is not an admin: no menu on any row.
    const auto plain = group(QStringLiteral("g-plain"), GroupType::IM, {me, bea, cai}, {bea});
    ChatDetails details;
    details.setSources(sources());
    details.setConversation(plain);
    ASSERT_EVENTUALLY(details.participants().size(), size_t(3));
    for (const auto &member : details.participants())
        EXPECT_FALSE(details.menuFor(member).shown()) << member.userId.toStdString();
    QVKChatDetailsViewController sheet;
    sheet.details().setSources(sources());
    sheet.setConversation(plain);
    ASSERT_EVENTUALLY(sheet.details().membersLoading(), false);
    EXPECT_TRUE(sheet.memberMenuButton()->isHidden());
    EXPECT_TRUE(sheet.memberActions(0).isEmpty());

    // An admin of an IM group.
    const auto managed = group(QStringLiteral("g-admin"), GroupType::IM, {me, bea, cai, dan}, {me, bea});
    details.setConversation(managed);
    ASSERT_EVENTUALLY(details.participants().size(), size_t(4));
    struct Row {
        QString name; // in display order, admins marked
        bool makeAdmin;
        bool remove;
    };
    // Sorted by display name: "1001" (the user's own, no nickname) first.
    const Row rows[] = {
        {QStringLiteral("1001 (Admin)"), false, true}, // the own row: removing is leaving
        {QStringLiteral("Bea (Admin)"), false, true},
        {QStringLiteral("Cai"), true, true},
        {QStringLiteral("Dan"), false, true}, // a linked site's member is not made admin here
    };
    for (size_t i = 0; i < 4; ++i) {
        const ChatDetails::Member &member = details.participants()[i];
        EXPECT_EQ(details.memberName(member), rows[i].name);
        const ChatDetails::MemberMenu menu = details.menuFor(member);
        EXPECT_EQ(menu.makeAdmin, rows[i].makeAdmin) << rows[i].name.toStdString();
        EXPECT_EQ(menu.remove, rows[i].remove) << rows[i].name.toStdString();
    }
    sheet.setConversation(managed);
    ASSERT_EVENTUALLY(sheet.memberMenuButton()->isHidden(), false);
    EXPECT_EQ(sheet.memberActions(2).size(), 3);

    // An admin of a private group may make admins but not kick (kicking needs an IM group).
    const auto privateGroup = group(QStringLiteral("g-private"), GroupType::Private, {me, cai}, {me});
    details.setConversation(privateGroup);
    ASSERT_EVENTUALLY(details.participants().size(), size_t(2));
    const ChatDetails::Member &caiRow = details.participants()[1];
    EXPECT_TRUE(details.menuFor(caiRow).makeAdmin);
    EXPECT_FALSE(details.menuFor(caiRow).remove);
}

TEST_F(ChatDetailsTest, ShowContactOpensThePhonebooksCardOfTheMemberAsAModalWindow)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("details.example.com");
    profile->setExtension("1001");
    QVXPhonebookManager phonebook(profile);
    auto beatrice = detailsRecord("2002", "Beatrice");
    beatrice->setLastName(QStringLiteral("Ames"));
    beatrice->setEmail(QStringLiteral("bea@example.com"));
    beatrice->setPhoneNum(QStringLiteral("2002"));
    phonebook.addRecord(beatrice, false);
    // The linked site's 2004 is another person than this site's 2004.
    phonebook.addRecord(detailsRecord("2004", "Local Dora"), false);
    SessionServices services;
    services.databaseManager = database;
    services.phonebookManager = &phonebook;

    const auto g = group(QStringLiteral("g-show"), GroupType::IM, {me, bea, cai, dan}, {me});
    QVKChatDetailsViewController sheet;
    sheet.receiveServices(services);
    sheet.setConversation(g);
    ASSERT_EVENTUALLY(sheet.details().participants().size(), size_t(4)); // 1001, Bea, Cai, Dan
    struct Row {
        int row;
        QStringList menu;
        QString title;     // the window's
        QString shownName; // the card's, blanks aside
        QStringList details;
    };
    const Row rows[] = {
        {1,
         {"Make Admin", "Remove from Group", "Show Contact"},
         "Beatrice Ames",
         "Beatrice Ames",
         {"2002", "bea@example.com"}},
        // No record: the card is still shown, empty, under the member's name.
        {2, {"Make Admin", "Remove from Group", "Show Contact"}, "Cai", "", {}},
        {3, {"Remove from Group", "Show Contact"}, "Dan", "", {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        QStringList titles;
        QAction *show = nullptr;
        const QList<QAction *> actions = sheet.memberActions(r.row);
        for (QAction *a : actions) {
            titles << a->text();
            if (a->text() == QLatin1String("Show Contact"))
                show = a;
        }
        EXPECT_EQ(titles, r.menu);
        ASSERT_TRUE(show);
        show->trigger();
        qDeleteAll(actions);
        QVKContactDetailViewController *card = sheet.contactWindow();
        ASSERT_TRUE(card);
        EXPECT_TRUE(card->isWindow());
        EXPECT_TRUE(card->isVisible());
        // A window of its own beside the others: a call's window stays answerable while it shows.
        EXPECT_EQ(card->windowModality(), Qt::NonModal);
        EXPECT_EQ(card->windowTitle(), r.title);
        EXPECT_EQ(card->displayNameLabel()->text().trimmed(), r.shownName);
        QStringList details;
        for (const ContactDetailRow &row : card->detail()->rows())
            details << row.value;
        EXPECT_EQ(details, r.details);
        // Only the phonebook's own screen edits, deletes or closes its pane.
        EXPECT_TRUE(card->editButton()->isHidden());
        EXPECT_TRUE(card->deleteButton()->isHidden());
        EXPECT_TRUE(card->closeButton()->isHidden());
    }
    // One card at a time; Escape closes it.
    QPointer<QVKContactDetailViewController> last = sheet.contactWindow();
    QTest::keyClick(last, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(last.isNull());
    EXPECT_FALSE(sheet.contactWindow());
}

TEST_F(ChatDetailsTest, TheNotificationSwitchIsTheConversationsSecureSuiteKey)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer(QStringLiteral("details.example.com"));
    profile->setExtension(QStringLiteral("1001"));
    profile->setXmppUsername(QStringLiteral("u1001"));
    EntityEnvironment::install(std::make_shared<DetailsSignedIn>(profile));
    const auto signOut = qScopeGuard([] { EntityEnvironment::install(nullptr); });
    const auto g = group(QStringLiteral("g-notify"), GroupType::IM, {me, bea}, {});
    const QString key = g->notificationOffKey();
    ASSERT_FALSE(key.isEmpty());
    SecureSuite().remove(key);
    QVKChatDetailsViewController sheet;
    sheet.details().setSources(sources());
    sheet.setConversation(g);
    EXPECT_TRUE(sheet.notificationButton()->isChecked());
    sheet.notificationButton()->click(); // off
    EXPECT_TRUE(SecureSuite().has(key));
    EXPECT_TRUE(SecureSuite().boolValue(key));
    // A new sheet shows it off.
    QVKChatDetailsViewController again;
    again.details().setSources(sources());
    again.setConversation(g);
    EXPECT_FALSE(again.notificationButton()->isChecked());
    again.notificationButton()->click(); // on: the key goes
    EXPECT_FALSE(SecureSuite().has(key));

    // The one-to-one sheet uses the same rule.
    auto conversation = QVConversation::conversationWith(me.get(), bea.get(), main, true);
    const QString personKey = conversation->notificationOffKey();
    ASSERT_FALSE(personKey.isEmpty());
    SecureSuite().remove(personKey);
    QVKOneToOneChatDetailsViewController person;
    person.setConversation(conversation);
    EXPECT_TRUE(person.notificationCheckButton()->isChecked());
    person.notificationCheckButton()->click();
    EXPECT_TRUE(SecureSuite().boolValue(personKey));
    QVKOneToOneChatDetailsViewController reopened;
    reopened.setConversation(conversation);
    EXPECT_FALSE(reopened.notificationCheckButton()->isChecked());
    SecureSuite().remove(personKey);
}

TEST_F(ChatDetailsTest, OneToOneDetailsShowWhatThereIsAndHideTheRest)
{
    auto profile = std::make_shared<QVXUserProfile>();
    profile->setServer("details.example.com");
    profile->setExtension("1001");
    QVXPhonebookManager phonebook(profile);
    auto withMail = detailsRecord("2002", "Beatrice");
    withMail->setEmail(QStringLiteral("bea@example.com"));
    auto noMail = detailsRecord("2003", "Caius");
    phonebook.addRecord(withMail, false);
    phonebook.addRecord(noMail, false);
    auto stranger = QVContact::contactWithUserId(QStringLiteral("2009"), QString(), main, true);
    SessionServices services;
    services.phonebookManager = &phonebook;

    struct Case {
        QVContactPtr contact;
        QString name, userId, email;
    };
    const Case cases[] = {
        // The name is the contact's display name (its nickname here); the e-mail comes from the phonebook.
        {bea, QStringLiteral("Bea"), QStringLiteral("2002"), QStringLiteral("bea@example.com")},
        {cai, QStringLiteral("Cai"), QStringLiteral("2003"), QString()},       // an empty e-mail
        {stranger, QStringLiteral("2009"), QStringLiteral("2009"), QString()}, // no record
    };
    for (const Case &c : cases) {
        auto conversation = QVConversation::conversationWith(me.get(), c.contact.get(), main, true);
        QVKOneToOneChatDetailsViewController sheet;
        sheet.receiveServices(services);
        sheet.setConversation(conversation);
        EXPECT_EQ(sheet.usernameLabel()->text(), c.name);
        EXPECT_EQ(sheet.extensionLabel()->text(), c.userId);
        EXPECT_EQ(sheet.emailLabel()->text(), c.email);
        EXPECT_EQ(sheet.emailLabel()->isHidden(), c.email.isEmpty()) << c.userId.toStdString();
    }
}

namespace {

QRgb detailsAvatarPixel(QLabel *label, double x, double y)
{
    const QImage shown = label->pixmap().toImage();
    return shown.pixel(int(shown.width() * x), int(shown.height() * y));
}

} // namespace

TEST_F(ChatDetailsTest, TheGroupPictureComesFromTheAvatarCacheAndTheDefaultIsNeverBlank)
{
    QTemporaryDir cacheFolder;
    ASSERT_TRUE(cacheFolder.isValid());
    QVKAvatarManager::setScreenScaleForTesting(1);
    QVKAvatarManager avatars(nullptr, QUrl("https://pbx.example.com/api/"),
                             std::make_shared<AvatarCache>(cacheFolder.path()));
    QImage picture(24, 24, QImage::Format_RGB32);
    picture.fill(qRgb(200, 40, 40));
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "PNG"));
    ASSERT_TRUE(avatars.cache().store(QVKAvatarManager::cacheKey(avatars.avatarURL("g-red", true, false)), png));
    SessionServices services;
    services.databaseManager = database;
    services.avatarManager = &avatars;

    QVKChatDetailsViewController sheet;
    sheet.receiveServices(services);
    sheet.setConversation(group(QStringLiteral("g-red"), 0, {me, bea}, {}));
    sheet.show();
    // Read off the main thread, then shown, cut to a disc.
    EXPECT_EVENTUALLY(QColor(detailsAvatarPixel(sheet.avatarView(), 0.5, 0.5)).red(), 200);
    EXPECT_EQ(QColor(detailsAvatarPixel(sheet.avatarView(), 0.5, 0.5)).green(), 40);
    EXPECT_EQ(qAlpha(detailsAvatarPixel(sheet.avatarView(), 0.02, 0.02)), 0); // outside the disc
    EXPECT_EQ(avatars.pendingDownloadCount(), 0); // cached: nothing fetched

    // Without any picture the default figure shows, never an empty space.
    QVKChatDetailsViewController bare;
    bare.setConversation(group(QStringLiteral("g-none"), 0, {me, bea}, {}));
    EXPECT_EQ(qAlpha(detailsAvatarPixel(bare.avatarView(), 0.5, 0.1)), 255);
    QVKOneToOneChatDetailsViewController single;
    single.setConversation(QVConversation::conversationWith(me.get(), bea.get(), main, true));
    EXPECT_EQ(qAlpha(detailsAvatarPixel(single.avatarView(), 0.5, 0.1)), 255);
}

TEST_F(ChatDetailsTest, TheRoomsDetailsSheetsHangBelowItsTitleBarAtTheirSizes)
{
    // A group's details: 400 wide from 60 below the top to the bottom; a one-to-one card 400 by 162.
    struct Case {
        QVConversationPtr conversation;
        QRect sheet;
    };
    const Case cases[] = {
        {group(QStringLiteral("g-size"), 0, {me, bea}, {}), QRect(600, 60, 400, 640)},
        {QVConversation::conversationWith(me.get(), bea.get(), main, true), QRect(600, 60, 400, 162)},
    };
    for (const Case &c : cases) {
        QWidget room;
        room.resize(1000, 700);
        room.show();
        SessionServices services;
        services.databaseManager = database;
        QVKChatRoomPresentAnimator *animator = roomsheets::presentDetails(&room, c.conversation, services, {});
        ASSERT_NE(animator, nullptr);
        EXPECT_EQ(animator->sheet()->geometry(), c.sheet);
        EXPECT_EQ(animator->backgroundView()->geometry(), QRect(0, 60, 1000, 640));
        // Everything the card shows fits in it.
        for (QWidget *w : animator->sheet()->findChildren<QWidget *>())
            if (w->isVisibleTo(animator->sheet())) {
                EXPECT_LE(w->mapTo(animator->sheet(), QPoint(0, w->height())).y(), c.sheet.height())
                    << w->metaObject()->className() << " " << w->accessibleName().toStdString();
            }
    }
}

// An open Details sheet follows the store: a peer's rename (made on the chat engine's own context, as a notice is
// parsed, then pushed to the screens' one) shows in its title at once; a message that only moves the group's last
// message reads nothing again.
TEST_F(ChatDetailsTest, AnOpenSheetShowsTheNameAPeerGaveTheGroup)
{
    const auto g = group(QStringLiteral("g1"), GroupType::IM, {bea, cai, me}, {bea});
    QVKChatDetailsViewController sheet;
    sheet.details().setSources(sources());
    sheet.setConversation(g);
    ASSERT_EQ(sheet.usernameLabel()->text(), "Room g1");
    QSignalSpy changed(&sheet.details(), &ChatDetails::changed);
    const ObjectId id = g->objectID();
    struct Step {
        const char *what;
        std::function<void(QVGroupConversation &group, Context &context)> change;
        QString shown;
        bool readAgain;
    };
    const Step steps[] = {
        {"a peer renames it", [](QVGroupConversation &group, Context &) { group.setRoomName(QStringLiteral("Crew")); },
         QStringLiteral("Crew"), true},
        {"a message arrives",
         [this](QVGroupConversation &group, Context &context) {
             QVMessage::newMessageWithUid(QStringLiteral("m1"), QStringLiteral("hello"), nullptr,
                                          context.existing<QVContact>(bea->objectID()).get(), true,
                                          QDateTime::currentDateTimeUtc(), false, 0, {}, &group, &context, false);
         },
         QStringLiteral("Crew"), false},
        {"the name is taken away", [](QVGroupConversation &group, Context &) { group.setRoomName(QString()); },
         QStringLiteral("1001, Bea, Cai"), true},
        {"renamed again", [](QVGroupConversation &group, Context &) { group.setRoomName(QStringLiteral("Crew 2")); },
         QStringLiteral("Crew 2"), true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        // The members read at the last reading have arrived (their arrival is a change of the sheet too).
        ASSERT_EVENTUALLY(sheet.details().membersLoading(), false);
        changed.clear();
        const std::shared_ptr<Context> engine = Context::createChild(*main, QStringLiteral("parse"));
        ASSERT_TRUE(engine);
        engine->performAndWait([&] {
            const auto mine = engine->existing<QVGroupConversation>(id);
            ASSERT_TRUE(mine);
            step.change(*mine, *engine);
            EXPECT_TRUE(engine->save());
        });
        database->persistenceController()->save();
        EXPECT_EVENTUALLY(sheet.usernameLabel()->text(), step.shown);
        drainEvents();
        EXPECT_EQ(sheet.details().groupName(), step.shown);
        EXPECT_EQ(changed.isEmpty(), !step.readAgain);
    }
}

namespace {

// Counts the names the store's contacts read on the main thread: each name asks the environment for the
// phonebook once.
class NameCountingEnvironment : public EntityEnvironment
{
public:
    mutable int asked = 0;

protected:
    QVXPhonebookManager *mainThreadPhonebook() const override
    {
        ++asked;
        return nullptr;
    }
};

} // namespace

// Opening a big group's details reads each member's name once, and off the main thread: sorted by names read once
// (not two look-ups per comparison), the rows showing the names so read, and the member list measures one row for
// all (its rows are alike), not every row of the group.
TEST_F(ChatDetailsTest, ABigGroupsDetailsReadEachMembersNameOnce)
{
    constexpr int kMembers = 1000;
    std::vector<QVContactPtr> members{me};
    for (int i = 0; i < kMembers - 1; ++i)
        members.push_back(QVContact::contactWithUserId(QString::number(300000 + i), QString(), main, true));
    const auto g = group(QStringLiteral("g-big"), GroupType::IM, members, {me});
    auto environment = std::make_shared<NameCountingEnvironment>();
    EntityEnvironment::install(environment);
    const auto uninstall = qScopeGuard([] { EntityEnvironment::install(nullptr); });

    QWidget room;
    room.resize(1000, 700);
    room.show();
    SessionServices services;
    services.databaseManager = database;
    QVKChatRoomPresentAnimator *animator = roomsheets::presentDetails(&room, g, services, {});
    ASSERT_NE(animator, nullptr);
    auto *list = animator->sheet()->findChild<QListView *>();
    ASSERT_TRUE(list);
    ASSERT_EVENTUALLY(list->model()->rowCount(), kMembers);
    drainEvents();
    // Sorted by name: the own contact's user id, then the others' in order.
    EXPECT_EQ(list->model()->index(0, 0).data(GroupMemberModel::UserIdRole).toString(), "1001");
    EXPECT_EQ(list->model()->index(1, 0).data(GroupMemberModel::UserIdRole).toString(), "300000");
    EXPECT_EQ(list->model()->index(kMembers - 1, 0).data(GroupMemberModel::UserIdRole).toString(), "300998");
    // The names are read on the worker (from the phonebook's table of names): on the main thread a few at most
    // (the title's), none per member and none per row shown. Read there, they were one per member.
    EXPECT_LE(environment->asked, 10);
}

// Opening a group's details costs a fixed number of look-ups, whatever the group's size: the members the program
// does not hold yet (a group the server made, read fresh) come in one read, not a row each, and whether any row has
// a menu is asked of the local user's role once, not once per member.
TEST_F(ChatDetailsTest, OpeningAGroupsDetailsReadsItsMembersTogether)
{
    struct Case {
        const char *id;
        int members;
        bool localAdmin;
    };
    const Case cases[] = {{"g-ten", 10, true}, {"g-thousand", 1000, true}, {"g-thousand-member", 1000, false}};
    int firstUserId = 400000;
    for (const Case &c : cases) {
        std::vector<QVContactPtr> members{me};
        for (int i = 0; i < c.members - 1; ++i)
            members.push_back(QVContact::contactWithUserId(QString::number(firstUserId++), QString(), main, true));
        const std::vector<QVContactPtr> admins{c.localAdmin ? me : members[1]};
        const ObjectId groupId = group(QString::fromLatin1(c.id), GroupType::IM, members, admins)->objectID();
        members.clear();

        // A second store stack over the same file: its main context holds none of the members.
        const auto fresh =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("details.example.com"), QStringLiteral("1001"));
        Context *context = fresh->persistenceController()->mainContext();
        const auto g = context->existing<QVGroupConversation>(groupId);
        ASSERT_TRUE(g) << c.id;
        const quint64 fetchesBefore = context->fetchesMade();
        const quint64 lookUpsBefore = context->lookUpsMade();
        const quint64 madeBefore = context->objectsMade();

        QWidget room;
        room.resize(1000, 700);
        room.show();
        SessionServices services;
        services.databaseManager = fresh;
        QVKChatRoomPresentAnimator *animator = roomsheets::presentDetails(&room, g, services, {});
        ASSERT_NE(animator, nullptr) << c.id;
        auto *list = animator->sheet()->findChild<QListView *>();
        ASSERT_TRUE(list) << c.id;
        ASSERT_EVENTUALLY(list->model()->rowCount(), c.members) << c.id;
        drainEvents();

        // One statement for all the members, then single look-ups for the local role and the rows shown (a few
        // dozen rows, each asking its member's and the user's role): far below one per member.
        EXPECT_LE(context->lookUpsMade() - lookUpsBefore, 200u) << c.id;
        EXPECT_LE(context->fetchesMade() - fetchesBefore, 2u) << c.id;
        // The members are made on a worker: the main context makes none of them, neither for the list nor for
        // the rows shown (made there, they were one per member).
        EXPECT_LE(context->objectsMade() - madeBefore, 2u) << c.id;
    }
}

// A read's answer shows only while it is the newest read of the group shown and the sheet is open: the answer for
// a group the sheet no longer shows, or for a sheet closed meanwhile, is dropped, never shown.
TEST_F(ChatDetailsTest, AMembersAnswerForAGroupNoLongerShownOrAClosedSheetIsDropped)
{
    constexpr int kBig = 1000;
    std::vector<QVContactPtr> many{me};
    for (int i = 0; i < kBig - 1; ++i)
        many.push_back(QVContact::contactWithUserId(QString::number(500000 + i), QString(), main, true));
    const auto big = group(QStringLiteral("g-many"), GroupType::IM, many, {me});
    const auto small = group(QStringLiteral("g-few"), GroupType::IM, {me, bea}, {me});

    QVKChatDetailsViewController sheet;
    sheet.details().setSources(sources());
    sheet.resize(400, 640);
    sheet.show();
    // Every set of members the sheet ever showed, by size.
    QList<size_t> shown;
    QObject::connect(&sheet.details(), &ChatDetails::membersChanged, &sheet,
            [&] { shown << sheet.details().participants().size(); });

    struct Case {
        const char *what;
        std::function<void()> act; // starts the big group's read and, in the same turn, moves away from it
        int reads;                 // the reads it starts
        size_t rows;               // what the sheet shows once the answers came
        bool loadingShown;
    };
    const Case cases[] = {
        {"another group is shown",
         [&] {
             sheet.setConversation(big);
             EXPECT_TRUE(sheet.membersLoadingLabel()->isVisibleTo(&sheet));
             sheet.setConversation(small);
         },
         2, 2, false},
        {"the sheet closed",
         [&] {
             sheet.setConversation(big);
             sheet.hide();
         },
         1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sheet.setConversation(nullptr);
        sheet.show();
        ASSERT_EVENTUALLY(sheet.details().membersLoading(), false);
        shown.clear();
        const int answersBefore = sheet.details().membersAnswers();
        c.act();
        ASSERT_EVENTUALLY(sheet.details().membersAnswers(), answersBefore + c.reads);
        ASSERT_EVENTUALLY(sheet.details().membersLoading(), false);
        drainEvents();
        EXPECT_EQ(sheet.details().participants().size(), c.rows);
        EXPECT_EQ(sheet.outlineView()->model()->rowCount(), int(c.rows));
        EXPECT_FALSE(shown.contains(size_t(kBig))) << "the dropped answer was shown";
        EXPECT_EQ(sheet.membersLoadingLabel()->isVisibleTo(&sheet), c.loadingShown);
    }
    // Shown again, the sheet reads the group anew and shows it.
    sheet.show();
    ASSERT_EVENTUALLY(sheet.details().participants().size(), size_t(kBig));
    EXPECT_FALSE(sheet.membersLoadingLabel()->isVisibleTo(&sheet));
    EXPECT_EQ(sheet.outlineView()->accessibleDescription(), QString());
}

// Over generated sequences of what the user and the store do to an open sheet (another group shown, the sheet
// hidden and shown, members joining and leaving, saved or not, the sheet read again, turns of the event loop):
// the rows shown are never another group's members, and once the reads under way have answered the sheet shows
// exactly the shown group's members as the main context has them.
TEST_F(ChatDetailsTest, AnySequenceOfShowsHidesAndChangesEndsWithTheShownGroupsMembers)
{
    struct Group {
        QString prefix; // every member's user id starts with it
        QVGroupConversationPtr conversation;
        int next = 0; // the next new member's number
    };
    Group groups[2] = {{QStringLiteral("71"), nullptr, 0}, {QStringLiteral("82"), nullptr, 0}};
    const auto newMember = [&](Group &g) {
        return QVContact::contactWithUserId(g.prefix + QString::number(10000 + g.next++), QString(), main, true);
    };
    for (Group &g : groups) {
        std::vector<QVContactPtr> members;
        for (int i = 0; i < (&g == groups ? 300 : 6); ++i)
            members.push_back(newMember(g));
        g.conversation = group(QStringLiteral("g-seq-") + g.prefix, GroupType::IM, members, {members[0]});
    }

    QVKChatDetailsViewController sheet;
    sheet.details().setSources(sources());
    sheet.resize(400, 640);
    sheet.show();
    Group *shown = nullptr;
    // Rows ever shown that belonged to another group than the one shown then: how many, and the first few.
    int foreignRows = 0;
    QStringList foreign;
    QObject::connect(&sheet.details(), &ChatDetails::membersChanged, &sheet, [&] {
        for (const ChatDetails::Member &m : sheet.details().participants())
            if (!shown || !m.userId.startsWith(shown->prefix)) {
                if (++foreignRows <= 5)
                    foreign << m.userId;
            }
    });
    const auto settled = [&] {
        if (!sheet.isVisible() || !shown)
            return true;
        if (sheet.details().membersLoading())
            return false;
        QStringList store, listed;
        for (const QVContactPtr &c : shown->conversation->participants())
            store << c->userId();
        for (const ChatDetails::Member &m : sheet.details().participants())
            listed << m.userId;
        store.sort();
        listed.sort();
        return listed == store && sheet.outlineView()->model()->rowCount() == int(store.size());
    };

    QRandomGenerator random(20261217);
    for (int step = 0; step < 160; ++step) {
        Group &any = groups[random.bounded(2)];
        switch (random.bounded(8)) {
        case 0:
        case 1:
            shown = &any;
            sheet.setConversation(any.conversation);
            break;
        case 2:
            sheet.hide();
            break;
        case 3:
            sheet.show();
            break;
        case 4: // a member joins the shown group, saved now or later
            if (shown) {
                shown->conversation->addParticipant(newMember(*shown).get());
                if (random.bounded(2))
                    database->persistenceController()->save();
            }
            break;
        case 5: // a member leaves it
            if (shown) {
                const auto members = shown->conversation->participants();
                if (members.size() > 2)
                    shown->conversation->removeParticipant(members[random.bounded(int(members.size()))].get());
                database->persistenceController()->save();
            }
            break;
        case 6:
            sheet.details().reload();
            break;
        case 7:
            QCoreApplication::processEvents();
            break;
        }
        if (step % 20 == 19) {
            database->persistenceController()->save();
            ASSERT_EVENTUALLY(settled(), true) << "step " << step;
        }
    }
    database->persistenceController()->save();
    sheet.show();
    ASSERT_EVENTUALLY(settled(), true);
    EXPECT_EQ(foreignRows, 0) << "the first: " << foreign.join(u',').toStdString();
}
