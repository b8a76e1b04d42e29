// The message bubbles on a real chat store file: what a message's bubble shows (sender line in groups only,
// its colour by user id, delivery texts and marks, the quoted panel, pictures, clips, files), the size and
// length texts, the hover toolbar's rule, a row given another message keeping nothing of the first, and text
// in any script measured and drawn inside its bubble.
#include "chatstore/QVAttachment.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVSystemMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "ui/chat/composer/ComposerViews.h"
#include "support/TestKit.h"
#include "ui/chat/bubbles/BubbleContent.h"
#include "ui/chat/bubbles/BubbleDelegate.h"
#include "ui/chat/bubbles/BubbleMedia.h"
#include "ui/common/DateTimeText.h"

#include <QFontMetrics>
#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QScopeGuard>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>

#include <sys/resource.h>
#include <unistd.h>

using namespace tarnel;
using namespace tarnel::bubbles;
using namespace tarnel::chatstore;
using namespace tarnel::test;

namespace {

// A PCM WAV file (8 kHz, mono, 8 bits) of whole seconds of silence.
void writeBubbleTestWav(const QString &path, int seconds)
{
    // Works out the header fields from the sample rate: with 8 bits and one channel each sample is
    // one byte, so the data chunk is rate times seconds bytes, e.g. 65 seconds gives 520000 bytes.
    const quint32 rate = 8000;
    const quint32 data = rate * quint32(seconds);
    QByteArray bytes;
    auto le32 = [&bytes](quint32 v) {
        for (int i = 0; i < 4; ++i)
            bytes.append(char((v >> (8 * i)) & 0xff));
    };
    auto le16 = [&bytes](quint16 v) {
        bytes.append(char(v & 0xff));
        bytes.append(char(v >> 8));
    };
    bytes.append("RIFF");
    // The RIFF size counts everything after this field: "WAVE" (4), the fmt chunk header and body
    // (8 + 16), and the data chunk header (8), which is 36, plus the samples; for 65 seconds that
    // is 520036.
    le32(36 + data);
    bytes.append("WAVEfmt ");
    // The fmt body is exactly 16 bytes, the plain PCM layout, so the data chunk follows it
    // directly.
    le32(16);
    le16(1);    // PCM
    le16(1);    // mono
    le32(rate); // samples a second
    le32(rate); // bytes a second
    // With one channel of 8-bit samples a frame is one byte, which is why the byte rate above
    // equals the sample rate.
    le16(1);    // block
    le16(8);    // bits
    bytes.append("data");
    le32(data);
    // Unsigned 8-bit PCM centres on 0x80, so a run of that byte is silence of the stated length.
    bytes.append(QByteArray(int(data), char(0x80)));
    // The attachment and thumbnail paths point into folders that may not exist yet, so the parent
    // folder is made before writing.
    QDir().mkpath(QFileInfo(path).path());
    // The file is closed when it goes out of scope, so the bytes are on disk by the time the
    // caller reads the path.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

void writeBubbleTestPicture(const QString &path, const QSize &size, const QColor &colour)
{
    // Same parent-folder rule as the clip writer: thumbnail paths are built per message uid and
    // their folder may be new.
    QDir().mkpath(QFileInfo(path).path());
    // A single-colour picture lets later checks compare one sampled pixel with the colour given
    // here, wherever it is scaled or cropped.
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(path, "PNG"));
}

// Stands in for the desktop's browser: the links the bubbles open.
class BubbleLinkOpener : public QObject
{
    Q_OBJECT
public:
    // Every URL handed to the handler, in order, so a test can count opens and check each address.
    QList<QUrl> urls;
public slots:
    // Must stay a slot: QDesktopServices::setUrlHandler calls the handler by this method name.
    void open(const QUrl &url) { urls << url; }
};

class BubbleTest : public ::testing::Test
{
protected:
    // Builds a store with a local user "1001", two contacts, a one-to-one chat with `bea`, and a
    // group with no remote contact; the helpers below insert into the same main context.
    void SetUp() override
    {
        database =
            std::make_shared<QVChatDatabaseManager>(QStringLiteral("bubbles.example.com"), QStringLiteral("1001"));
        // Every conversation below takes the local contact, so the test stops here if the store
        // has none.
        ASSERT_TRUE(database->localContact());
        bea = contact(QStringLiteral("2002"), QStringLiteral("Bea"));
        // User id "1136" is chosen so its name colour index is known: the colour table test
        // expects 12 for it.
        cai = contact(QStringLiteral("1136"), QStringLiteral("Cai"));
        chat = main().insert<QVConversation>();
        chat->setLocalContact(database->localContact().get());
        chat->setRemoteContact(bea.get());
        // The group gets an id and room name but no remote contact; incoming messages in it show a
        // sender line only when a sender contact is set.
        group = main().insert<QVGroupConversation>();
        group->setLocalContact(database->localContact().get());
        group->setGroupId(QStringLiteral("team"));
        group->setRoomName(QStringLiteral("Team"));
    }
    // Drops the test's references to stored objects before the manager that holds them, then
    // drains queued events before the next test starts.
    void TearDown() override
    {
        chat.reset();
        group.reset();
        database.reset();
        drainEvents();
    }

    // All inserts go through this one context, so objects made by the helpers can refer to each
    // other.
    Context &main() { return *database->persistenceController()->mainContext(); }
    // The send target is set to the same id as the user id, so the contact behaves as an ordinary
    // one-to-one peer.
    QVContactPtr contact(const QString &userId, const QString &nickname)
    {
        auto c = main().insert<QVContact>();
        c->setUserId(userId);
        c->setTargetUserIdToSendMsg(userId);
        c->setNickname(nickname);
        return c;
    }
    // Every message gets the same 12:00 time, which is why the accessible-text expectations can
    // build their time text from one value.
    QVMessagePtr message(const QString &uid, const QVConversationPtr &in, bool incoming,
                         const QString &text = QStringLiteral("hi"), const QVContactPtr &sender = nullptr)
    {
        auto m = main().insert<QVMessage>();
        m->setUid(uid);
        m->setText(text);
        m->setTime(QDateTime(QDate(2026, 3, 10), QTime(12, 0)));
        m->setIsIncoming(incoming);
        m->setIsRead(true);
        m->setInConversation(in.get());
        // A null sender leaves the message without a sender contact; group messages made that way
        // show no sender line.
        if (sender)
            m->setSenderContact(sender.get());
        return m;
    }
    // Type 0 is the default used for pictures and files; the clip tests pass 1. The thumbnail flag
    // alone gives no picture path: the thumbnail file must also exist on disk.
    QVAttachmentPtr attach(const QVMessagePtr &m, const QString &name, const QString &mime, int type = 0,
                           bool thumbnail = false)
    {
        auto a = main().insert<QVAttachment>();
        a->setFileName(name);
        a->setMimeType(mime);
        a->setAttachmentType(type);
        a->setHasThumbnail(thumbnail);
        m->setAttachment(a.get());
        return a;
    }

