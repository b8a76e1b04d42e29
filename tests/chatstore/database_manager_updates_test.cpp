// The chat database manager's changes: read marking, read statuses from the server, deleting conversations
// with the remembered last message, failure marking and the wipe of a local contact, on a real store file.
#include "helpers/ManagerFixture.h"

#include "chatstore/QVExternalNumber.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"
#include "support/TestKit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <thread>

using namespace tarnel::chatstore;

namespace tarnel::test {
namespace {

QVariantMap status(const QString &uid, bool withTo = true)
{
    QVariantMap m{{QStringLiteral("msgId"), uid}, {QStringLiteral("isGroup"), false}};
    if (withTo)
        m.insert(QStringLiteral("toJid"), QStringLiteral("2001@zelvo.local"));
    return m;
}

// Every file below the attachment folders.
QStringList mediaFiles()
{
    QStringList out;
    // Walks every regular file below documentsDir/media, subfolders included. Folders themselves
    // are not listed, so an emptied message folder can only be checked with QFileInfo::exists, as
    // the wipe test does.
    QDirIterator it(Paths::documentsDir() + QStringLiteral("/media"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(Paths::documentsDir()).relativeFilePath(it.next());
    // Sorting makes the list independent of the iterator's order, so the wipe test can compare it
    // with a filtered copy of an earlier list.
    out.sort();
    return out;
}

// Runs work on a thread of its own while the main thread keeps its event loop going (the main context's
// performAndWait from another thread waits for the main thread).
void onOtherThread(const std::function<void()> &work)
{
    // Atomic because the worker writes it while the main thread polls it.
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    // Polls with a limit of 30000 while the main thread keeps processing events. The worker's
    // waits on the main context need those events in order to finish.
    EXPECT_EVENTUALLY(done.load(), true, 30000);
    // The join comes only after done is seen. Joining first would leave the worker waiting for a
    // main thread that is itself blocked waiting for the worker.
    t.join();
}

} // namespace

// ---- read marking -------------------------------------------------------------------------------------------

TEST_F(ManagerTest, ReadingAConversationMarksItsUnreadMessagesInOneBatch)
{
    // c holds two unread messages (u1, u2) and a read one (r3). The conversation with 2002 holds
    // one unread message, o1, which must stay untouched.
    auto c = conversation(contact(QStringLiteral("2001")));
    auto u1 = message(c, QStringLiteral("u1"), 1, true, 0, false);
    message(c, QStringLiteral("u2"), 2, true, 0, false);
    message(c, QStringLiteral("r3"), 3, true, 0, true);
    auto other = conversation(contact(QStringLiteral("2002")));
    message(other, QStringLiteral("o1"), 4, true, 0, false);
    save();

    // Records every post of the conversation-update notification from here on, so the counts below
    // rise by one per call that posts.
    NotificationRecorder updates(kConversationDidUpdateNotification);
    manager().readAllMessagesInConversation(c.get());
    // Only one unread row is left in the whole table, and the next check shows it is o1, so the
    // batch touched only c.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE isRead = 0")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE isRead = 0 AND uid = 'o1'")), 1);
    // u1 has been held since before the call, so this shows that objects already in the context
    // see the new value without a refetch.
    EXPECT_TRUE(u1->isRead().boolValue()) << "held objects take the new value";
    ASSERT_EQ(updates.count(), 1);
    // The manager is the poster, and the userInfo names c by its object id.
    EXPECT_EQ(updates.posts[0].object.value<QVChatDatabaseManager *>(), &manager());
    EXPECT_EQ(ConversationNotificationInfo::fromUserInfo(updates.posts[0].userInfo).conversation, c->objectID());

    // Nothing left to read: nothing changes, the notification still comes.
    manager().readAllMessagesInConversation(c.get());
    // A second read finds nothing unread yet still posts, raising the count from 1 to 2.
    EXPECT_EQ(updates.count(), 2);
    // A null conversation posts nothing, so the count stays at 2.
    manager().readAllMessagesInConversation(nullptr);
    EXPECT_EQ(updates.count(), 2);
}

TEST_F(ManagerTest, ReadStatusesMarkEverythingUpToTheReportedMessage)
{
    auto c = conversation(contact(QStringLiteral("2001")));
    // c's messageInitCount starts at 4 so that its reset to 0 below is visible. other's count of 2
    // stays because its entry has no toJid.
    c->setMessageInitCount(4);
    // Adds messages c1 to c5 at 10, 20, 30, 40 and 50 seconds, with the fourth argument true for
    // odd i. c2 gets false and is still marked, so that flag does not limit the marking.
    for (int i = 1; i <= 5; ++i)
        message(c, QStringLiteral("c%1").arg(i), i * 10, i % 2, 0, false);
    // This message has the same time as c3, 30 seconds. The marking runs up to and including the
    // reported message's time, so this one is marked too.
    message(c, QStringLiteral("c-same-time"), 30, true, 0, false);
    auto other = conversation(contact(QStringLiteral("2002")));
    other->setMessageInitCount(2);
    message(other, QStringLiteral("o1"), 5, true, 0, false);
    // The same uid in another local contact's conversation (a group message reaches both) stays as it is.
    auto foreign = conversation(contact(QStringLiteral("2003")), contact(QStringLiteral("1002")));
    message(foreign, QStringLiteral("c3"), 30, true, 0, false);
    save();

    // Counts posts of the read-status notification. The checks below show one post per
    // updateReadStatus call.
    NotificationRecorder done(kReadStatusDidUpdateNotification);
    // c3 with a toJid names a stored message. o1 has no toJid and the unknown uid matches nothing,
    // so neither marks anything.
    manager().updateReadStatus(
        {status(QStringLiteral("c3")), status(QStringLiteral("o1"), false), status(QStringLiteral("unknown"))});
    // Counts unread rows with a given uid, but only in conversations of the fixture's local
    // contact, so the foreign copy of c3 never affects these counts.
    auto unread = [&](const char *uid) {
        return rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage m JOIN QVConversation c ON "
                                         "m.inConversation = c.id WHERE m.isRead = 0 AND m.uid = '%1' AND "
                                         "c.localContact = %2")
                              .arg(QLatin1String(uid))
                              .arg(local()->objectID().row));
    };
    // Worked example: c3 sits at 30 seconds, so c1 (10), c2 (20), c3 and c-same-time (both 30)
    // become read.
    for (const char *uid : {"c1", "c2", "c3", "c-same-time"})
        EXPECT_EQ(unread(uid), 0) << uid;
    // c4 (40) and c5 (50) are newer than c3 and stay unread. o1's entry had no toJid, so its
    // conversation is left untouched.
    for (const char *uid : {"c4", "c5", "o1"})
        EXPECT_EQ(unread(uid), 1) << uid;
    // The foreign conversation keeps its one unread message even though it shares the uid c3.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE isRead = 0 AND inConversation = %1")
                             .arg(foreign->objectID().row)),
              1);
    // Marking a conversation's messages read also sets its messageInitCount from 4 to 0.
    EXPECT_EQ(
        rowsOnDisk(QStringLiteral("SELECT messageInitCount FROM QVConversation WHERE id = %1").arg(c->objectID().row)),
        0);
    // other was not touched, so its count stays at 2.
    EXPECT_EQ(
        rowsOnDisk(
            QStringLiteral("SELECT messageInitCount FROM QVConversation WHERE id = %1").arg(other->objectID().row)),
        2);
    // One notification for the one call, posted by the manager.
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(done.posts[0].object.value<QVChatDatabaseManager *>(), &manager());

    // Nothing that names a stored message: nothing changes, the notification still comes.
    // An id holding a NUL names no message, not the one whose id is the text before it.
    manager().updateReadStatus({status(QStringLiteral("unknown")), status(QStringLiteral("c5"), false),
                                QVariantMap{{QStringLiteral("toJid"), QStringLiteral("x")}}, QVariant(),
                                status(QStringLiteral("c5") + QChar(0) + QStringLiteral("9"))});
    // None of the five entries names a stored message: an unknown uid, c5 without toJid, a map
    // without msgId, an invalid QVariant and a uid holding a NUL. So c5 stays unread.
    EXPECT_EQ(unread("c5"), 1);
    manager().updateReadStatus({});
    // The call with no entries still posts, giving three notifications for three calls.
    EXPECT_EQ(done.count(), 3);
}

