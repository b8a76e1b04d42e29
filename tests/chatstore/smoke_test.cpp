/*
 * Builds two contacts, a conversation between them and two messages in the main context, and
 * checks the last message and the message count. It then saves, counts the message rows on disk,
 * reopens the store and fetches the single conversation back to check that its last message and
 * remote contact were kept.
 */
#include "helpers/StoreFixture.h"

using namespace tarnel::chatstore;

namespace tarnel::test {

TEST_F(StoreTest, Smoke)
{
    auto me = contact(main(), QStringLiteral("1001"));
    auto you = contact(main(), QStringLiteral("2001"));
    auto conv = conversation(main(), me, you);
    auto m1 = message(main(), conv, QStringLiteral("a"), 1000);
    auto m2 = message(main(), conv, QStringLiteral("b"), 2000, false);
    EXPECT_EQ(conv->lastMessage(), m2);
    EXPECT_EQ(conv->messages().size(), 2u);
    ASSERT_TRUE(main().save());
    EXPECT_EQ(rowsOnDisk("SELECT count(*) FROM QVMessage"), 2);
    reopen();
    auto convs = main().fetchAs<QVConversation>(QVConversation::fetchRequest());
    ASSERT_EQ(convs.size(), 1u);
    EXPECT_EQ(convs[0]->lastMessage()->uid(), QStringLiteral("b"));
    EXPECT_EQ(convs[0]->remoteContact()->userId(), QStringLiteral("2001"));
}

} // namespace tarnel::test