    std::shared_ptr<QVChatDatabaseManager> database;
    QVContactPtr bea, cai;
    QVConversationPtr chat;
    std::shared_ptr<QVGroupConversation> group;
};

// A one-to-one incoming message hides both the sender and the status; a group message from a known
// sender shows the sender line with a colour index taken from the user id.
TEST_F(BubbleTest, SenderLineShowsOnlyForIncomingGroupMessagesInTheColourOfTheSendersUserId)
{
    const BubbleContent one = BubbleContent::of(*message("a", chat, true, "hi", bea));
    EXPECT_FALSE(one.showsSender);
    EXPECT_FALSE(one.showsStatus);
    EXPECT_EQ(one.senderName, "");

    const BubbleContent inGroup = BubbleContent::of(*message("b", group, true, "hi", bea));
    EXPECT_TRUE(inGroup.showsSender);
    EXPECT_EQ(inGroup.senderName, "Bea");
    EXPECT_EQ(inGroup.senderUserId, "2002");
    // Worked through the rule the colour table below checks: the last two digest characters "53"
    // read as 53, and 53 mod 15 is 8.
    EXPECT_EQ(inGroup.senderColor, 8); // md5("2002") ends in "53"
    EXPECT_FALSE(inGroup.showsStatus);

    // The colour follows the user id, not the name: renamed, the sender keeps it.
    bea->setNickname(QStringLiteral("Beatrix"));
    const BubbleContent renamed = BubbleContent::of(*message("c", group, true, "hi", bea));
    EXPECT_EQ(renamed.senderName, "Beatrix");
    EXPECT_EQ(renamed.senderColor, 8);

    // An outgoing group message shows no sender line.
    EXPECT_FALSE(BubbleContent::of(*message("d", group, false)).showsSender);
    EXPECT_FALSE(BubbleContent::of(*message("e", group, true)).showsSender); // no sender known

    // A row of the group lays out a name line and an avatar; the one-to-one row neither.
    const QFont font;
    // A zero height in the rectangle is enough: the layout takes only the width from it and
    // computes its own height.
    const BubbleLayout groupRow = BubbleLayout::of(inGroup, QString(), QRect(0, 0, 500, 0), font);
    EXPECT_FALSE(groupRow.sender.isNull());
    EXPECT_EQ(groupRow.avatar.size(), QSize(32, 32));
    const BubbleLayout oneRow = BubbleLayout::of(one, QString(), QRect(0, 0, 500, 0), font);
    EXPECT_TRUE(oneRow.sender.isNull());
    EXPECT_TRUE(oneRow.avatar.isNull());
}

TEST(BubbleTexts, LineBreaksTypedIntoAMessageStartNewLines)
{
    const QFont font;
    // One line of the default font; each typed break should add about this much.
    const int lineHeight = QFontMetrics(font).height();
    BubbleContent one;
    one.kind = BubbleKind::text;
    one.text = QStringLiteral("first");
    BubbleContent four = one;
    // Mixes "\n" and "\r\n", so the layout must treat both as a single break; four lines are three
    // more than the one-line text.
    four.text = QStringLiteral("first\nsecond\r\nthird\nfourth");
    const BubbleLayout a = BubbleLayout::of(one, QString(), QRect(0, 0, 500, 0), font);
    const BubbleLayout b = BubbleLayout::of(four, QString(), QRect(0, 0, 500, 0), font);
    // Allows three pixels of slack against the exact three line heights, for rounding in the
    // layout.
    EXPECT_GE(b.text.height() - a.text.height(), 3 * lineHeight - 3);
    EXPECT_GE(b.height - a.height, 3 * lineHeight - 3);
}

// The index is the digest's last two characters read as a decimal number, taken mod 15; reading
// stops at the first non-digit, so "7c" reads 7 and "c7" reads nothing, giving 0.
TEST(BubbleNameColour, PaletteIndexComesFromTheDigestsLastTwoDigits)
{
    const struct {
        const char *userId;
        // Worked cases: "42" gives 42 mod 15 = 12, "45" gives 0, "87" gives 87 mod 15 = 12, "05"
        // gives 5.
        int index; // the digest's last two characters
    } cases[] = {
        {"1136", 12}, // "…42": 42 mod 15
        {"1268", 7},  // "…7c": the digit alone
        {"1429", 0},  // "…c7": a letter first reads nothing
        {"1216", 5},  // "…05"
        {"1101", 0},  // "…45"
        {"3003", 12}, // "…87"
    };
    for (const auto &c : cases)
        EXPECT_EQ(nameColorIndex(QString::fromLatin1(c.userId)), c.index) << c.userId;
    // Index 12 maps to one colour; index 0 gives a different shade when the second argument is
    // true.
    EXPECT_EQ(nameColor(12, false), QColor(0xff, 0x00, 0xff)); // magenta, fixed
    EXPECT_EQ(nameColor(0, false), QColor(0x00, 0x7a, 0xff));  // blue, adaptive
    EXPECT_EQ(nameColor(0, true), QColor(0x0a, 0x84, 0xff));
}

// Each row gives an outgoing message's flags and state, then the expected delivery state, status
// text, toolbar rule and whether the mark is laid out.
TEST_F(BubbleTest, DeliveryStateGivesTheStatusTextTheMarkAndWhetherTheToolbarShows)
{
    const struct {
        bool readByRemote, delivered;
        int state;
        bubbles::QVKMessageDeliveryState expected;
        const char *status;
        bool toolbar, mark;
    } cases[] = {
        {true, true, 1, bubbles::QVKMessageDeliveryState::read, " · Read", true, false},
        {false, true, 1, bubbles::QVKMessageDeliveryState::delivered, " · Delivered", true, false},
        {false, false, 1, bubbles::QVKMessageDeliveryState::sent, " · Sent", true, false},
        {false, false, 2, bubbles::QVKMessageDeliveryState::failed, "", false, true},
        {false, false, 0, bubbles::QVKMessageDeliveryState::sending, "", false, true},
        {true, false, 2, bubbles::QVKMessageDeliveryState::read, " · Read", true, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        // `n` is incremented here, so the number printed with a failing expectation is the case's
        // position counting from 1.
        auto m = message(QStringLiteral("own-%1").arg(n++), chat, false);
        m->setIsReadByRemote(c.readByRemote);
        m->setIsDelivered(c.delivered);
        m->setState(c.state);
        const BubbleContent content = BubbleContent::of(*m);
        EXPECT_EQ(content.delivery, c.expected) << n;
        EXPECT_EQ(content.statusText(), QString::fromUtf8(c.status)) << n;
        EXPECT_EQ(content.allowsToolbar(), c.toolbar) << n;
        // The toolbar and the mark never go together in this table: each case has exactly one of
        // them.
        EXPECT_EQ(!BubbleLayout::of(content, QString(), QRect(0, 0, 500, 0), QFont()).mark.isNull(), c.mark) << n;
    }
    // Incoming messages carry no status and always allow the toolbar.
    const BubbleContent incoming = BubbleContent::of(*message("in", chat, true));
    EXPECT_EQ(incoming.statusText(), "");
    EXPECT_TRUE(incoming.allowsToolbar());
}

// What a screen reader says of a bubble: what it draws, in the order drawn (sender, forwarded, the quoted
// message, the text or the attachment's kind and name, the time and delivery state), a long text only the part
// the bubble shows.
TEST_F(BubbleTest, ABubblesAccessibleTextSaysWhatItDrawsInOrder)
{
    // The time text is built with the same locale and format the bubble uses, so the expectations
    // hold under any system locale.
    const QString noon = QLocale().toString(QTime(12, 0), shortTimeFormat());
    auto read = message("read", chat, false, "see you");
    read->setState(1);
    read->setIsReadByRemote(true);
    auto failed = message("failed", chat, false, "lost words");
    failed->setState(2);
    auto sending = message("sending", chat, false, "on its way");
    auto fromCai = message("cai", group, true, "hello team", cai);
    auto doc = message("doc", chat, true, "Quarterly Report.PDF");
    // 123456789 bytes divided by 1048576 is about 117.737, which shows as "117.74 MB" in the
    // read-out.
    attach(doc, "Quarterly Report.PDF", "application/pdf")->setFileSize(123456789);
    auto picture = message("pic", chat, true, QString());
    attach(picture, "beach.png", "image/png", 0, true);
    auto quoted = message("quoted", chat, true, "the question", bea);
    auto answer = message("answer", chat, true, "the answer");
    answer->setReplyTo("quoted");
    // Each case is a message and the exact sentence read for it: a failed or sending message says
    // so after the time instead of a status.
    const struct {
        QVMessagePtr message;
        QString said;
    } cases[] = {
        {read, "see you, " + noon + " · Read"},
        {failed, "lost words, " + noon + ", not sent"},
        {sending, "on its way, " + noon + ", sending"},
        {fromCai, "Cai, hello team, " + noon},
        {doc, "File Quarterly Report.PDF, 117.74 MB, " + noon},
        {picture, "Picture beach.png, " + noon},
        {answer, "in reply to Bea: the question, the answer, " + noon},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BubbleContent::of(*c.message).accessibleText(), c.said) << c.message->uid().toStdString();

    // A quarter-megabyte text: the reader gets the part the bubble shows, not the whole.
    const QString huge(250000, QLatin1Char('w'));
    const QString said = BubbleContent::of(*message("huge", chat, true, huge)).accessibleText();
    // A quarter-megabyte text is cut to the first kShownTextChars characters, followed by an
    // ellipsis, then the time.
    EXPECT_EQ(said, QString(kShownTextChars, QLatin1Char('w')) + QString::fromUtf8("…, ") + noon);
}

TEST(BubbleTexts, FileSizeTableUpToTheLastUnit)
{
    // Units step by 1024: 1024 bytes is "1.0 kB", 1536 is "1.5 kB", 1048576 is "1.0 MB".
    const double k = 1024;
    const struct {
        NumberValue bytes;
        const char *text;
    } cases[] = {
        {NumberValue::none(), "0"},
        {NumberValue(0), "0.0 B"},
        {NumberValue(500), "500.0 B"},
        {NumberValue(1023), "1023.0 B"},
        {NumberValue(1024), "1.0 kB"},
        {NumberValue(1536), "1.5 kB"},
        {NumberValue(1048576), "1.0 MB"},
        {NumberValue(123456789), "117.74 MB"},
        {NumberValue(k * k * k * 5), "5.0 GB"},
        {NumberValue(std::pow(k, 5)), "1.0 PB"},
        {NumberValue(std::pow(2.0, 53)), "8.0 PB"}, // the largest size shown
        {NumberValue(1536.0), "1.5 kB"},           // a whole number written as a fraction's
        // What a sender may write that is no size a file can have shows none.
        {NumberValue(std::nan("")), ""},
        {NumberValue(std::numeric_limits<double>::infinity()), ""},
        {NumberValue(-std::numeric_limits<double>::infinity()), ""},
        {NumberValue(-5), ""},
        {NumberValue(qint64(-1)), ""},
        {NumberValue(2.5), ""},
        {NumberValue(1e30), ""},
        {NumberValue(std::pow(2.0, 53) + 2), ""},
        {NumberValue(std::numeric_limits<qint64>::max()), ""},
        {NumberValue(std::pow(k, 9)), ""}, // past the last unit
    };
    for (const auto &c : cases)
        EXPECT_EQ(fileSizeText(c.bytes), QString::fromLatin1(c.text)) << c.text;
}

TEST(BubbleTexts, ClipLengthTable)
{
    // Seconds show as minutes and seconds: 65 is "01:05".
    EXPECT_EQ(clipLengthText(0), "00:00");
    EXPECT_EQ(clipLengthText(65), "01:05");
    EXPECT_EQ(clipLengthText(59 * 60 + 59), "59:59");
    // 3660 seconds is one hour and one minute; with no hour field the minutes wrap to "01:00".
    EXPECT_EQ(clipLengthText(61 * 60), "01:00"); // no hour field
    // The label pairs a position with the length; an unknown length shows zeros on both sides.
    EXPECT_EQ(clipDurationLabel(std::nullopt), "00:00/00:00");
    EXPECT_EQ(clipDurationLabel(65), "00:00/01:05");
}

TEST_F(BubbleTest, ClipOfSixtyFiveSecondsShowsItsLengthReadOffTheMainThread)
{
    // Attachment type 1 makes the bubble a clip; it counts as downloaded only once the file exists
    // at the path built from the message uid and file name.
    auto m = message("clip", chat, true, QString());
    attach(m, "note.wav", "audio/wav", 1);
    ASSERT_EQ(BubbleContent::of(*m).kind, BubbleKind::clip);
    EXPECT_FALSE(BubbleContent::of(*m).downloaded());
    writeBubbleTestWav(QVAttachment::attachmentFilePath("clip", "note.wav"), 65);
    const BubbleContent content = BubbleContent::of(*m);
    ASSERT_TRUE(content.downloaded());

    BubbleMedia media;
    QSignalSpy ready(&media, &BubbleMedia::ready);
    // The first ask returns nothing and starts reading the length off the main thread; the ready
    // signal carries the uid when it is known.
    EXPECT_EQ(media.clipSeconds(content.uid, content.filePath), std::nullopt); // not known yet: asked for
    ASSERT_EVENTUALLY(ready.size(), 1);
    EXPECT_EQ(ready.at(0).at(0).toString(), "clip");
    // 65 seconds gives "01:05" after the zero position.
    EXPECT_EQ(clipDurationLabel(media.clipSeconds(content.uid, content.filePath)), "00:00/01:05");

    // While it plays, its bubble counts the position; another clip's bubble keeps its length.
    QListView view;
    // The delegate keeps a playing position per message uid and shows it only for that uid's
    // bubble.
    QVKMessageBubbleView delegate(&view, &media, 0);
    EXPECT_EQ(delegate.clipLabel(content), "00:00/01:05");
    delegate.setClipPosition(QStringLiteral("clip"), QStringLiteral("00:12/01:05"));
    EXPECT_EQ(delegate.clipLabel(content), "00:12/01:05");
    delegate.setClipPosition(QStringLiteral("other"), QStringLiteral("00:03/00:09"));
    EXPECT_EQ(delegate.clipLabel(content), "00:00/01:05");
    // An empty position clears the playing state, so the bubble goes back to showing zero over its
    // length.
    delegate.setClipPosition(QStringLiteral("clip"), QString());
    EXPECT_EQ(delegate.clipLabel(content), "00:00/01:05");

    // A file that is no clip keeps the unknown length.
    const QString broken = QDir(home()).filePath("broken.wav");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("RIFF\0\0\0\0WAVEjunk");
    file.close();
    // A file that is not a readable clip, and a path with no file, both give no length rather than
    // a guess.
    EXPECT_EQ(clipSecondsOfFile(broken), std::nullopt);
    EXPECT_EQ(clipSecondsOfFile(QDir(home()).filePath("missing.wav")), std::nullopt);
}

TEST_F(BubbleTest, ClipHeaderClaimingAHugeFormatChunkIsNotReadIntoMemory)
{
    // "fmt " claims 4 GB: the walk must skip it, not make room for it. A child with 1 GB of address space
    // beyond what it holds shows it (the old walk asked for 8 GB there and died).
    const QString path = QDir(home()).filePath("huge.wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The explicit length of 20 keeps the embedded zero bytes in the header; the zeros after it
    // fill the 16 bytes a format body would take.
    file.write(QByteArray("RIFF\0\0\0\0WAVEfmt \xff\xff\xff\xff", 20) + QByteArray(16, '\0'));
    file.close();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_EQ(clipSecondsOfFile(path), std::nullopt); // sanitizers reserve more address space than the limit
#else
    // The threadsafe style runs the statement in a freshly started child, so the address-space
    // limit set inside it never reaches the test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto walkWithinOneGigabyte = [&path] {
        QFile statm(QStringLiteral("/proc/self/statm"));
        // The first field of /proc/self/statm is the process's total size in pages; if the file
        // cannot be opened the count is 0 and the limit is 1 GB alone.
        const qint64 pages = statm.open(QIODevice::ReadOnly) ? statm.readAll().split(' ').value(0).toLongLong() : 0;
        rlimit limit{};
        // The limit is the current size plus 1 GB: with 100000 pages of 4096 bytes that is about
        // 410 MB plus 1 GB, far below what the claimed 4 GB chunk would need.
        limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
        setrlimit(RLIMIT_AS, &limit);
        ::_exit(clipSecondsOfFile(path) == std::nullopt ? 0 : 1);
    };
    // The child reports through its exit code, 0 when the walk gave up with no length, and _exit
    // skips the child's destructors and exit handlers.
    EXPECT_EXIT(walkWithinOneGigabyte(), testing::ExitedWithCode(0), "");
#endif
    // A format chunk longer than its 16 bytes (as WAVEFORMATEX has) is still read.
    QFile longer(path);
    ASSERT_TRUE(longer.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A format body longer than 16 bytes must be skipped past in full so the data chunk that
    // follows is still found.
    const char fmt[] = "RIFF\0\0\0\0WAVEfmt \x12\0\0\0\1\0\1\0\x40\x1f\0\0\x40\x1f\0\0\1\0\x08\0\0\0"
                       "data\x80\x3e\0\0";
    // One is taken off the size to leave out the literal's closing zero; writing with an explicit
    // length keeps the embedded zeros.
    longer.write(fmt, sizeof fmt - 1);
    longer.close();
    // The data chunk holds 16000 bytes at a byte rate of 8000, so the length is 2 seconds.
    EXPECT_EQ(clipSecondsOfFile(path), std::optional<qint64>(2)); // 16000 bytes at 8000 a second
}

TEST_F(BubbleTest, FileBubbleShowsNameSizeTypeAndDownloadState)
{
    // When the body only repeats the file name it is not shown again as text, which is why `text`
    // is empty below.
    auto m = message("doc", chat, true, "Quarterly Report.PDF"); // the body repeats the name: shown once
    auto a = attach(m, "Quarterly Report.PDF", "application/pdf");
    a->setFileSize(123456789);
    BubbleContent content = BubbleContent::of(*m);
    EXPECT_EQ(content.kind, BubbleKind::file);
    EXPECT_EQ(content.fileName, "Quarterly Report.PDF");
    EXPECT_EQ(content.sizeText, "117.74 MB");
    EXPECT_EQ(content.typeImageName, "file_cell_icon_pdf");
    EXPECT_FALSE(content.downloaded());
    EXPECT_EQ(content.text, "");
    // The icon is chosen by extension, ignoring case (".MOV" is video); no extension or no path at
    // all falls back to the binary icon.
    EXPECT_EQ(fileTypeImageName("/x/notes"), "file_cell_icon_binary");
    EXPECT_EQ(fileTypeImageName("/x/song.m4a"), "file_cell_icon_audio");
    EXPECT_EQ(fileTypeImageName("/x/clip.MOV"), "file_cell_icon_video");
    EXPECT_EQ(fileTypeImageName("/x/a.txt"), "file_cell_icon_text");
    EXPECT_EQ(fileTypeImageName(QString()), "file_cell_icon_binary");
}

TEST_F(BubbleTest, AFilesNameShowsWithoutBidiOverridesOrFolderPartsAndIsStoredAsItCame)
{
    // Each case pairs a stored file name with the name the bubble shows for it.
    struct Case {
        const char *uid;
        QString stored;
        QString shown;
    };
    const Case cases[] = {
        {"r1", QString::fromUtf8("invoice\u202Efdp.exe"), "invoicefdp.exe"},
        {"r2", QString::fromUtf8("\u2067photo\u2069\u200B.sh"), "photo.sh"},
        {"r3", "../../.config/autostart/x.desktop", "x.desktop"},
        {"r4", "..", "Unknown"},
        {"r5", "", "Unknown"}, // a file that came without a name is never a size alone
        {"r6", QString::fromUtf8("\u202E\u200B"), "Unknown"},
        {"r7", "reports/", "Unknown"},
    };
    for (const Case &c : cases) {
        auto m = message(c.uid, chat, true, "body");
        auto a = attach(m, c.stored, "application/pdf");
        a->setFileSize(193);
        const BubbleContent content = BubbleContent::of(*m);
        EXPECT_EQ(content.fileName, c.shown) << c.uid;
        // Only the displayed text is cleaned: the stored attachment keeps its name byte for byte.
        EXPECT_EQ(a->fileName(), c.stored) << "the stored name stays as it came";
        // The read-out uses the same cleaned name as the bubble, followed by the size.
        EXPECT_TRUE(content.accessibleText().contains("File " + c.shown + ", ")) << content.accessibleText().toStdString();
    }
}

// A list of bubbles over a plain model, as the room's list holds them.
class BubbleListFixture : public BubbleTest
{
protected:
    // A 600-wide view over the plain model, with bubbles installed; the returned parts give the
    // tests the delegate, media, toolbar and link action.
    void SetUp() override
    {
        BubbleTest::SetUp();
        view.resize(600, 500);
        view.setModel(&model);
        parts = installBubbles(&view, 0);
    }
    // Grows the model first when the row does not exist yet, so tests can append by passing the
    // current row count.
    void setRow(int row, const BubbleContent &content)
    {
        if (model.rowCount() <= row)
            model.setRowCount(row + 1);
        model.setData(model.index(row, 0), QVariant::fromValue(content), kBubbleContentRole);
    }
    void click(const QPoint &pos) { QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, pos); }
    BubbleContent contentOfRow(int row) const
    {
        return model.index(row, 0).data(kBubbleContentRole).value<BubbleContent>();
    }

    // Starts with no rows and a single column; rows appear only through setRow or insertRows.
    QStandardItemModel model{0, 1};
    QListView view;
    BubbleViewParts parts;
};

// Hovers rows of a failed, a read and a sending message, and checks the toolbar shows only over
// the read one and follows the row's content as it changes.
TEST_F(BubbleListFixture, HoverToolbarNeverShowsOverAFailedOrSendingMessage)
{
    auto failed = message("failed", chat, false);
    failed->setState(2);
    auto read = message("read", chat, false);
    read->setState(1);
    read->setIsReadByRemote(true);
    auto sending = message("sending", chat, false);
    setRow(0, BubbleContent::of(*failed));
    setRow(1, BubbleContent::of(*read));
    setRow(2, BubbleContent::of(*sending));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));