TEST_F(ManagerTest, ReadStatusesAndDeletionFromAnotherThreadPostOnThatThread)
{
    // m1 gets a read status and d is deleted, both from the worker thread.
    auto c = conversation(contact(QStringLiteral("2001")));
    message(c, QStringLiteral("m1"), 1, true, 0, false);
    auto d = conversation(contact(QStringLiteral("2002")));
    message(d, QStringLiteral("m2"), 2, true, 0, false);
    save();
    NotificationRecorder read(kReadStatusDidUpdateNotification);
    NotificationRecorder removed(kConversationDidRemoveNotification);
    // Filled in by the worker itself, so the recorders' thread ids can be compared with it.
    std::thread::id worker;
    onOtherThread([&] {
        worker = std::this_thread::get_id();
        manager().updateReadStatus({status(QStringLiteral("m1"))});
        manager().deleteConversation(d.get());
    });
    // Both changes have reached the store file once the worker's calls return.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'm1' AND isRead = 1")), 1);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'm2'")), 0);
    ASSERT_EQ(read.count(), 1);
    ASSERT_EQ(removed.count(), 1);
    // The recorders log the posting thread, and both notifications came from the worker rather
    // than the main thread.
    EXPECT_EQ(read.threads[0], worker);
    EXPECT_EQ(removed.threads[0], worker);
}

