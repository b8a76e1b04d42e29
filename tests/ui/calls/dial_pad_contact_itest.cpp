// The dial pad's add to phonebook against the fake platform site: the typed number opens the edit form as a new
// entry's direct number, the entry goes to the server phonebook, and the server's copy joins the phonebook
// (and its cache) with the phonebook screens told; a refusal changes nothing and says so; an account that may
// not add entries has no such button.
#include "account/QVXUserProfile.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/NotificationCenter.h"
#include "foundation/net/QVXNetworkAgent.h"
#include "support/FakeDirectorySite.h"
#include "support/FakePlatformServer.h"
#include "support/TestKit.h"
#include "ui/calls/DialPadWidgets.h"
#include "ui/phonebook/PhonebookWidgets.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Each test builds a fresh keypad controller and hands it the fixture's profile and phonebook
// manager through SessionServices. It then checks the keypad, its edit form, the fake server's
// recorded requests, the manager, the cache file and the notice count. SetUp starts the fake
// server as the shared agent site, installs a directory site with no records, and fills in the
// profile before the manager that reads it is built. The observer adds one to phonebookNotices for
// every records-fetched notification, and TearDown removes it before the shared network agent is
// reset.
constexpr int kDialPadSiteWaitMs = tarnel::test::kStateWaitMs;

class DialPadContactItest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // If the server does not start, this fatal failure ends SetUp and googletest skips the
        // test body.
        ASSERT_TRUE(server.start());
        server.useAsSharedAgentSite();
        installDirectorySite(server, site);
        // An empty record array, so the manager starts with no records; the refusal test's
        // recordCount of 0 relies on this.
        site->setRecords(QJsonArray{});
        profile = std::make_shared<QVXUserProfile>();
        profile->setServer("pbx.example.com");
        profile->setExtension("1001");
        profile->setNetworkToken("tok-dialpad");
        // The profile is shared through the pointer, so the permissions the third test sets on it
        // reach the same object each keypad receives.
        manager = std::make_unique<QVXPhonebookManager>(profile);
        NotificationCenter::defaultCenter().addObserver(QVXPhonebookRecordsFetchedNotification, &observer,
                                                        [this](const Notification &) { ++phonebookNotices; });
    }
    void TearDown() override
    {
        // Removed before the agent reset and event drain, so no later notification can call the
        // lambda that captured this.
        NotificationCenter::defaultCenter().removeObserver(&observer);
        QVXNetworkAgent::resetSharedForTesting();
        drainEvents();
    }
    void giveServices(QVKKeyPadViewController &pad)
    {
        // Only the profile and phonebook manager are set; every other service keeps its default.
        SessionServices services;
        services.userProfile = profile;
        services.phonebookManager = manager.get();
        pad.receiveServices(services);
    }
    // Types the number on the keys, opens the form and fills the name.
    QVKEditContactViewController *openFormFor(QVKKeyPadViewController &pad, const QString &number)
    {
        // Each character is clicked on its own key, so number may only hold characters the keypad
        // has a button for.
        for (QChar key : number)
            pad.keyButton(key)->click();
        // EXPECT, not ASSERT, because googletest's ASSERT cannot be used in a function returning a
        // pointer; a missing form shows up as the nullptr return and the caller's ASSERT_TRUE.
        EXPECT_TRUE(pad.addContactButton()->isVisible());
        pad.addContactButton()->click();
        QVKEditContactViewController *form = pad.editContactForm();
        if (!form)
            return nullptr;
        // Only the names are filled; the phone fields keep what the keypad put there, and these
        // edits make the form one the user typed into.
        form->field(QVContactInputField::firstName)->setText("Dora");
        form->field(QVContactInputField::lastName)->setText("Lund");
        return form;
    }
    // What the cache file holds now, read by a manager of its own.
    QString cachedNumber(const QString &id)
    {
        manager->waitForSavedRecords(); // edits write the cache in the background
        QVXPhonebookManager reader(profile);
        reader.loadRecords();
        const QVXPhonebookRecordPtr r = reader.recordWithId(id);
        return r ? r->phoneNum() : QStringLiteral("<none>");
    }

    FakePlatformServer server;
    std::shared_ptr<FakeDirectorySite> site = std::make_shared<FakeDirectorySite>();
    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> manager;
    QObject observer;
    int phonebookNotices = 0;
};

} // namespace

TEST_F(DialPadContactItest, TypedNumberBecomesTheServersNewEntry)
{
    QVKKeyPadViewController pad;
    giveServices(pad);
    pad.show();
    EXPECT_FALSE(pad.addContactButton()->accessibleName().isEmpty());
    QVKEditContactViewController *form = openFormFor(pad, "2010");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->windowTitle(), "New Contact");
    EXPECT_EQ(form->field(QVContactInputField::phoneNumber)->text(), "2010");
    // The typed number fills only the direct number; the mobile number stays empty.
    EXPECT_EQ(form->field(QVContactInputField::mobileNumber)->text(), "");

    ASSERT_TRUE(form->saveForm());
    // Waits, up to the wait constant, until the saver has no request left before the server,
    // manager and cache are read.
    ASSERT_EVENTUALLY(pad.contactSaver().requestsInFlight(), 0, kDialPadSiteWaitMs);
    const QList<RecordedRequest> sent = server.requests(FakePlatformServer::restPath("post/app/phonebook/"));
    ASSERT_EQ(sent.size(), 1) << "one attempt";
    // Looked up by the identifier the server's reply carries, not by the typed number.
    const QVXPhonebookRecordPtr added = manager->recordWithId("9001");
    ASSERT_TRUE(added) << "the server's copy, with the identifier it gave";
    EXPECT_EQ(added->displayName(), "Dora Lund");
    EXPECT_EQ(added->phoneNum(), "2010");
    EXPECT_EQ(site->record("9001").value("phone_number").toString(), "2010");
    EXPECT_EQ(cachedNumber("9001"), "2010");
    EXPECT_EQ(phonebookNotices, 1);
    EXPECT_FALSE(pad.failureBox());
}