    // The move is sent straight to the viewport, so the delegate handles it before the next line
    // and no wait is needed.
    auto hover = [&](int row) {
        const QPoint at = view.visualRect(model.index(row, 0)).center();
        QMouseEvent move(QEvent::MouseMove, at, view.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(view.viewport(), &move);
    };
    hover(0);
    EXPECT_FALSE(parts.toolbar->isVisible());
    hover(1);
    EXPECT_TRUE(parts.toolbar->isVisible());
    // The toolbar remembers the row it was shown for; its reply button emits the action together
    // with that row's message uid.
    EXPECT_EQ(parts.toolbar->row().row(), 1);
    QSignalSpy actions(parts.toolbar, &BubbleToolbar::action);
    parts.toolbar->replyButton()->click();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions.at(0).at(0).value<BubbleAction>(), BubbleAction::reply);
    EXPECT_EQ(actions.at(0).at(1).toString(), "read");
    hover(2);
    EXPECT_FALSE(parts.toolbar->isVisible());
    hover(1);
    EXPECT_TRUE(parts.toolbar->isVisible());
    // The message under the pointer fails to send: the toolbar goes at once.
    read->setIsReadByRemote(false);
    read->setState(2);
    // Giving the hovered row new content hides the toolbar without another mouse move; setting it
    // back to sent shows it again.
    setRow(1, BubbleContent::of(*read));
    EXPECT_FALSE(parts.toolbar->isVisible());
    read->setState(1);
    setRow(1, BubbleContent::of(*read));
    EXPECT_TRUE(parts.toolbar->isVisible());
    // Leaving the viewport hides the toolbar.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(view.viewport(), &leave);
    EXPECT_FALSE(parts.toolbar->isVisible());