// ---- deleting conversations ---------------------------------------------------------------------------------

TEST_F(ManagerTest, DeletingAConversationRemembersTheNewestLastMessage)
{
    // There are two defaults keys: one for one-to-one conversations, and the bare group key, to
    // which a group's server name is appended after a dot.
    const QString oneToOne = QLatin1String(kLastMessageOfDeletedConversationKey);
    const QString groups = QLatin1String(kLastMessageOfDeletedGroupConversationKey);
    struct Step {
        const char *kind; // "one" or a group's server ("" for the own server, "-" for none at all)
        qint64 seconds;   // of its last message, -1 for none
        QString key;
        const char *remembered; // uid remembered under key afterwards, nullptr for none
    };
    // The steps run in order and share the defaults, so each expected uid depends on the steps
    // before it. Under the same key, a newer or equally old last message replaces the record, and
    // an older one leaves it.
    const std::vector<Step> steps{
        {"one", -1, oneToOne, nullptr}, // no last message: nothing remembered
        {"one", 100, oneToOne, "one-100"},
        {"one", 50, oneToOne, "one-100"},    // older: the record stays
        {"one", 100, oneToOne, "one-100-b"}, // as old: replaced
        {"one", 200, oneToOne, "one-200"},   // newer: replaced
        {"-", 10, groups, "--10"},           // own server's group, no server name
        {"", 20, groups, "-20"},             // empty server name: the bare key as well
        {"10.0.0.5", 5, groups + QStringLiteral(".10.0.0.5"), "10.0.0.5-5"},
        {"10.0.0.5", 1, groups + QStringLiteral(".10.0.0.5"), "10.0.0.5-5"},
        {"site-b", 300, groups + QStringLiteral(".site-b"), "site-b-300"},
    };
    NotificationRecorder removed(kConversationDidRemoveNotification);
    LogCapture log;
    int n = 0;
    for (const Step &s : steps) {
        // Labels failures with kind and seconds, for example one100.
        SCOPED_TRACE(s.kind + std::to_string(s.seconds));
        QVConversationPtr c;
        const QString kind = QString::fromUtf8(s.kind);
        // Each step gets a conversation of its own with a name taken from n, so no step reuses
        // another step's rows.
        if (kind == QLatin1String("one"))
            c = conversation(contact(QStringLiteral("20%1").arg(n)));
        else
            c = group(QStringLiteral("room%1").arg(n), kind == QLatin1String("-") ? QString() : kind);
        ++n;
        // The uid is the kind, a dash and the seconds. For example, one-100, --10 for the group
        // without a server, and -20 for the empty server name.
        QString uid = kind + QLatin1Char('-') + QString::number(s.seconds);
        // At the second 100-second step the key already holds one-100. The -b suffix makes the
        // tie's replacement visible as a different uid.
        if (s.seconds == 100 && StandardDefaults().has(oneToOne))
            uid += QStringLiteral("-b");
        // The step with -1 gets no messages, so its conversation has no last message to remember.
        if (s.seconds >= 0) {
            // The uid is flanked by a message one second older and an attachment message two
            // seconds older. So the remembered uid must be the newest message, not just any
            // message of the conversation.
            message(c, QStringLiteral("older-") + uid, s.seconds - 1);
            message(c, uid, s.seconds);
            attach(message(c, QStringLiteral("file-") + uid, s.seconds - 2), QStringLiteral("kept.txt"));
        }
        save();
        manager().deleteConversation(c.get());
        // A missing record reads as an empty string, which is what the steps with nullptr expect.
        EXPECT_EQ(StandardDefaults().dictionary(s.key).value(QStringLiteral("uid")).toString(),
                  s.remembered ? QString::fromUtf8(s.remembered) : QString());
        // The time is checked only when this step's message is the one on record. After an older
        // step, the record still holds an earlier step's time.
        if (s.remembered && uid == QString::fromUtf8(s.remembered)) {
            EXPECT_EQ(StandardDefaults().dictionary(s.key).value(QStringLiteral("time")).toDateTime(), at(s.seconds));
        }
        // The row stays, deleted by the user and empty; the attachment files stay on disk.
        EXPECT_EQ(
            rowsOnDisk(QStringLiteral("SELECT deletedByUser FROM QVConversation WHERE id = %1").arg(c->objectID().row)),
            1);
        EXPECT_EQ(
            rowsOnDisk(
                QStringLiteral("SELECT count(*) FROM QVMessage WHERE inConversation = %1").arg(c->objectID().row)),
            0);
        // The held object sees the flag and stays in the context.
        EXPECT_TRUE(c->deletedByUser().boolValue());
        EXPECT_FALSE(c->isGone());
    }
    // One removal notification for each of the ten steps, including the one without messages.
    EXPECT_EQ(removed.count(), int(steps.size()));
    EXPECT_TRUE(
        log.contains(QStringLiteral("Last message is earlier than the deleted message, should not replace it")));
    // Nine steps had messages, each with one attachment message leaving two files, so 2 * 9 = 18.
    EXPECT_EQ(mediaFiles().size(), 2 * 9) << "attachment and thumbnail of each conversation with messages";
    // Conversations deleted by the user are left out of the list.
    EXPECT_TRUE(manager().allConversations().empty());
}