TEST_F(DialPadContactItest, RefusedEntryChangesNothingAndSaysSo)
{
    // The phonebook POST answers success false; the request is still recorded, so one attempt is
    // counted.
    server.rest("POST", "post/app/phonebook/", FakeResponse::json(QJsonObject{{"success", false}}));
    QVKKeyPadViewController pad;
    giveServices(pad);
    pad.show();
    QVKEditContactViewController *form = openFormFor(pad, "2011");
    ASSERT_TRUE(form);
    ASSERT_TRUE(form->saveForm());
    ASSERT_EVENTUALLY(pad.contactSaver().requestsInFlight(), 0, kDialPadSiteWaitMs);
    EXPECT_EQ(server.requests(FakePlatformServer::restPath("post/app/phonebook/")).size(), 1);
    EXPECT_EQ(manager->recordCount(), 0);
    EXPECT_EQ(phonebookNotices, 0);
    ASSERT_TRUE(pad.failureBox());
    EXPECT_EQ(pad.failureBox()->text(), "The phonebook server did not add the contact. Nothing was changed.");
}

TEST_F(DialPadContactItest, OnlyAnAccountThatMayAddEntriesHasTheButton)
{
    struct Case {
        const char *name;
        QVariantMap permissions;
        bool withPhonebook;
        bool shown;
    };
    // add "0" refuses adding, view "0" takes the phonebook away, and a missing phonebook manager
    // hides the button even with default permissions.
    const Case cases[] = {
        {"default permissions", {}, true, true},
        {"adding refused", {{"Phonebook", QVariantMap{{"add", "0"}}}}, true, false},
        {"no phonebook", {{"Phonebook", QVariantMap{{"view", "0"}}}}, true, false},
        {"no phonebook service", {}, false, false},
    };
    for (const Case &c : cases) {
        profile->setAclPermission(c.permissions);
        QVKKeyPadViewController pad;
        SessionServices services;
        services.userProfile = profile;
        if (c.withPhonebook)
            services.phonebookManager = manager.get();
        pad.receiveServices(services);
        pad.show();
        EXPECT_EQ(pad.addContactButton()->isVisible(), c.shown) << c.name;
        // The button is clicked even when hidden, so the form check shows the pad itself opens no
        // form, not just that the widget is out of sight.
        pad.addContactButton()->click();
        EXPECT_EQ(pad.editContactForm() != nullptr, c.shown) << c.name;
    }
}

// The form blocks no window, so Add to Phonebook can be pressed again while it is open: a form the user typed
// into comes forward with its text; an untouched one gives way to the number on the keypad now.
TEST_F(DialPadContactItest, AFormWithTypedTextComesForwardAndAnUntouchedOneTakesTheNewNumber)
{
    QVKKeyPadViewController pad;
    giveServices(pad);
    pad.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&pad, tarnel::test::kStateWaitMs));
    // QPointer becomes null once the form is deleted, which is how the test sees a form closed.
    QPointer<QVKEditContactViewController> typedInto = openFormFor(pad, "2010");
    ASSERT_TRUE(typedInto);
    // Clearing the field and typing 7 leaves the keypad holding a different number from the open
    // form's 2010.
    pad.numberInputField()->clear();
    pad.keyButton(u'7')->click();
    pad.addContactButton()->click();
    EXPECT_EQ(pad.editContactForm(), typedInto.data()) << "the typed form gave way";
    ASSERT_TRUE(typedInto);
    EXPECT_EQ(typedInto->field(QVContactInputField::lastName)->text(), "Lund");
    EXPECT_EQ(typedInto->field(QVContactInputField::phoneNumber)->text(), "2010");
    typedInto->reject();
    // The wait shows the rejected form is deleted, not merely hidden.
    ASSERT_EVENTUALLY(typedInto.isNull(), true);

    pad.addContactButton()->click();
    QPointer<QVKEditContactViewController> untouched = pad.editContactForm();
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->field(QVContactInputField::phoneNumber)->text(), "7");
    // The field now reads 78; pressing Add again replaces the untouched form holding 7, and that
    // form must be deleted.
    pad.keyButton(u'8')->click();
    pad.addContactButton()->click();
    ASSERT_TRUE(pad.editContactForm());
    EXPECT_EQ(pad.editContactForm()->field(QVContactInputField::phoneNumber)->text(), "78");
    EXPECT_EVENTUALLY(untouched.isNull(), true) << "the untouched form stayed beside the new one";
    pad.editContactForm()->reject();
}