    // The failed message's mark asks for the resend.
    QSignalSpy clicks(parts.delegate, &QVKMessageBubbleView::action);
    const BubbleLayout l = parts.delegate->layoutOf(model.index(0, 0), view.visualRect(model.index(0, 0)));
    ASSERT_FALSE(l.mark.isNull());
    // A click on the failed message's mark emits resend with that message's uid.
    click(l.mark.center());
    ASSERT_EQ(clicks.size(), 1);
    EXPECT_EQ(clicks.at(0).at(0).value<BubbleAction>(), BubbleAction::resend);
    EXPECT_EQ(clicks.at(0).at(1).toString(), "failed");
}

TEST_F(BubbleListFixture, ARowGivenAnotherMessageKeepsNoReplyPanelOfTheFirst)
{
    auto quoted = message("quoted", chat, true, "the question", bea);
    auto answer = message("answer", chat, false, "the answer");
    answer->setReplyTo("quoted");
    auto plain = message("plain", chat, false, "the answer");
    const BubbleContent withReply = BubbleContent::of(*answer);
    ASSERT_TRUE(withReply.hasReply);
    EXPECT_EQ(withReply.replyText, "the question");
    EXPECT_EQ(withReply.replyName, "Bea");
    // A quote of plain text has no picture, so no thumbnail area is laid out in the panel.
    EXPECT_TRUE(withReply.replyPicturePath.isEmpty()); // a reply to text: no thumbnail area

    setRow(0, withReply);
    // A zero height is enough for sizeHint; only the width and font are taken from the option.
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, 600, 0);
    option.font = view.font();
    const int tall = parts.delegate->sizeHint(option, model.index(0, 0)).height();
    const BubbleLayout first = parts.delegate->layoutOf(model.index(0, 0), QRect(0, 0, 600, tall));
    // The reply panel is 60 pixels high; together with one padding it is what the row loses once
    // the quote is gone.
    EXPECT_EQ(first.reply.height(), 60);
    EXPECT_TRUE(first.replyPicture.isNull());

    setRow(0, BubbleContent::of(*plain)); // the same row, now another message
    const int shorter = parts.delegate->sizeHint(option, model.index(0, 0)).height();
    // The row given a message without a quote is measured again and is shorter by exactly the
    // panel and its padding.
    EXPECT_EQ(shorter, tall - 60 - BubbleLayout::kPadding);
    const BubbleLayout second = parts.delegate->layoutOf(model.index(0, 0), QRect(0, 0, 600, shorter));
    EXPECT_TRUE(second.reply.isNull());
    EXPECT_TRUE(second.replyPicture.isNull());

    // A reply to a picture shows its thumbnail, 48 by 48.
    auto picture = message("picture", chat, true, QString(), bea);
    attach(picture, "view.png", "image/png", 0, true);
    // The thumbnail is 40 by 30, yet the reply picture area below is 48 by 48, so the area does
    // not follow the picture's own size.
    writeBubbleTestPicture(QVAttachment::thumbnailFilePath("picture", "view.png"), QSize(40, 30), Qt::blue);
    auto onPicture = message("onPicture", chat, false, "nice");
    onPicture->setReplyTo("picture");
    const BubbleContent toPicture = BubbleContent::of(*onPicture);
    // A quote of a picture with no text uses the picture's file name as its line.
    EXPECT_EQ(toPicture.replyText, "view.png");
    setRow(0, toPicture);
    EXPECT_EQ(parts.delegate->layoutOf(model.index(0, 0), QRect(0, 0, 600, 400)).replyPicture.size(), QSize(48, 48));
}