// ---- failure marking ----------------------------------------------------------------------------------------

TEST_F(ManagerTest, OnlyTheLocalContactsUnsentOutgoingMessagesAreMarkedFailed)
{
    // The fourth argument is false for the out- uids and true for the in- ones. The fifth is the
    // state, which failure marking sets to 2.
    auto c = conversation(contact(QStringLiteral("2001")));
    message(c, QStringLiteral("out-unsent"), 1, false, 0);
    message(c, QStringLiteral("out-sent"), 2, false, 1);
    message(c, QStringLiteral("in-new"), 3, true, 0);
    message(c, QStringLiteral("out-resend"), 4, false, 1);
    auto g = group(QStringLiteral("room"));
    message(g, QStringLiteral("group-out-unsent"), 5, false, 0);
    message(g, QStringLiteral("group-in"), 6, true, 0);
    // This conversation belongs to local contact 1002 and holds an unsent message and its own
    // message with uid out-resend.
    auto foreign = conversation(contact(QStringLiteral("2002")), contact(QStringLiteral("1002")));
    message(foreign, QStringLiteral("foreign-out-unsent"), 7, false, 0);
    message(foreign, QStringLiteral("out-resend"), 8, true, 0);
    save();
    // Reads a uid's state within one conversation, since out-resend exists in two.
    auto state = [&](const char *uid, qint64 conversation) {
        return rowsOnDisk(QStringLiteral("SELECT state FROM QVMessage WHERE uid = '%1' AND inConversation = %2")
                              .arg(QLatin1String(uid))
                              .arg(conversation));
    };
    const qint64 cid = c->objectID().row, gid = g->objectID().row, fid = foreign->objectID().row;

    // An empty list is accepted and changes nothing.
    manager().markMessagesAsFailed({});
    // Marks by uid: out-resend goes from 1 to 2, and the unknown uid is skipped.
    manager().markMessagesAsFailed({QStringLiteral("out-resend"), QStringLiteral("unknown")});
    EXPECT_EQ(state("out-resend", cid), 2);
    // Only the local contact's conversations are searched.
    EXPECT_EQ(state("out-resend", fid), 0) << "the same uid of another local contact";

    // Marks state-0 messages whose fourth argument was false, in the local contact's group and
    // one-to-one conversations alike. The checks after the first two show what stays.
    manager().markAllSendingStateMessageAsFail();
    EXPECT_EQ(state("out-unsent", cid), 2);
    EXPECT_EQ(state("group-out-unsent", gid), 2);
    // A sent message (state 1) and state-0 messages whose fourth argument was true keep their
    // state.
    EXPECT_EQ(state("out-sent", cid), 1);
    EXPECT_EQ(state("in-new", cid), 0);
    EXPECT_EQ(state("group-in", gid), 0);
    // Another local contact's unsent message is left alone.
    EXPECT_EQ(state("foreign-out-unsent", fid), 0);
}

