/*
 * Checks QVXUserProfile's version, module, port and permission predicates against tables of cases.
 * Each profile is built through withVersion or the profile's setters, and each predicate's answer
 * is compared with the expected column. Every loop streams the case's input after a failing
 * expectation, so the bad row can be named. The tables fix several rules. Dotted versions compare
 * numerically, part by part, and a missing trailing part ranks below an explicit zero. A null
 * version answers yes to every inclusive or equal comparison. Module names match exactly. An ACL
 * grant can only narrow what version and module already allow.
 */
#include "account/QVXUserProfile.h"

#include <gtest/gtest.h>

using namespace tarnel;

namespace {

// Builds a default profile whose only change is the server version, so each case differs from the
// others in that alone; a null QString is how the tables express a profile without a version.
QVXUserProfile withVersion(const QString &version)
{
    QVXUserProfile p;
    p.setServerVersion(version);
    return p;
}

} // namespace

TEST(QVXUserProfilePredicates, VersionComparisons)
{
    // current is the profile's version and other the argument; ge, gt, eq, lt and le are the
    // expected answers of the five comparisons, in the order they are called below.
    struct Case {
        QString current;
        const char *other;
        bool ge, gt, eq, lt, le;
    };
    // 5.10 against 5.9 shows parts compare as numbers, not text; 5.1.9 against 5.2 shows the first
    // differing part decides whatever the lengths; an empty but non-null version ranks below 4
    // instead of following the null rule.
    const Case cases[] = {
        {"5.10", "5.9", true, true, false, false, false},
        {"5.10", "5.2", true, true, false, false, false},
        {"4.3.1", "4.3", true, true, false, false, false},
        {"5.0", "5", true, true, false, false, false},
        {"5", "5.0", false, false, false, true, true},
        {"5.2", "5.2", true, false, true, false, true},
        {"5.1.9", "5.2", false, false, false, true, true},
        {"12", "4", true, true, false, false, false},
        {"", "4", false, false, false, true, true},
        // Without a version every "at least"/"at most"/"equal" answers YES, "higher"/"lower" NO.
        {QString(), "4", true, false, true, false, true},
        {QString(), "99.9", true, false, true, false, true},
    };
    for (const Case &c : cases) {
        const QVXUserProfile p = withVersion(c.current);
        const std::string what =
            (c.current.isNull() ? std::string("<none>") : c.current.toStdString()) + " vs " + c.other;
        EXPECT_EQ(p.isCurrentVersionGreaterThanOrEqualTo(c.other), c.ge) << what;
        EXPECT_EQ(p.isCurrentVersionGreaterThan(c.other), c.gt) << what;
        EXPECT_EQ(p.isCurrentVersionEqualTo(c.other), c.eq) << what;
        EXPECT_EQ(p.isCurrentVersionLessThan(c.other), c.lt) << what;
        EXPECT_EQ(p.isCurrentVersionLessThanOrEqualTo(c.other), c.le) << what;
    }
}