TEST_F(BubbleListFixture, ARowIsMeasuredOnceAndKeepsItsHeightAsRowsArriveAndLeaveAroundIt)
{
    // Texts of one, four and eight times the words, wrapped to more lines, so a height that moved to another row
    // shows.
    const auto content = [&](const char *uid, int size) {
        return BubbleContent::of(
            *message(QString::fromLatin1(uid), chat, size % 2 == 0, QStringLiteral("word ").repeated(20 * size)));
    };
    setRow(0, content("a", 1));
    setRow(1, content("b", 4));
    setRow(2, content("c", 8));
    setRow(3, content("d", 1));
    // A scroll bar that came and went would change the width, which measures every row again.
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    // Lays out at once instead of waiting for the view's deferred layout, so the heights and the
    // measured count are ready to read.
    view.doItemsLayout();
    // Heights are keyed by message uid, so a height that moved to another row shows as a mismatch.
    const auto heights = [&] {
        QMap<QString, int> byUid;
        for (int row = 0; row < model.rowCount(); ++row)
            byUid.insert(contentOfRow(row).uid, view.visualRect(model.index(row, 0)).height());
        return byUid;
    };
    const QMap<QString, int> first = heights();
    ASSERT_LT(first.value("a"), first.value("b"));
    ASSERT_LT(first.value("b"), first.value("c"));
    // Reading the measured count also resets it, so each step below sees only the rows measured
    // after its own change.
    parts.delegate->takeMeasuredRows();

    struct Step {
        const char *what;
        std::function<void()> change;
        // Only rows that are new to the list are measured: two inserted rows give 2, removed rows
        // give 0, one appended row gives 1.
        int measured; // rows measured by the next layout
    };
    const Step steps[] = {
        {"two rows arrive at the top",
         [&] {
             model.insertRows(0, 2);
             setRow(0, content("e", 4));
             setRow(1, content("f", 1));
         },
         2},
        {"a row in the middle leaves", [&] { model.removeRows(3, 1); }, 0},
        {"the last row leaves", [&] { model.removeRows(model.rowCount() - 1, 1); }, 0},
        {"a row arrives at the end", [&] { setRow(model.rowCount(), content("g", 8)); }, 1},
        {"nothing changed", [] {}, 0},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        view.doItemsLayout();
        EXPECT_EQ(parts.delegate->takeMeasuredRows(), step.measured);
        // Every row has the height of its own message, wherever it moved.
        const QMap<QString, int> now = heights();
        for (auto it = now.begin(); it != now.end(); ++it) {
            if (first.contains(it.key())) {
                // Rows that existed at the start keep the height first measured for their message,
                // wherever they moved.
                EXPECT_EQ(it.value(), first.value(it.key())) << it.key().toStdString();
            }
        }
    }
    // Traced through the steps the rows are e, f, a, c, g; QMap returns the keys sorted.
    EXPECT_EQ(heights().keys(), (QStringList{"a", "c", "e", "f", "g"}));

    // A row given a longer text is measured again and grows; a change of width measures every row again.
    const int rowOfA = 2;
    ASSERT_EQ(contentOfRow(rowOfA).uid, "a");
    setRow(rowOfA, content("a", 4));
    view.doItemsLayout();
    EXPECT_EQ(parts.delegate->takeMeasuredRows(), 1);
    // The new text of "a" matches the one "b" had (same size and direction), so it grows to the
    // height "b" was first given.
    EXPECT_EQ(view.visualRect(model.index(rowOfA, 0)).height(), first.value("b"));
    // A new width measures every row again, so the count equals the number of rows.
    view.resize(500, 500);
    view.doItemsLayout();
    EXPECT_EQ(parts.delegate->takeMeasuredRows(), model.rowCount());
    // And every height is what a delegate that never saw the list measures.
    QVKMessageBubbleView fresh(&view, parts.media, 0);
    QStyleOptionViewItem option;
    option.font = view.font();
    for (int row = 0; row < model.rowCount(); ++row)
        EXPECT_EQ(view.visualRect(model.index(row, 0)).height(), fresh.sizeHint(option, model.index(row, 0)).height())
            << row;
}

