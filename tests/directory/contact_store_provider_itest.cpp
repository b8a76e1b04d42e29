// The address-book provider against a real Evolution Data Server on a private session bus.
#include "account/QVUtilities.h"
#include "directory/ContactNameOrder.h"
#include "directory/ContactStoreProvider.h"
#include "directory/AddressBookService.h"
#include "foundation/Console.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "support/ChildProcess.h"
#include "support/EvolutionDataServer.h"
#include "support/LogCapture.h"
#include "support/PeerProcesses.h"
#include "support/TestKit.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Exercises ContactStoreProvider against a live address-book service. Each test seeds cards
// through the shared EvolutionDataServer helper, starts a provider, waits for its load, and then
// checks the contacts, notifications, console lines and search results it produces. The fixture
// empties the book before every test, sets the number region, and captures console output in
// `printed` so that the search log lines can be compared. Announcements counts the two
// notifications the provider posts, which lets a test tell loads apart from completions. The last
// test runs a child copy of this program on a bus without the service, and the child reports
// counters as key/value pairs that the parent checks. kLoadWaitMs bounds every wait for a load.
constexpr int kLoadWaitMs = 30000;

// An empty uid leaves out the UID line, so the service assigns its own. Each entry of tels must be
// a whole property line such as "TEL;TYPE=CELL:100". extra is pasted just before END, so each of
// its lines must already end in CRLF.
QString card(const QString &uid, const QString &given, const QString &family, const QStringList &tels,
             const QString &extra = {})
{
    QString text = QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\n");
    if (!uid.isEmpty())
        text += QStringLiteral("UID:%1\r\n").arg(uid);
    // %1 takes family and %2 takes given, so N is written family first and FN given first: "Ann"
    // and "Smith" give "N:Smith;Ann;;;" and "FN:Ann Smith".
    text += QStringLiteral("N:%1;%2;;;\r\nFN:%2 %1\r\n").arg(family, given);
    for (const QString &tel : tels)
        text += tel + QStringLiteral("\r\n");
    return text + extra + QStringLiteral("END:VCARD\r\n");
}

// Counts what the provider announces.
struct Announcements {
    // The lambdas capture this. fetchedWithObject and fetchedWithInfo count fetch notifications
    // that carry a non-null object or a non-empty userInfo; the tests expect both to stay at zero.
    explicit Announcements(QObject *context)
    {
        auto &center = NotificationCenter::defaultCenter();
        center.addObserver(LocalContactDidFetchNotification, context, [this](const Notification &n) {
            ++fetched;
            // A bool adds as 0 or 1, so this counts only the notifications that carry an object.
            fetchedWithObject += n.object.isValid() && !n.object.isNull();
            fetchedWithInfo += !n.userInfo.isEmpty();
        });
        // A change notification is counted whatever it carries.
        center.addObserver(ContactStoreDidChangeNotification, context, [this](const Notification &) { ++changed; });
    }
    int fetched = 0;
    int fetchedWithObject = 0;
    int fetchedWithInfo = 0;
    int changed = 0;
};

