// The refreshes of groups in flight: one per group (an empty server name as none), an ask meanwhile joining it as
// one more with the newest action id, a change made here making the reply in flight stale.
#include "chat/GroupRefreshes.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace tarnel::chat;

TEST(GroupRefreshes, OnePerGroupAndAnAskMeanwhileIsOneMoreOnceItEnds)
{
    QStringList asked;
    GroupRefreshes refreshes([&](const QString &id, const QString &server, const QString &action) {
        // A null action id is written as "-", so the expectations can tell an ask with no action
        // id from one that carries one.
        asked << id + u'|' + server + u'|' + (action.isNull() ? QStringLiteral("-") : action);
    });
    // begin returns true only for the call that claims a group with no refresh in flight. A null
    // server name and an empty one name the same group, while "site-b" names another.
    EXPECT_TRUE(refreshes.begin("7", QString()));
    EXPECT_FALSE(refreshes.begin("7", QStringLiteral(""))) << "an empty server name is none";
    EXPECT_TRUE(refreshes.begin("7", "site-b")) << "another site's group of the same id";
    EXPECT_FALSE(refreshes.begin("7", QString(), "inv-1"));
    EXPECT_FALSE(refreshes.begin("7", QString(), "inv-2"));
    // A begin without an action id does not replace the "inv-2" already given, as the ask at end
    // shows.
    EXPECT_FALSE(refreshes.begin("7", QString()));
    // Ending with asks pending calls back once, with the last action id given ("inv-2" beats
    // "inv-1"). The group is then no longer in flight, so the callback is left to begin the new
    // refresh itself.
    refreshes.end("7", QString());
    EXPECT_EQ(asked, QStringList{"7||inv-2"}) << "one more, with the newest action id";
    EXPECT_FALSE(refreshes.isInFlight("7", QString())) << "the one asked again claims the group itself";
    refreshes.end("7", "site-b");
    EXPECT_EQ(asked.size(), 1) << "nothing was asked meanwhile";
    // Group 9 was never begun.
    refreshes.end("9", QString());
    EXPECT_EQ(asked.size(), 1) << "an end of nothing in flight asks nothing";
}

TEST(GroupRefreshes, AChangeMadeHereEndsTheReplyInFlightUnmergedAndAsksAgain)
{
    QStringList asked;
    GroupRefreshes refreshes([&](const QString &id, const QString &, const QString &action) {
        asked << id + u'|' + (action.isNull() ? QStringLiteral("-") : action);
    });
    // A change made before the refresh begins does not make its reply stale.
    refreshes.changedHere("5", QString());
    EXPECT_TRUE(refreshes.begin("5", QString()));
    EXPECT_FALSE(refreshes.endIfStale("5", QString(), "join-1")) << "no change since it was asked";
    refreshes.changedHere("5", QString());
    // Only a change made after begin makes the reply stale. The refresh then ends and is asked
    // again with the reply's action id.
    EXPECT_TRUE(refreshes.endIfStale("5", QString(), "join-1"));
    EXPECT_EQ(asked, QStringList{"5|join-1"}) << "asked again with the reply's action id";

    EXPECT_TRUE(refreshes.begin("6", QString(), "inv-9"));
    EXPECT_FALSE(refreshes.begin("6", QString(), "inv-10"));
    refreshes.changedHere("6", QString());
    // "inv-10" was given while "inv-9" was in flight, so the new ask carries "inv-10" rather than
    // the reply's id.
    EXPECT_TRUE(refreshes.endIfStale("6", QString(), "inv-9"));
    EXPECT_EQ(asked.last(), "6|inv-10") << "a newer action id given meanwhile goes with it";

    EXPECT_TRUE(refreshes.begin("8", QString()));
    // abandon frees the group without asking again, so the second begin succeeds and the ask count
    // stays 2.
    refreshes.abandon("8", QString());
    EXPECT_TRUE(refreshes.begin("8", QString()));
    // clear drops every refresh in flight and asks for none of them.
    refreshes.clear();
    EXPECT_FALSE(refreshes.isInFlight("8", QString()));
    EXPECT_EQ(asked.size(), 2);
}