TEST(QVXUserProfilePredicates, VersionPredicatesAtTheirThresholds)
{
    using Pred = bool (QVXUserProfile::*)() const;
    // below is the highest version expected to miss the threshold, at the lowest expected to meet
    // it, and noVersion the answer for a profile with a null version.
    struct Case {
        const char *name;
        Pred pred;
        const char *below;
        const char *at;
        bool noVersion;
    };
    // hasVirtualMeeting's pair, 5 and 5.0, relies on 5 ranking below 5.0, as the comparison table
    // requires.
    const Case cases[] = {
        {"isLowerThan312", &QVXUserProfile::isLowerThan312, "3.1.1", "3.1.2", false},
        {"isLowerThan320", &QVXUserProfile::isLowerThan320, "3.1.9", "3.2", false},
        {"isLowerThan430", &QVXUserProfile::isLowerThan430, "4.2.9", "4.3", false},
        {"is4OrHigher", &QVXUserProfile::is4OrHigher, "3.9", "4", true},
        {"hasMeetMeConference", &QVXUserProfile::hasMeetMeConference, "4.1.9", "4.2", true},
        {"hasVirtualMeeting", &QVXUserProfile::hasVirtualMeeting, "5", "5.0", true},
        {"hasCallPulling", &QVXUserProfile::hasCallPulling, "4.9", "5.0", true},
        {"hasGroupCall", &QVXUserProfile::hasGroupCall, "5.1.9", "5.2", true},
        {"hasFavoriteContact", &QVXUserProfile::hasFavoriteContact, "5.1", "5.2", true},
        {"hasBlockList", &QVXUserProfile::hasBlockList, "5.1", "5.2", true},
        {"hasServerControlMessageNotification", &QVXUserProfile::hasServerControlMessageNotification, "5.1", "5.2",
         true},
        {"hasExtra", &QVXUserProfile::hasExtra, "5.1", "5.2", true},
        {"hasGroupMessageStateChange", &QVXUserProfile::hasGroupMessageStateChange, "5.1", "5.2", true},
        {"hasPhonebookGroupHierarchy", &QVXUserProfile::hasPhonebookGroupHierarchy, "5.1", "5.2", true},
        {"isPTTSampleRate16000", &QVXUserProfile::isPTTSampleRate16000, "5.0.9", "5.1", true},
        {"hasLogDownloadOptionOnLocalServer", &QVXUserProfile::hasLogDownloadOptionOnLocalServer, "5.2.9", "5.3", true},
    };
    for (const Case &c : cases) {
        // Predicates named isLower... answer yes below the threshold and no at it, every other one
        // the reverse, so this one flag flips all three version expectations; for isLowerThan320
        // that is true for 3.1.9, false for 3.2 and false for 5.10.
        const bool lowerKind = QString::fromLatin1(c.name).startsWith("isLower");
        EXPECT_EQ((withVersion(c.below).*c.pred)(), lowerKind) << c.name << " below";
        EXPECT_EQ((withVersion(c.at).*c.pred)(), !lowerKind) << c.name << " at";
        // 5.10 lies above every threshold in the table, so a predicate that read its second part
        // as 1 would fail here.
        EXPECT_EQ((withVersion("5.10").*c.pred)(), !lowerKind) << c.name << " 5.10";
        EXPECT_EQ((withVersion(QString()).*c.pred)(), c.noVersion) << c.name << " without a version";
    }
    EXPECT_TRUE(withVersion("4.2").isLowerThan430());
    EXPECT_FALSE(withVersion("9").hasServerConference());
    EXPECT_FALSE(withVersion("9").hasPresence());

    // Clustering support is expected to need both a backup server and a version of at least 4.3:
    // at 4.3 it turns on only once a backup server is set, and dropping the version to 4.2.9 turns
    // it off again.
    QVXUserProfile clustered = withVersion("4.3");
    EXPECT_FALSE(clustered.hasClusteringSupport()) << "no backup server";
    clustered.setBackupServer("backup.example");
    EXPECT_TRUE(clustered.hasClusteringSupport());
    clustered.setServerVersion("4.2.9");
    EXPECT_FALSE(clustered.hasClusteringSupport());
}

// With no modules set every module predicate is false; the PTT module is detected from the name
// PushToTalk, and the second list shows that lowercase sms and the bare name PTT do not count.
TEST(QVXUserProfilePredicates, ModulePredicates)
{
    QVXUserProfile p;
    EXPECT_FALSE(p.hasPTTModule());
    EXPECT_FALSE(p.hasBMSModule());
    EXPECT_FALSE(p.hasSMSModule());
    p.setServerModules({"IM", "PushToTalk", "BMS", "SMS"});
    EXPECT_TRUE(p.hasPTTModule());
    EXPECT_TRUE(p.hasBMSModule());
    EXPECT_TRUE(p.hasSMSModule());
    p.setServerModules({"sms", "PTT"});
    EXPECT_FALSE(p.hasSMSModule()) << "names are exact";
    EXPECT_FALSE(p.hasPTTModule());
}

TEST(QVXUserProfilePredicates, XmppPrimaryPort)
{
    struct Case {
        QStringList ids;
        quint16 port;
    };
    // Only the first id decides: one or two plain decimal digits give a port of 120 followed by
    // those digits (7 gives 1207, 11 gives 12011), while no ids, three digits, a sign, a space, a
    // fraction or text all fall back to 5222.
    const Case cases[] = {
        {{"7", "9"}, 1207}, {{"1"}, 1201},  {{"11"}, 12011},   {{"123"}, 5222}, {{}, 5222},      {{"x"}, 5222},
        {{"-1"}, 5222},     {{" 1"}, 5222}, {{"65535"}, 5222}, {{"99"}, 12099}, {{"1.5"}, 5222},
    };
    for (const Case &c : cases) {
        QVXUserProfile p;
        p.setCmsServerIds(c.ids);
        EXPECT_EQ(p.xmppPrimaryPort(), c.port) << c.ids.join(',').toStdString();
    }
}