// Every test here needs the shared server; the test without a service uses plain TEST instead.
class ContactStoreProviderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Skips the test when evolution-data-server is not installed, rather than failing it.
        TARNEL_REQUIRE_PEER(EvolutionDataServer::installed(), "evolution-data-server");
        eds = EvolutionDataServer::shared();
        ASSERT_TRUE(eds) << EvolutionDataServer::startError().toStdString();
        // Every test starts from an empty book, so contact counts are exact.
        ASSERT_TRUE(eds->removeAllContacts()) << eds->lastError().toStdString();
        // Numbers are read in the United States unless the locale says otherwise.
        StandardDefaults().setObject(QVUtilities::defaultRegionSettingKey(), QStringLiteral("US"));
        // Each console line is appended to printed; TearDown puts the default output back by
        // passing an empty function.
        console::setOutputForTesting([this](const QString &line) { printed << line; });
    }
    void TearDown() override { console::setOutputForTesting({}); }

    // A started provider whose first load is done.
    std::unique_ptr<ContactStoreProvider> loadedProvider(qsizetype expected)
    {
        // A new provider is loaded by each call; nothing is shared between providers.
        auto provider = std::make_unique<ContactStoreProvider>();
        bool done = false;
        provider->start();
        // The completion captures done by reference, which holds because the wait that reads it
        // happens in this same call.
        provider->loadAllContactsWithCompletion([&] { done = true; });
        // This is EXPECT rather than ASSERT, so a timed-out load still returns the provider, and
        // the caller's own checks report what is missing.
        EXPECT_EVENTUALLY(done, true, kLoadWaitMs);
        EXPECT_EQ(provider->contacts().size(), expected);
        return provider;
    }

    // Returns the first contact with that given name, or nullptr when there is none. The pointer
    // points into contacts, so that list must stay alive while the pointer is used.
    static const LocalContact *byName(const LocalContactList &contacts, const QString &given)
    {
        for (const LocalContact &c : contacts)
            if (c.givenName == given)
                return &c;
        return nullptr;
    }

    // Set by SetUp; every test in the fixture reaches the server through it.
    EvolutionDataServer *eds = nullptr;
    // Console lines written since the last clear, in order.
    QStringList printed;
};

TEST_F(ContactStoreProviderTest, LoadsEveryFieldOfEveryContact)
{
    // The length is passed explicitly, so the array holds exactly these 29 bytes; the picture is
    // compared byte for byte later.
    QByteArray picture("\x89PNG\r\n\x1a\n-not-really-a-picture-", 29);
    // Ann carries four numbers, three with different TYPE parameters and one with none, plus an
    // organisation, two e-mails, phonetic names and an inline base64 photo.
    const QString uid = eds->addContact(card(
        QStringLiteral("ann-1"), QStringLiteral("Ann"), QStringLiteral("Smith"),
        {QStringLiteral("TEL;TYPE=CELL:555-123-4567"), QStringLiteral("TEL;TYPE=WORK,VOICE:+1 650 253 0000"),
         QStringLiteral("TEL;TYPE=HOME,FAX:(030) 1234"), QStringLiteral("TEL:*77#")},
        QStringLiteral("ORG:Acme Ltd\r\nEMAIL;TYPE=WORK:ann@acme.example\r\nEMAIL:ann@home.example\r\n"
                       "X-PHONETIC-FIRST-NAME:An\r\nX-PHONETIC-LAST-NAME:Smiss\r\nPHOTO;ENCODING=b;TYPE=PNG:%1\r\n")
            .arg(QString::fromLatin1(picture.toBase64()))));
    // The service keeps the UID given in the card and returns it.
    ASSERT_EQ(uid, "ann-1") << eds->lastError().toStdString();
    // Bob has no UID, no family name and no numbers, so the load must also handle a mostly empty
    // card.
    ASSERT_FALSE(eds->addContact(card({}, QStringLiteral("Bob"), {}, {})).isEmpty());

    QObject context;
    Announcements seen(&context);
    auto provider = std::make_unique<ContactStoreProvider>();
    int fetchedAtCompletion = -1;
    provider->start();
    // The completion records how many fetch notifications had been posted when it ran.
    provider->loadAllContactsWithCompletion([&] { fetchedAtCompletion = seen.fetched; });
    ASSERT_EVENTUALLY(seen.fetched, 1, kLoadWaitMs);
    // A value of 0 proves that the completion ran before the first fetch notification was posted.
    EXPECT_EQ(fetchedAtCompletion, 0) << "the completion runs before the notification";
    EXPECT_EQ(seen.fetchedWithObject, 0);
    EXPECT_EQ(seen.fetchedWithInfo, 0);

    const LocalContactList contacts = provider->contacts();
    ASSERT_EQ(contacts.size(), 2);
    const LocalContact *ann = byName(contacts, QStringLiteral("Ann"));
    ASSERT_TRUE(ann);
    // The identifier is the book's UID and the card's UID joined by "/".
    EXPECT_EQ(ann->identifier, eds->bookUid() + "/ann-1");
    EXPECT_EQ(ann->familyName, "Smith");
    EXPECT_EQ(ann->phoneticGivenName, "An");
    EXPECT_EQ(ann->phoneticFamilyName, "Smiss");
    EXPECT_EQ(ann->fullName, "Ann Smith");
    EXPECT_EQ(ann->organization, "Acme Ltd");
    // Labels come from the TYPE parameters: CELL gives "Mobile", WORK,VOICE gives "Work", HOME,FAX
    // gives "Home Fax", and an untyped number gets a null label. The card's order is kept.
    const QList<LocalContactPhoneNumber> numbers = {{QStringLiteral("Mobile"), QStringLiteral("555-123-4567")},
                                                    {QStringLiteral("Work"), QStringLiteral("+1 650 253 0000")},
                                                    {QStringLiteral("Home Fax"), QStringLiteral("(030) 1234")},
                                                    {QString(), QStringLiteral("*77#")}};
    EXPECT_EQ(ann->phoneNumbers, numbers);
    EXPECT_EQ(ann->emailAddresses, QStringList({"ann@acme.example", "ann@home.example"}));
    EXPECT_EQ(ann->picture, picture);
    // The thumbnail holds the same bytes as the picture.
    EXPECT_EQ(ann->thumbnail, picture);
    const LocalContact *bob = byName(contacts, QStringLiteral("Bob"));
    ASSERT_TRUE(bob);
    EXPECT_TRUE(bob->phoneNumbers.isEmpty());
    EXPECT_TRUE(bob->picture.isEmpty());
    EXPECT_TRUE(bob->identifier.startsWith(eds->bookUid() + "/"));
    // A first load posts no change notification.
    EXPECT_EQ(seen.changed, 0);
}