TEST_F(BubbleListFixture, PictureWithItsThumbnailOnDiskShowsItWithoutADownloadButton)
{
    // Both pictures are flagged as having a thumbnail, but only the second has one written to
    // disk.
    auto nothing = message("pic-none", chat, true, QString());
    attach(nothing, "a.png", "image/png", 0, true);
    auto thumb = message("pic-thumb", chat, true, QString());
    attach(thumb, "b.png", "image/png", 0, true);
    writeBubbleTestPicture(QVAttachment::thumbnailFilePath("pic-thumb", "b.png"), QSize(120, 60), QColor(0, 200, 0));
    const BubbleContent none = BubbleContent::of(*nothing);
    const BubbleContent withThumb = BubbleContent::of(*thumb);
    ASSERT_EQ(none.kind, BubbleKind::image);
    // Without the thumbnail file the picture path is empty, whatever the flag says.
    EXPECT_TRUE(none.picturePath().isEmpty());
    EXPECT_EQ(withThumb.picturePath(), QVAttachment::thumbnailFilePath("pic-thumb", "b.png"));
    // A thumbnail on disk is not the full file, so the picture still counts as not downloaded.
    EXPECT_FALSE(withThumb.downloaded());

    setRow(0, none);
    setRow(1, withThumb);
    QSignalSpy ready(parts.media, &BubbleMedia::ready);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    QSignalSpy clicks(parts.delegate, &QVKMessageBubbleView::action);
    // Nothing on disk: the button in the middle of the placeholder asks for the download.
    const BubbleLayout l0 = parts.delegate->layoutOf(model.index(0, 0), view.visualRect(model.index(0, 0)));
    // The placeholder's middle button asks for the download of the picture.
    click(l0.mediaButton.center());
    ASSERT_EQ(clicks.size(), 1);
    EXPECT_EQ(clicks.at(0).at(0).value<BubbleAction>(), BubbleAction::download);
    // The thumbnail on disk: the same place opens the picture, no download.
    const BubbleLayout l1 = parts.delegate->layoutOf(model.index(1, 0), view.visualRect(model.index(1, 0)));
    // With the thumbnail on disk the same button opens the picture, with the message uid.
    click(l1.mediaButton.center());
    ASSERT_EQ(clicks.size(), 2);
    EXPECT_EQ(clicks.at(1).at(0).value<BubbleAction>(), BubbleAction::image);
    EXPECT_EQ(clicks.at(1).at(1).toString(), "pic-thumb");

    // The picture is decoded off the main thread, scaled to fill the area (the wide picture cropped at the
    // sides), and the row repaints with it.
    ASSERT_EVENTUALLY(ready.isEmpty(), false);
    const QImage painted = view.viewport()->grab().toImage();
    const QColor middle = painted.pixelColor(l1.media.center() * painted.devicePixelRatio());
    EXPECT_EQ(middle, QColor(0, 200, 0));
    // Scaling to fill takes the larger factor: 240/120 = 2 and 180/60 = 3, so the picture becomes
    // 360 by 180 and 60 pixels are cut from each side.
    const QImage filled = parts.media->picture("pic-thumb", withThumb.picturePath(), QSize(240, 180));
    EXPECT_EQ(filled.size(), QSize(240, 180));
    // The test picture is one colour, so any pixel of the filled result, corner included, must be
    // that colour.
    EXPECT_EQ(filled.pixelColor(0, 0), QColor(0, 200, 0));
}

// The text of a bubble in the given palette, painted on a white row: everything drawn in the text colour must lie
// inside the bubble's text area.
void expectTextDrawnInside(QVKMessageBubbleView &delegate, QAbstractItemModel &model, const QString &text)
{
    // Measures the row at width 420 first, then paints it at the measured height on a white image.
    const QModelIndex index = model.index(0, 0);
    QStyleOptionViewItem option;
    option.font = QFont();
    option.rect = QRect(0, 0, 420, 0);
    const int height = delegate.sizeHint(option, index).height();
    option.rect = QRect(0, 0, 420, height);
    QPalette palette;
    // Text is pure red; the other roles the delegate may paint with are set to white, so only
    // text-coloured pixels count as ink.
    palette.setColor(QPalette::Text, QColor(255, 0, 0));
    palette.setColor(QPalette::AlternateBase, Qt::white);
    palette.setColor(QPalette::Highlight, Qt::white);
    palette.setColor(QPalette::PlaceholderText, Qt::white);
    palette.setColor(QPalette::Mid, Qt::white);
    option.palette = palette;
    QImage image(420, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        delegate.paint(&painter, option, index);
    }
    // The layout is asked for with the same rectangle that was painted, so its text area matches
    // what is on the image.
    const BubbleLayout l = delegate.layoutOf(index, option.rect);
    // The laid-out lines fit the width they were given.
    QTextLayout check;
    // Laying the text out again at the width the layout gave must not come out wider, nor taller
    // than the text area.
    const int natural = BubbleLayout::layoutText(check, text, option.font, l.textWidth);
    EXPECT_LE(natural, l.textWidth) << qPrintable(text);
    EXPECT_LE(int(std::ceil(check.boundingRect().height())), l.text.height()) << qPrintable(text);
    EXPECT_TRUE(l.bubble.contains(l.text)) << qPrintable(text);
    int inked = 0, outside = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A loose test for red catches anti-aliased edges of the glyphs as well as their solid
            // parts.
            if (c.red() > 200 && c.green() < 150 && c.blue() < 150) {
                ++inked;
                // A one-pixel margin around the text area allows for glyph edges that fall just
                // past it.
                if (!l.text.adjusted(-1, -1, 1, 1).contains(x, y))
                    ++outside;
            }
        }
    // The count must be positive, so a bubble that drew no text at all cannot pass as having drawn
    // it inside.
    EXPECT_GT(inked, 0) << qPrintable(text);
    EXPECT_EQ(outside, 0) << qPrintable(text);
}