// ---- the wipe -----------------------------------------------------------------------------------------------

TEST_F(ManagerTest, WipeRemovesEverythingOfTheLocalContactAndNothingElse)
{
    // ann is the remote contact. other (1002) is a second local contact of the same store, and its
    // data must survive the wipe.
    auto ann = contact(QStringLiteral("2001"));
    auto other = contact(QStringLiteral("1002"));
    auto c = conversation(ann);
    // photo has an attachment with files and a text that the file scan at the end looks for. plain
    // has only a text.
    attach(message(c, QStringLiteral("photo"), 1, true, 0, true, QStringLiteral("secret-text-alpha")),
           QStringLiteral("photo.jpg"));
    message(c, QStringLiteral("plain"), 2, false, 1, true, QStringLiteral("secret-text-beta"));
    // The false argument leaves this attachment without files on disk, as the file count of six
    // below shows.
    attach(message(c, QStringLiteral("nofile"), 3), QStringLiteral("never-downloaded.pdf"), "x", false);
    auto g = group(QStringLiteral("room"));
    // ann joins as participant and the local contact as admin, giving the wipe join rows to
    // remove.
    g->addParticipant(ann.get());
    g->addAdmin(local().get());
    attach(message(g, QStringLiteral("shared-uid"), 4), QStringLiteral("shared.png"));
    // The other local contact of the same store: its own conversation, and the same group message.
    auto theirs = conversation(ann, other);
    attach(message(theirs, QStringLiteral("their-photo"), 5), QStringLiteral("theirs.jpg"));
    // The same group name and message uid under the other local contact, as when one group message
    // reaches both.
    auto theirGroup = group(QStringLiteral("room"), QString(), other);
    theirGroup->addParticipant(ann.get());
    // This attachment is made directly, so no files are written for it. It shares the uid and file
    // name of the first group's message, and the files kept at the end show that the pair counts
    // as this copy's too.
    message(theirGroup, QStringLiteral("shared-uid"), 4)->setAttachment(main().insert<QVAttachment>().get());
    theirGroup->lastMessage()->attachment()->setFileName(QStringLiteral("shared.png"));
    save();
    const QStringList before = mediaFiles();
    // Six files: the pairs of photo, shared-uid and their-photo.
    ASSERT_EQ(before.size(), 6) << "one pair for the group message both local contacts received";

    const qint64 me = local()->objectID().row, them = other->objectID().row;
    // Each local contact sums two attachments with files: photo and shared-uid for this one,
    // their-photo and shared-uid for the other. nofile adds nothing.
    EXPECT_EQ(manager().fileSizeForAllAttachmentsOf(local().get(), &main()), 2 * 2 * 10);
    EXPECT_EQ(manager().fileSizeForAllAttachmentsOf(other.get(), &main()), 2 * 2 * 10);

    // Whatever SQLite was built with, the wipe overwrites what it frees.
    ASSERT_TRUE(main().store()->execOnWriterForTesting(QStringLiteral("PRAGMA secure_delete=0")));
    manager().deleteAllContentOf(local().get(), &main());

    // Every conversation of the local contact is gone, not just flagged as deleted by the user the
    // way deleteConversation leaves it.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE localContact = %1").arg(me)), 0);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid IN ('photo', 'plain', 'nofile') "
                                        "OR inConversation IN (%1, %2)")
                             .arg(c->objectID().row)
                             .arg(g->objectID().row)),
              0);
    // Two attachment rows remain: their-photo's, and the other group's copy.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVAttachment")), 2);
    // The first group's participant and admin rows go with it.
    EXPECT_EQ(
        rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVGroupParticipant WHERE groupId = %1").arg(g->objectID().row)),
        0);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVGroupAdmin WHERE groupId = %1").arg(g->objectID().row)),
              0);
    // The contacts themselves and everything of the other local contact stay.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact")), 3);
    // The other local contact keeps both its conversations, the two messages and its group's two
    // participant rows.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation WHERE localContact = %1").arg(them)), 2);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 2);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVGroupParticipant WHERE groupId = %1")
                             .arg(theirGroup->objectID().row)),
              2);
    // Files: the other local contact's remain, its copy of the group message's file included.
    QStringList expected;
    // Keeps the files named after the other contact's message uids, the shared-uid pair included.
    for (const QString &f : before)
        if (f.contains(QLatin1String("their-photo")) || f.contains(QLatin1String("shared-uid")))
            expected << f;
    EXPECT_EQ(mediaFiles(), expected);
    // The folder of photo is removed once it is empty.
    EXPECT_FALSE(QFileInfo::exists(Paths::documentsDir() + QStringLiteral("/media/attachment/photo")))
        << "emptied message folders go too";
    // The local contact now has no attachment bytes, and the other's total is unchanged.
    EXPECT_EQ(manager().fileSizeForAllAttachmentsOf(local().get(), &main()), 0);
    EXPECT_EQ(manager().fileSizeForAllAttachmentsOf(other.get(), &main()), 2 * 2 * 10);

    // The context no longer shows what went.
    EXPECT_TRUE(c->isGone());
    EXPECT_TRUE(manager().allConversations().empty());
    EXPECT_FALSE(manager().hasAnyMessage());
    EXPECT_FALSE(local()->isGone());

    // Once the store is closed, the deleted texts are nowhere in its file.
    const QString path = storePath();
    // Every shared pointer to store objects is released, then the manager, and pending events are
    // processed, so the store closes before its file is read.
    m_local.reset();
    c.reset();
    g.reset();
    ann.reset();
    other.reset();
    theirs.reset();
    theirGroup.reset();
    m_manager.reset();
    drainEvents();
    // The write-ahead log must be absent or empty, so that every page is in the main file read
    // below.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-wal"))
                 && QFileInfo(path + QStringLiteral("-wal")).size() > 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains("secret-text-alpha"));
    EXPECT_FALSE(bytes.contains("secret-text-beta"));
    // A kept text is found in the raw bytes, which shows that the search can find plain text in
    // this file.
    EXPECT_TRUE(bytes.contains("text of their-photo"));
}