TEST_F(ContactStoreProviderTest, APictureLinkIsFollowedOnlyToABoundedFileTheServiceKeeps)
{
    // The service keeps a card's picture as a file of its own and links the card to it (it refuses links into
    // that folder from clients); each case then replaces that file on disk as any program of the user could.
    const QString folder = eds->pictureFolder();
    // This file lies outside the service's picture folder; the "LinkOut" and "Outside" cases point
    // at it.
    const QString outside = test::home() + QStringLiteral("/outside.png");
    const QByteArray small("\x89PNG\r\n\x1a\n-kept-by-the-book-", 26);
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(small);
    }
    // Builds a replacer that truncates or extends the kept file in place to the given size.
    const auto resized = [](qint64 size) { return [size](const QString &file) { return QFile(file).resize(size); }; };
    // Builds a replacer that deletes the kept file and lets make create another kind of entry at
    // the same path, passed as the encoded file name.
    const auto replacedBy = [](std::function<bool(const QByteArray &)> make) {
        return [make](const QString &file) { return QFile::remove(file) && make(QFile::encodeName(file)); };
    };
    struct Case {
        const char *name;
        std::function<bool(const QString &file)> replace; // none: a link to a file elsewhere
        qint64 pictureSize;                               // what the contact's picture holds; 0: no picture
    };
    // Only "Kept" and "AtCap" give a picture. Exactly kMaxPictureBytes is loaded, and one byte
    // more gives none. A FIFO, a symlink out of the folder, a directory, a missing file, and a
    // link to a readable file outside the folder all give none.
    const Case cases[] = {
        {"Kept", [](const QString &) { return true; }, small.size()},
        {"AtCap", resized(AddressBookService::kMaxPictureBytes), AddressBookService::kMaxPictureBytes},
        {"OverCap", resized(AddressBookService::kMaxPictureBytes + 1), 0},
        {"Fifo", replacedBy([](const QByteArray &f) { return ::mkfifo(f.constData(), 0600) == 0; }), 0},
        {"LinkOut",
         replacedBy([&](const QByteArray &f) { return ::symlink(QFile::encodeName(outside).constData(), f) == 0; }), 0},
        {"Folder", replacedBy([](const QByteArray &f) { return ::mkdir(f.constData(), 0700) == 0; }), 0},
        {"Missing", replacedBy([](const QByteArray &) { return true; }), 0},
        {"Outside", {}, 0},
    };
    QString fifo;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases that replace a file embed the picture inline so the service writes it into its
        // folder. "Outside" links the card to the outside file by a file URI instead.
        const QString picture = c.replace ? QStringLiteral("PHOTO;ENCODING=b;TYPE=PNG:") + small.toBase64()
                                          : "PHOTO;VALUE=uri:" + QUrl::fromLocalFile(outside).toString();
        // The folder's contents are listed before the card is added, so the new file can be picked
        // out by difference.
        const QStringList before = QDir(folder).entryList(QDir::Files);
        ASSERT_FALSE(eds->addContact(card({}, QString::fromLatin1(c.name), QStringLiteral("Pic"),
                                          {QStringLiteral("TEL:100")}, picture + "\r\n"))
                         .isEmpty())
            << eds->lastError().toStdString();
        // "Outside" has no kept file to replace.
        if (!c.replace)
            continue;
        QStringList added = QDir(folder).entryList(QDir::Files);
        added.removeIf([&](const QString &name) { return before.contains(name); });
        // Exactly one new file must appear per card; otherwise the wrong file could be replaced.
        ASSERT_EQ(added.size(), 1) << "the service keeps the picture as a file";
        const QString file = folder + "/" + added.first();
        ASSERT_TRUE(c.replace(file));
        // The FIFO path is remembered so that a blocked reader can be released if the load hangs.
        if (QByteArray(c.name) == "Fifo")
            fifo = file;
    }

    auto provider = std::make_unique<ContactStoreProvider>();
    bool done = false;
    provider->start();
    provider->loadAllContactsWithCompletion([&] { done = true; });
    // waitUntil only returns a bool here, so the unblock below can still run before the test
    // fails.
    const bool loaded = waitUntil([&] { return done; }, kLoadWaitMs);
    if (!loaded) {
        // A reader stuck on the FIFO: a writer coming and going lets it end, so the program can.
        const int unblock = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0)
            ::close(unblock);
    }
    ASSERT_TRUE(loaded) << "the load never ended";
    const LocalContactList contacts = provider->contacts();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const LocalContact *contact = byName(contacts, QString::fromLatin1(c.name));
        ASSERT_TRUE(contact);
        // A size of 0 means the contact has no picture at all.
        EXPECT_EQ(contact->picture.size(), c.pictureSize);
        EXPECT_EQ(contact->thumbnail.size(), c.pictureSize);
    }
    // Beyond its size, the kept picture must match the bytes written into the card.
    EXPECT_EQ(byName(contacts, QStringLiteral("Kept"))->picture, small);
}