TEST_F(BubbleListFixture, RightToLeftAndEmojiTextIsMeasuredAndDrawnInsideItsBubble)
{
    const QStringList texts{
        QStringLiteral("مرحبا بكم في الاجتماع، سنبدأ بعد خمس دقائق من فضلكم انتظروا قليلا ثم انضموا إلى الغرفة"),
        QStringLiteral("שלום לכולם, הפגישה נדחתה לשעה עשר וחצי בבוקר"),
        QStringLiteral(
            "🎉🎉 Party at 5! 👨‍👩‍👧‍👦 bring 🍕🍕🍕 and 🥤 "
            "👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽"),
        QStringLiteral("Mixed עברית and English with ✅ marks ✅✅ in one line that wraps around the bubble"),
        QStringLiteral("averyveryverylongwordwithoutanyspacesthatmustbreakanywhereinsteadofoverflowingthebubble"),
    };
    for (const QString &text : texts) {
        // Each text gets its own uid from its hash, while the same row 0 is reused for each text.
        auto m = message(QStringLiteral("t%1").arg(qHash(text)), chat, true, text);
        setRow(0, BubbleContent::of(*m));
        expectTextDrawnInside(*parts.delegate, model, text);
    }
}

TEST_F(BubbleTest, AStoredLocationOffTheEarthShowsAsItsTextNotAMap)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *uid;
        double latitude;
        double longitude;
        bool map;
    };
    // Latitudes from -90 to 90 and longitudes from -180 to 180, edges included, give a map;
    // anything outside, or not a number, gives a text bubble.
    const Case cases[] = {
        {"amsterdam", 52.3731, 4.8922, true}, {"edge", -90, 180, true}, {"lat91", 91, 4.9, false},
        {"lon181", 52.4, 181, false},         {"nan", nan, 4.9, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid);
        auto m = message(QString::fromLatin1(c.uid), chat, true, QVMessage::locationBodyText());
        m->setLatitude(NumberValue(c.latitude));
        m->setLongitude(NumberValue(c.longitude));
        const BubbleContent content = BubbleContent::of(*m);
        EXPECT_EQ(content.kind, c.map ? BubbleKind::location : BubbleKind::text);
        EXPECT_EQ(content.latitude.has_value(), c.map);
        EXPECT_EQ(content.longitude.has_value(), c.map);
        // A place outside those ranges shows the stored location body text; a valid one shows no
        // text beside its map.
        EXPECT_EQ(content.text, c.map ? QString() : QVMessage::locationBodyText());
        const BubbleLayout l = BubbleLayout::of(content, QString(), QRect(0, 0, 500, 0), QFont());
        // Only a bubble that keeps its coordinates lays out a map area.
        EXPECT_EQ(l.media.isNull(), !c.map);
    }
}

} // namespace

TEST_F(BubbleTest, AQuoteShowsItsAuthorAndALineByTheKindOfTheAnsweredMessage)
{
    auto question = message("question", chat, true, "the question", bea);
    auto own = message("own", chat, false, "my words");
    auto clip = message("clip", chat, true, "voice.m4a", bea);
    attach(clip, "voice.m4a", "audio/mp4", 1);
    auto place = message("place", chat, false, "[Location]");
    place->setLatitude(NumberValue(52.37));
    place->setLongitude(NumberValue(4.89));
    auto picture = message("picture", chat, true, QString(), bea);
    attach(picture, "view.png", "image/png", 0, true);
    writeBubbleTestPicture(QVAttachment::thumbnailFilePath("picture", "view.png"), QSize(40, 30), Qt::blue);
    auto report = message("report", chat, true, "report.pdf", bea);
    attach(report, "report.pdf", "application/pdf");
    // An attachment with no name and no body text leaves a quote with nothing to say, so no panel
    // is built for it.
    auto nameless = message("nameless", chat, true, QString(), bea);
    attach(nameless, QString(), "application/pdf");
    auto notice = main().insert<QVSystemMessage>();
    notice->setUid(QStringLiteral("notice"));
    notice->setText(QStringLiteral("Cai joined"));
    notice->setTime(QDateTime(QDate(2026, 3, 10), QTime(11, 0)));
    notice->setInConversation(chat.get());
    // The store is saved before the answers are built; each answer below looks its quote up by the
    // uid it was given.
    ASSERT_TRUE(main().save());

    // Prefixed to the location quote's text before "Location".
    const QString pin = QString::fromUtf8("\xF0\x9F\x93\x8D");
    const struct Case {
        const char *quoted;
        bool panel;
        QString name, userId, text;
        bool picture;
        QString typeImage;
    } cases[] = {
        {"question", true, "Bea", "2002", "the question", false, ""},
        {"own", true, "You", "1001", "my words", false, ""},
        {"clip", true, "Bea", "2002", "Audio clip", false, ""},
        {"place", true, "You", "1001", pin + "Location", false, ""},
        {"picture", true, "Bea", "2002", "view.png", true, ""},
        {"report", true, "Bea", "2002", "report.pdf", false, "file_cell_icon_pdf"},
        // Nothing to say of the quote: no panel at all.
        {"nameless", false, "", "", "", false, ""},
        {"notice", false, "", "", "", false, ""},
        // Not in the store: said so, without an author or picture.
        {"gone", true, "", "", "Preview unavailable", false, ""},
    };
    for (const Case &c : cases) {
        auto answer = message(QStringLiteral("re-") + QLatin1String(c.quoted), chat, false, "the answer");
        answer->setReplyTo(QLatin1String(c.quoted));
        const BubbleContent content = BubbleContent::of(*answer);
        SCOPED_TRACE(c.quoted);
        ASSERT_EQ(content.hasReply, c.panel);
        EXPECT_EQ(content.replyName, c.name);
        EXPECT_EQ(content.replyUserId, c.userId);
        EXPECT_EQ(content.replyText, c.text);
        EXPECT_EQ(content.replyPicturePath,
                  c.picture ? QVAttachment::thumbnailFilePath("picture", "view.png") : QString());
        EXPECT_EQ(content.replyTypeImageName, c.typeImage);
        // The quoted uid is kept only when a panel exists for a stored message, so "gone" keeps
        // none.
        EXPECT_EQ(content.replyUid, c.panel && QLatin1String(c.quoted) != "gone" ? QString::fromLatin1(c.quoted) : QString());
        // The panel draws the author's picture beside a quote with an author; the picture area for pictures
        // and files.
        const BubbleLayout l = BubbleLayout::of(content, QString(), QRect(0, 0, 600, 0), QFont());
        EXPECT_EQ(l.reply.isNull(), !c.panel);
        // The author's picture is 30 by 30 and appears only when the quote has an author.
        EXPECT_EQ(l.replyAvatar.size(), c.name.isEmpty() ? QSize(0, 0) : QSize(30, 30));
        // Pictures and files both get a 48-by-48 area in the panel: the picture itself or the
        // file's type icon.
        EXPECT_EQ(l.replyPicture.size(), c.picture || !c.typeImage.isEmpty() ? QSize(48, 48) : QSize(0, 0));
    }
    // Read out as drawn: an unavailable quote has no author to name.
    auto lost = message("lost", chat, true, "still here");
    lost->setReplyTo("gone");
    // With no author the read-out says "in reply to:" with nothing between the words and the
    // colon.
    EXPECT_EQ(BubbleContent::of(*lost).accessibleText(),
              "in reply to: Preview unavailable, still here, " + QLocale().toString(QTime(12, 0), shortTimeFormat()));
}