TEST_F(ManagerTest, WipeOfAnotherLocalContactWithAShortLivedManager)
{
    // The remote wipe makes a manager for the account's server and extension and wipes with it.
    auto ann = contact(QStringLiteral("2001"));
    // The fixture's local contact has one message with an attachment pair.
    attach(message(conversation(ann), QStringLiteral("mine"), 1), QStringLiteral("a.txt"));
    save();
    {
        // A second manager for kServer and extension 1002. Its scope ends before drainEvents, so
        // it is destroyed before the checks.
        QVChatDatabaseManager wiper(QLatin1String(kServer), QStringLiteral("1002"));
        auto c = wiper.persistenceController()->mainContext()->insert<QVConversation>();
        c->setLocalContact(wiper.localContact().get());
        wiper.persistenceController()->save();
        // Wipes what the wiper's local contact holds, which is the conversation it just created.
        wiper.deleteAllContentOf(wiper.localContact().get(), wiper.persistenceController()->mainContext());
    }
    drainEvents();
    // Only the fixture's conversation and its two files remain.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation")), 1);
    EXPECT_EQ(mediaFiles().size(), 2);
    EXPECT_TRUE(manager().hasAnyMessage());

    // A null contact or a null context leaves everything in place: the fixture's message is still
    // there.
    manager().deleteAllContentOf(nullptr, &main());
    manager().deleteAllContentOf(local().get(), nullptr);
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 1);
}

// ---- operations kept for completeness -----------------------------------------------------------------------