// With no permission object every phonebook permission is allowed, and an entry under Phonebook
// that is not an object falls back to allowing even when its text is 0.
TEST(QVXUserProfilePredicates, PermissionsOverEveryReplyShape)
{
    using Pred = bool (QVXUserProfile::*)() const;
    const std::pair<const char *, Pred> phonebook[] = {
        {"view", &QVXUserProfile::allowPhonebook},
        {"add", &QVXUserProfile::allowPhonebookAdd},
        {"edit", &QVXUserProfile::allowPhonebookEdit},
        {"delete", &QVXUserProfile::allowPhonebookDelete},
    };
    QVXUserProfile p;
    for (const auto &[inner, pred] : phonebook)
        EXPECT_TRUE((p.*pred)()) << inner << ": no permission object";

    p.setAclPermission({{"Phonebook", QVariantMap{{"view", "0"}}}});
    EXPECT_FALSE(p.allowPhonebook());
    EXPECT_TRUE(p.allowPhonebookAdd());
    EXPECT_TRUE(p.allowPhonebookEdit());

    p.setAclPermission({{"Phonebook", "1"}});
    for (const auto &[inner, pred] : phonebook)
        EXPECT_TRUE((p.*pred)()) << inner << ": an entry that is not an object";
    p.setAclPermission({{"Phonebook", "0"}});
    for (const auto &[inner, pred] : phonebook)
        EXPECT_TRUE((p.*pred)()) << inner << ": a refusing text that is not an object still falls back";

    // Inside an object, each key is read by type: text 1 allows, any other text refuses, and a
    // number, a boolean or an absent key falls back to allowing.
    p.setAclPermission({{"Phonebook", QVariantMap{{"view", 0}, {"add", "yes"}, {"edit", "1"}, {"delete", true}}}});
    EXPECT_TRUE(p.allowPhonebook()) << "a number falls back";
    EXPECT_FALSE(p.allowPhonebookAdd()) << "any other text refuses";
    EXPECT_TRUE(p.allowPhonebookEdit());
    EXPECT_TRUE(p.allowPhonebookDelete()) << "a boolean falls back";

    struct Top {
        QVariant value;
        bool expected;
    };
    // A top-level entry such as NumberingPlan follows the same split: a number or no entry allows,
    // text 1 allows, and text 0 or empty text refuses.
    for (const Top &t : {Top{0, true}, Top{"1", true}, Top{"0", false}, Top{"", false}, Top{QVariant(), true}}) {
        QVariantMap acl;
        if (t.value.isValid())
            acl.insert("NumberingPlan", t.value);
        p.setAclPermission(acl);
        EXPECT_EQ(p.allowNumberingPlan(), t.expected) << t.value.toString().toStdString();
    }

    // Absent keys allow, as delete under NumberCallForward shows, while the VirtualMeeting delete
    // value 2 is text other than 1 and so refuses.
    p.setAclPermission({{"NumberCallForward", QVariantMap{{"view", "0"}, {"add", "1"}}},
                        {"CorporatePhonebook", QVariantMap{{"view", "0"}}},
                        {"VirtualMeeting", QVariantMap{{"add", "0"}, {"edit", "0"}, {"delete", "2"}}}});
    EXPECT_FALSE(p.allowCallForwardingView());
    EXPECT_TRUE(p.allowCallForwardingAdd());
    EXPECT_TRUE(p.allowCallForwardingDelete());
    EXPECT_FALSE(p.allowCorporatePhonebook());
    EXPECT_FALSE(p.allowVirtualMeetingAdd());
    EXPECT_FALSE(p.allowVirtualMeetingEdit());
    EXPECT_FALSE(p.allowVirtualMeetingDelete());
}

TEST(QVXUserProfilePredicates, GrantsNeverLiftVersionOrModuleAnswers)
{
    struct Case {
        const char *version;
        bool hasIM;
        QVariant grant;
        bool conference, chat, virtualMeeting;
    };
    // Read across the rows: conference needs version 4.2, virtual meeting 5.0 and chat the IM
    // module. A grant of text 0 turns each one off. Text 1 or the number 1 cannot turn on one that
    // the version or module withholds. An invalid grant means no ACL is set.
    const Case cases[] = {
        {"4.1", false, "1", false, false, false},    {"4.2", true, "1", true, true, false},
        {"5.0", true, "1", true, true, true},        {"5.0", true, "0", false, false, false},
        {"5.0", true, QVariant(), true, true, true}, {"5.0", false, QVariant(), true, false, true},
        {"4.1", true, 1, false, true, false},
    };
    for (const Case &c : cases) {
        QVXUserProfile p = withVersion(c.version);
        p.setHasIMModule(c.hasIM);
        // setAclPermission is skipped for the no-grant rows, so those profiles have never had an
        // ACL set.
        if (c.grant.isValid())
            p.setAclPermission({{"Conference", c.grant},
                                {"InstantMessaging", c.grant},
                                {"VirtualMeeting", QVariantMap{{"view", c.grant}}}});
        EXPECT_EQ(p.allowConference(), c.conference) << c.version;
        EXPECT_EQ(p.allowChat(), c.chat) << c.version;
        EXPECT_EQ(p.allowVirtualMeeting(), c.virtualMeeting) << c.version;
    }
}