TEST_F(BubbleTest, ASystemLineShowsItsTimeUnderItsText)
{
    auto notice = main().insert<QVSystemMessage>();
    notice->setUid(QStringLiteral("notice"));
    notice->setText(QStringLiteral("Cai joined the group"));
    notice->setTime(QDateTime(QDate(2026, 3, 10), QTime(9, 41)));
    notice->setInConversation(group.get());
    const BubbleContent content = BubbleContent::of(*notice);
    ASSERT_EQ(content.kind, BubbleKind::system);
    const BubbleLayout l = BubbleLayout::of(content, QString(), QRect(0, 0, 600, 0), QFont());
    ASSERT_FALSE(l.footer.isNull());
    // The time is laid out below the text and inside the line's bubble, and the row's height
    // covers it.
    EXPECT_GT(l.footer.top(), l.text.top());
    EXPECT_TRUE(l.bubble.contains(l.footer));
    EXPECT_GE(l.height, l.footer.bottom() + 1);
    // Without a time the line is its text alone.
    BubbleContent timeless = content;
    timeless.time = QDateTime();
    // An invalid time leaves no footer at all.
    EXPECT_TRUE(BubbleLayout::of(timeless, QString(), QRect(0, 0, 600, 0), QFont()).footer.isNull());
}

TEST(BubbleMediaAvatars, APersonsPictureIsReadOffTheMainThreadOnceAndThenDrawn)
{
    BubbleMedia media;
    QImage bea(8, 8, QImage::Format_RGB32);
    bea.fill(Qt::green);
    std::atomic<int> loads{0};
    std::atomic<bool> offMain{true};
    QThread *mainThread = QThread::currentThread();
    // The lookup says whether a user has a picture; the loader it returns is the work run off the
    // main thread.
    media.setAvatarLookup([&](const QString &userId) -> BubbleMedia::AvatarLoader {
        if (userId != "2002")
            return {}; // no avatar
        // The image is captured by value, so the loader keeps its own copy whenever it runs.
        return [&, bea] {
            ++loads;
            // Stays true only if every call of the loader ran on a thread other than the main one.
            offMain = offMain && QThread::currentThread() != mainThread;
            return bea;
        };
    });
    QSignalSpy ready(&media, &BubbleMedia::avatarReady);
    EXPECT_TRUE(media.avatar("2002").isNull()); // asked: comes later
    // A second ask while the first is still pending starts no second read: the load count stays at
    // 1.
    EXPECT_TRUE(media.avatar("2002").isNull()); // asked again meanwhile: one read
    ASSERT_EVENTUALLY(ready.size(), 1);
    EXPECT_EQ(ready.at(0).at(0).toString(), "2002");
    // Once ready, the picture comes from the cache without loading again.
    EXPECT_EQ(media.avatar("2002"), bea);
    EXPECT_EQ(loads.load(), 1);
    EXPECT_TRUE(offMain.load());
    EXPECT_TRUE(media.avatar("3003").isNull());
    // Nothing is left pending after the one load, and the user without a picture adds none.
    EXPECT_EQ(media.pending(), 0);
}

TEST_F(BubbleListFixture, AWebLinkInAMessageOpensByClickAndFromTheKeyboardOthersDoNot)
{
    BubbleLinkOpener opened;
    QDesktopServices::setUrlHandler("http", &opened, "open");
    QDesktopServices::setUrlHandler("https", &opened, "open");
    // The handlers are removed when the test ends, even when an assertion returns early, so later
    // tests open links normally.
    const auto unset = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("https");
    });
    const QString one = QStringLiteral("Agenda at https://zelvo.example/agenda?id=7 for all");
    const QString two = QStringLiteral("See www.zelvo.example and https://zelvo.example/b, not ftp://zelvo.example/c");
    setRow(0, BubbleContent::of(*message("one", chat, true, one)));
    setRow(1, BubbleContent::of(*message("two", chat, true, two)));
    setRow(2, BubbleContent::of(*message("none", chat, true, "javascript:alert(1) file:///etc/passwd")));
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view, tarnel::test::kStateWaitMs));
    EXPECT_EQ(parts.delegate->linksOf(model.index(0, 0)), QStringList{"https://zelvo.example/agenda?id=7"});
    EXPECT_EQ(parts.delegate->linksOf(model.index(1, 0)),
              QStringList({"www.zelvo.example", "https://zelvo.example/b"}));
    // Script and file addresses are not links at all.
    EXPECT_EQ(parts.delegate->linksOf(model.index(2, 0)), QStringList());

    // A click on the address opens it; a click on the words beside it does not.
    const QModelIndex first = model.index(0, 0);
    const QRect rect = view.visualRect(first);
    const BubbleLayout l = parts.delegate->layoutOf(first, rect);
    // The laid-out text is the one the delegate keeps for this uid, text, font and width, so
    // positions found in it match what was painted.
    const BubbleTextLayouts::Laid &laid = parts.delegate->textLayouts().laid("one", one, view.font(), l.layoutWidth);
    ASSERT_EQ(laid.links.size(), 1);
    const QTextLine line = laid.layout.lineAt(0);
    const int start = laid.links.first().start;
    // Three characters into the link lands inside it, halfway down the first line; two characters
    // into the text lands on the words before it.
    const QPoint onLink = l.textOrigin
        + QPoint(int(line.cursorToX(start + 3)), int(line.y() + line.height() / 2));
    const QPoint onWords = l.textOrigin + QPoint(int(line.cursorToX(2)), int(line.y() + line.height() / 2));
    // The link under a point is found from the same row rectangle the view uses.
    EXPECT_EQ(parts.delegate->linkAt(first, rect, onLink), "https://zelvo.example/agenda?id=7");
    click(onWords);
    EXPECT_TRUE(opened.urls.isEmpty());
    click(onLink);
    ASSERT_EQ(opened.urls.size(), 1);
    EXPECT_EQ(opened.urls.at(0), QUrl("https://zelvo.example/agenda?id=7"));

    // From the keyboard: Ctrl+L on the message opens its one link, named in the list's actions.
    ASSERT_TRUE(parts.openLink);
    EXPECT_TRUE(view.actions().contains(parts.openLink));
    // The ampersand marks L as the action's mnemonic.
    EXPECT_EQ(parts.openLink->text(), "Open &Link");
    view.setFocus();
    view.setCurrentIndex(first);
    // With a single link, Ctrl+L opens it at once with no menu.
    QTest::keyClick(&view, Qt::Key_L, Qt::ControlModifier);
    ASSERT_EQ(opened.urls.size(), 2);
    // Several links: a menu names each by its address; the chosen one opens ("www." ones as http).
    view.setCurrentIndex(model.index(1, 0));
    QTest::keyClick(&view, Qt::Key_L, Qt::ControlModifier);
    // With several links a menu with this object name lists each by its address, in the order they
    // appear in the text.
    auto *menu = view.findChild<QMenu *>("messageLinksMenu");
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions().at(0)->text(), "www.zelvo.example");
    menu->actions().at(0)->trigger();
    // Triggering an action does not close the menu on its own, so it is closed here before the
    // next key press.
    menu->close();
    ASSERT_EQ(opened.urls.size(), 3);
    EXPECT_EQ(opened.urls.at(2), QUrl("http://www.zelvo.example"));
    // A message without a web link opens nothing.
    view.setCurrentIndex(model.index(2, 0));
    QTest::keyClick(&view, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(opened.urls.size(), 3);
    // Opening by address refuses schemes other than web ones, and opens nothing for them.
    EXPECT_FALSE(openMessageLink("ftp://zelvo.example/c"));
    EXPECT_FALSE(openMessageLink("javascript:alert(1)"));
    EXPECT_EQ(opened.urls.size(), 3);
}

#include "bubbles_test.moc"