TEST_F(ContactStoreProviderTest, NothingConnectsBeforeStartAndEarlyLoadsRunAfterIt)
{
    ASSERT_FALSE(eds->addContact(card({}, QStringLiteral("Ann"), {}, {QStringLiteral("TEL:100")})).isEmpty());
    QObject context;
    Announcements seen(&context);
    ContactStoreProvider provider;
    bool done = false;
    // The load is requested before start.
    provider.loadAllContactsWithCompletion([&] { done = true; });
    // For 300 ms no completion and no fetch notification may come.
    tarnel::test::nothingHappensFor(300, "Nothing loads before the start", [&] { return !done && seen.fetched == 0; });
    EXPECT_FALSE(done);
    EXPECT_EQ(seen.fetched, 0);
    // Starting runs the load that was asked for earlier.
    provider.start();
    ASSERT_EVENTUALLY(seen.fetched, 1, kLoadWaitMs);
    // The completion has already run when the first fetch notification arrives.
    EXPECT_TRUE(done);
    EXPECT_EQ(provider.contacts().size(), 1);
}

TEST_F(ContactStoreProviderTest, ChangesByAnotherClientReloadOnceEach)
{
    ASSERT_FALSE(eds->addContact(card(QStringLiteral("ann-1"), QStringLiteral("Ann"), QStringLiteral("Smith"),
                                      {QStringLiteral("TEL:100")}))
                     .isEmpty());
    QObject context;
    Announcements seen(&context);
    // The first load already counts as one fetch.
    auto provider = loadedProvider(1);
    ASSERT_EQ(seen.fetched, 1);

    // Each step makes a change through the server, which acts as another client; done tells when
    // the provider's list shows the change.
    struct Step {
        const char *what;
        std::function<bool()> change;
        std::function<bool(const LocalContactList &)> done;
    };
    const std::vector<Step> steps = {
        {"added",
         [&] {
             return !eds->addContact(card(QStringLiteral("bob-1"), QStringLiteral("Bob"), QStringLiteral("Jones"),
                                          {QStringLiteral("TEL:200")}))
                         .isEmpty();
         },
         [](const LocalContactList &c) { return c.size() == 2; }},
        {"changed",
         [&] {
             return eds->modifyContact(card(QStringLiteral("bob-1"), QStringLiteral("Robert"), QStringLiteral("Jones"),
                                            {QStringLiteral("TEL:200"), QStringLiteral("TEL:201")}));
         },
         [](const LocalContactList &c) { return byName(c, QStringLiteral("Robert")) != nullptr; }},
        {"removed", [&] { return eds->removeContact(QStringLiteral("ann-1")); },
         [](const LocalContactList &c) { return c.size() == 1; }},
    };
    // Counts the expected fetch notifications: one for the first load plus one per step. After
    // "added" that is 2 fetches and 1 change.
    int expected = 1;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change()) << eds->lastError().toStdString();
        ++expected;
        // Waits until the provider's list shows the change, not merely until some notification
        // arrives.
        ASSERT_EVENTUALLY(step.done(provider->contacts()), true, kLoadWaitMs);
        EXPECT_EQ(seen.fetched, expected);
        // For 500 ms the counts must hold still, so a single change never causes two loads.
        tarnel::test::nothingHappensFor(500, "No second load follows a change",
                                        [&] { return seen.fetched == expected && seen.changed == (expected - 1); });
        EXPECT_EQ(seen.fetched, expected) << "one load per change";
        // The first load posted no change notification, so the change count stays one behind the
        // fetch count.
        EXPECT_EQ(seen.changed, expected - 1);
    }
    const LocalContact *robert = byName(provider->contacts(), QStringLiteral("Robert"));
    ASSERT_TRUE(robert);
    // The modified card's second number was loaded too.
    EXPECT_EQ(robert->phoneNumbers.size(), 2);
}