TEST_F(ManagerTest, MessageAndConversationMaintenance)
{
    auto ann = contact(QStringLiteral("2001"));
    auto c = conversation(ann);
    message(c, QStringLiteral("m2"), 2);
    auto m1 = message(c, QStringLiteral("m1"), 1);
    auto m3 = message(c, QStringLiteral("m3"), 3);
    attach(m1, QStringLiteral("one.txt"));
    attach(m3, QStringLiteral("three.txt"));
    save();

    // By time, m3 is newest and m1 oldest, although they were inserted as m2, m1, m3.
    EXPECT_EQ(manager().newestMessageInConversation(c.get(), &main())->uid(), QStringLiteral("m3"));
    EXPECT_EQ(manager().oldestMessageInConversation(c.get(), &main())->uid(), QStringLiteral("m1"));
    EXPECT_FALSE(manager().newestMessageInConversation(nullptr, &main()));
    // Only m1 and m3 have attachments, and one.txt belongs to m1.
    const auto attachments = manager().attachmentsInConversation(c.get());
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0]->fileName(), QStringLiteral("one.txt"));
    const auto fetched = manager().qvx_fetchedMessagesWithIds({QStringLiteral("m1"), QStringLiteral("m3")});
    EXPECT_EQ(fetched.size(), 2u);
    // Looks up a uid in an already fetched list. An empty uid finds nothing.
    EXPECT_EQ(QVChatDatabaseManager::qvx_messageWithId(QStringLiteral("m3"), fetched), m3);
    EXPECT_FALSE(QVChatDatabaseManager::qvx_messageWithId(QString(), fetched));

    // Deleting a message removes its files and remembers its uid.
    manager().deleteMessage(m3.get());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage WHERE uid = 'm3'")), 0);
    // One attachment row and the two files of one.txt remain.
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVAttachment")), 1);
    EXPECT_EQ(mediaFiles().size(), 2);
    // The uid of the deleted message is remembered.
    EXPECT_EQ(manager().deletedMessageIds(), QSet<QString>{QStringLiteral("m3")});
    EXPECT_FALSE(c->lastMessage());
    // Picks the newest remaining message, m2 at 2 seconds. The join below shows the change is
    // saved to the file.
    manager().updateLastMessageForConversation(c.get());
    ASSERT_TRUE(c->lastMessage());
    EXPECT_EQ(c->lastMessage()->uid(), QStringLiteral("m2"));
    EXPECT_EQ(
        rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation c JOIN QVMessage m ON c.lastMessage = m.id "
                                  "WHERE m.uid = 'm2'")),
        1);

    // Clearing empties the conversation and tells the list.
    NotificationRecorder cleared(kConversationDidClearAllMessagesNotification);
    // Deletes every message of c and posts one notification naming c.
    manager().clearMessagesInConversation(c.get());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVMessage")), 0);
    ASSERT_EQ(cleared.count(), 1);
    EXPECT_EQ(ConversationNotificationInfo::fromUserInfo(cleared.posts[0].userInfo).conversation, c->objectID());
    // With no messages left, the conversation gets no last message.
    manager().updateLastMessageForConversation(c.get());
    EXPECT_FALSE(c->lastMessage());

    // Deleting the conversation row, numbers and contacts.
    message(c, QStringLiteral("m4"), 4);
    // An external number for ann, removed separately below.
    auto number = main().insert<QVExternalNumber>();
    number->setExternalUserId(QStringLiteral("sms_123"));
    number->setUser(ann.get());
    save();
    // Unlike deleteConversation, this removes the row itself. It still records m4 as the last
    // message of a deleted one-to-one conversation.
    manager().deleteConversationFromDatabase(c.get());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVConversation")), 0);
    EXPECT_EQ(
        StandardDefaults().dictionary(QLatin1String(kLastMessageOfDeletedConversationKey)).value(QStringLiteral("uid")),
        QStringLiteral("m4"));
    manager().deleteExternalNumbersOfContact(ann.get());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVExternalNumber")), 0);
    // Removes ann's contact row.
    manager().deleteContactFromDatabase(ann.get());
    EXPECT_EQ(rowsOnDisk(QStringLiteral("SELECT count(*) FROM QVContact WHERE userId = '2001'")), 0);
}

} // namespace tarnel::test