TEST_F(ContactStoreProviderTest, OverlappingLoadsNeverGoBackToAnOlderList)
{
    // The book is empty, so this first load sees 0 contacts.
    auto provider = loadedProvider(0);
    std::vector<qsizetype> seenByCompletion;
    // This load is asked for before the contact exists; the next two are asked for after it.
    provider->loadAllContactsWithCompletion([&] { seenByCompletion.push_back(provider->contacts().size()); });
    ASSERT_FALSE(eds->addContact(card({}, QStringLiteral("Ann"), {}, {QStringLiteral("TEL:100")})).isEmpty());
    provider->loadAllContactsWithCompletion([&] { seenByCompletion.push_back(provider->contacts().size()); });
    provider->loadAllContactsWithCompletion([&] { seenByCompletion.push_back(provider->contacts().size()); });
    // 3u keeps the comparison unsigned, like size().
    ASSERT_EVENTUALLY(seenByCompletion.size(), 3u, kLoadWaitMs);
    // The last load asked for started after the addition: whatever the others saw, it is what stays.
    EXPECT_EQ(seenByCompletion.back(), 1);
    // Sizes seen by the completions never decrease: {0,1,1} and {1,1,1} pass, {1,0,1} fails.
    EXPECT_TRUE(std::is_sorted(seenByCompletion.begin(), seenByCompletion.end()));
    EXPECT_EVENTUALLY(provider->contacts().size(), 1, kLoadWaitMs);
    // The list must not drop back to an older result once all three loads are done.
    tarnel::test::nothingHappensFor(300, "It stays so", [&] { return provider->contacts().size() == 1; });
    EXPECT_EQ(provider->contacts().size(), 1);
}

TEST_F(ContactStoreProviderTest, NumberSearches)
{
    // Added in this order; the book may list them in another, so "first" is read from the provider's list.
    for (const QString &vcard : {card(QStringLiteral("dash"), QStringLiteral("Dash"), QStringLiteral("Person"),
                                      {QStringLiteral("TEL:555-123-4567")}),
                                 card(QStringLiteral("national"), QStringLiteral("Nat"), QStringLiteral("Ional"),
                                      {QStringLiteral("TEL:650 253 0000")}),
                                 card(QStringLiteral("letters"), QStringLiteral("Flo"), QStringLiteral("Wers"),
                                      {QStringLiteral("TEL:1-800-FLOWERS")}),
                                 card(QStringLiteral("twin-a"), QStringLiteral("Twin"), QStringLiteral("A"),
                                      {QStringLiteral("TEL:+44 20 7946 0000")}),
                                 card(QStringLiteral("twin-b"), QStringLiteral("Twin"), QStringLiteral("B"),
                                      {QStringLiteral("TEL:+44 (20) 7946-0000")}),
                                 card(QStringLiteral("nophone"), QStringLiteral("No"), QStringLiteral("Phone"), {},
                                      QStringLiteral("EMAIL:no@phone.example\r\n"))}) {
        ASSERT_FALSE(eds->addContact(vcard).isEmpty()) << eds->lastError().toStdString();
    }
    auto provider = loadedProvider(6);
    const QString book = eds->bookUid() + "/";
    // The twins share one number, so the expected match is whichever twin the provider lists
    // first.
    QString firstTwin;
    for (const LocalContact &c : provider->contacts())
        if (c.givenName == "Twin" && firstTwin.isEmpty())
            firstTwin = c.identifier;

    using Set = ContactStoreProvider::NumberCharacters;
    struct Case {
        QString number;
        std::optional<Set> set; // none: the plain search
        QString found;          // the contact's uid ("" none; "twin": the twin listed first)
    };
    // Each case gives the searched text, the optional set of characters to compare, and the UID
    // expected, or none.
    const Case cases[] = {
        {"+ () -", {}, ""},            // punctuation only: nothing, and no line printed
        {"+555 123 4567", {}, "dash"}, // dashes stored, plus and spaces asked
        {"(555) 123.4567", {}, "dash"},
        {"+1 650 253 0000", {}, ""},                     // the country code is not compared without E.164
        {"16502530000", Set::DecimalDigits, "national"}, // ... but is with it
        {"6502530000", Set::DecimalDigits, "national"},  // and the stored digits themselves still count
        {"+1 650 253 0000", Set::Allowed, "national"},
        {"1800FLOWERS", {}, "letters"}, // letters count, case and all
        {"1800flowers", {}, ""},
        {"18003569377", {}, ""},
        {"+44 20 7946 0000", {}, "twin"}, // two contacts with one number: the first listed
        {"442079460000", Set::DecimalDigits, "twin"},
        {"0000", {}, ""}, // no partial matches
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number.toStdString());
        printed.clear();
        const std::optional<LocalContact> found =
            c.set ? provider->searchContactWith(c.number, *c.set) : provider->searchContactWith(c.number);
        // "twin" maps to the first listed twin, an empty value to a null string, and anything else
        // to the book prefix plus the UID.
        const QString expected = c.found == "twin" ? firstTwin : c.found.isEmpty() ? QString() : book + c.found;
        // A miss compares as a null string, so it matches only the cases that expect nothing.
        EXPECT_EQ(found ? found->identifier : QString(), expected);
        // Text that is only punctuation prints nothing. Every other search prints exactly one
        // line, misses included.
        if (c.number == "+ () -") {
            EXPECT_TRUE(printed.isEmpty());
        } else {
            ASSERT_EQ(printed.size(), 1);
            EXPECT_TRUE(printed[0].startsWith("contacts matching " + c.number + " found: ["))
                << printed[0].toStdString();
            EXPECT_TRUE(printed[0].contains(". return the first. time cost: "));
        }
    }
    printed.clear();
    // The match here is not checked; only the printed line is, and it must name every match even
    // though only the first is returned.
    const std::optional<LocalContact> twins = provider->searchContactWith(QStringLiteral("+442079460000"));
    ASSERT_EQ(printed.size(), 1);
    EXPECT_TRUE(printed[0].contains(book + "twin-a")) << "every match is listed";
    EXPECT_TRUE(printed[0].contains(book + "twin-b"));

    // By identifier: only contacts with numbers are seen.
    EXPECT_EQ(provider->searchContactFor(book + "dash")->givenName, "Dash");
    // A contact without numbers is not found even by its exact identifier.
    EXPECT_FALSE(provider->searchContactFor(book + "nophone"));
    // A bare UID without the book prefix matches nothing and prints an empty list.
    EXPECT_FALSE(provider->searchContactFor(QStringLiteral("dash")));
    EXPECT_TRUE(printed.last().startsWith("contacts matching with identifier - dash found: []"));
    // E-mail addresses are not searched.
    EXPECT_FALSE(provider->searchContactWith(QStringLiteral("no@phone.example")));

    // The name the resolver reads.
    StandardDefaults().setObject(ContactNameOrder::displayOrderSettingKey(), QStringLiteral("givenNameFirst"));
    EXPECT_EQ(provider->fullNameOfContactWithNumber(QStringLiteral("555 123 4567")), "Dash Person");
    StandardDefaults().setObject(ContactNameOrder::displayOrderSettingKey(), QStringLiteral("familyNameFirst"));
    EXPECT_EQ(provider->fullNameOfContactWithNumber(QStringLiteral("555 123 4567")), "Person Dash");
    // When no number matches, the result is a null string, not an empty one.
    EXPECT_TRUE(provider->fullNameOfContactWithNumber(QStringLiteral("999")).isNull());
}

TEST_F(ContactStoreProviderTest, FullNameFallsBackToTheCardsNameThenItsOrganisation)
{
    LocalContact c;
    // With every field empty, the result is a null string.
    EXPECT_TRUE(ContactStoreProvider::fullName(c).isNull());
    c.organization = QStringLiteral("Acme Ltd");
    EXPECT_EQ(ContactStoreProvider::fullName(c), "Acme Ltd");
    c.fullName = QStringLiteral("Acme Support");
    // The card's full name wins over the organisation.
    EXPECT_EQ(ContactStoreProvider::fullName(c), "Acme Support");
    c.givenName = QStringLiteral("Ann");
    // A given name wins over both the card's full name and the organisation.
    EXPECT_EQ(ContactStoreProvider::fullName(c), "Ann");
}

// ---- without a service: a copy of this program on another bus (or none), since a process keeps the session
// bus it first connected to.

const ChildEntry kWithoutService("provider-without-service", [] {
    // The bus address is set before anything in this process connects, since the process then
    // stays on it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", childArgument(QStringLiteral("bus")).toUtf8());
    // Captures log output for the whole run, so the number of lines can be reported.
    LogCapture logs;
    QStringList printedLines;
    console::setOutputForTesting([&](const QString &line) { printedLines << line; });
    QObject context;
    Announcements seen(&context);
    ContactStoreProvider provider;
    int completions = 0;
    provider.start();
    // The two loads are asked for back to back.
    provider.loadAllContactsWithCompletion([&] { ++completions; });
    provider.loadAllContactsWithCompletion([&] { ++completions; });
    // Returns 1 when two fetch notifications do not arrive within 30 s.
    if (!waitUntil([&] { return seen.fetched == 2; }, 30000))
        return 1;
    // Each load's completion too, however late the machine runs it (the parent says what came when it did not);
    // then a moment in which nothing more may come.
    waitUntil([&] { return completions == 2; });
    // Gives any extra notification or completion 200 ms to arrive before the counts are read.
    processEventsFor(200);
    report(QStringLiteral("contacts"), QString::number(provider.contacts().size()));
    report(QStringLiteral("fetched"), QString::number(seen.fetched));
    report(QStringLiteral("changed"), QString::number(seen.changed));
    report(QStringLiteral("completions"), QString::number(completions));
    // Counts only console lines that are exactly "Error enumerating contacts".
    report(QStringLiteral("errors"), QString::number(printedLines.count(QStringLiteral("Error enumerating contacts"))));
    report(QStringLiteral("logLines"), QString::number(logs.lines().size()));
    // The log lines are joined with '|' so the parent can show them in a single failure message.
    report(QStringLiteral("logged"), logs.lines().join(QLatin1Char('|')));
    // Searching an empty list must find nothing and must not stall.
    report(QStringLiteral("search"), provider.searchContactWith(QStringLiteral("100")) ? "found" : "none");
    return 0;
});

// No address-book service is a desktop without address books: an empty list, and no error printed.
TEST(ContactStoreProviderWithoutService, BehavesAsAnEmptyAddressBookWithoutAnError)
{
    // A session bus on which no address-book service can be started.
    QTemporaryDir dir;
    // The policy lets any name be owned and any message be sent, and the bus listens in a fresh
    // folder inside the temporary directory.
    const QString config = dir.filePath(QStringLiteral("session.conf"));
    {
        QFile f(config);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                    .arg(dir.path())
                    .toUtf8());
    }
    // Skipped rather than failed when dbus-run-session is missing.
    const bool haveBus = !QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty();
    TARNEL_REQUIRE_PEER(haveBus, "dbus-run-session (dbus-bin)");
    QProcess bus;
    // The shell prints the bus address and then becomes cat, which keeps the session alive until
    // its input is closed.
    const qint64 busPid = PeerProcesses::start(
        bus, QStringLiteral("dbus-run-session"),
        {QStringLiteral("--config-file=") + config, QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
         QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null")});
    ASSERT_TRUE(busPid);
    // The address is the first line the shell writes.
    ASSERT_TRUE(bus.waitForReadyRead(tarnel::test::kStateWaitMs));
    const QString bareBus = QString::fromUtf8(bus.readLine().trimmed());

    // A path where nothing listens, so the child cannot connect to any bus. The second address is
    // a working bus without the service.
    const QString noBus = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus-here"));
    for (const QString &address : {noBus, bareBus}) {
        SCOPED_TRACE(address.toStdString());
        // The child gets the address as its "bus" argument and reports its counters back.
        const auto child = runChild(QStringLiteral("provider-without-service"), {{QStringLiteral("bus"), address}});
        ASSERT_FALSE(child.isEmpty());
        EXPECT_EQ(child.value("contacts"), "0");
        // Both loads post a fetch notification even without a service.
        EXPECT_EQ(child.value("fetched"), "2") << "the notification comes after every load";
        EXPECT_EQ(child.value("completions"), "2");
        EXPECT_EQ(child.value("changed"), "0");
        EXPECT_EQ(child.value("errors"), "0");
        EXPECT_EQ(child.value("search"), "none");
        // Exactly one log line is allowed, and it must mention that there is no address book
        // service.
        EXPECT_EQ(child.value("logLines"), "1") << child.value("logged").toStdString();
        EXPECT_TRUE(child.value("logged").contains("no address book service")) << child.value("logged").toStdString();
    }
    // Closing cat's input ends the shell, and with it the bus session.
    bus.closeWriteChannel();
    // own limit: a grace before the kill or the clean-up that follows; no test's pass waits on it
    bus.waitForFinished(5000);
    // Run after the wait, whether or not the bus exited in time.
    PeerProcesses::forgetGroup(busPid);
}

} // namespace
