#pragma once

// What the fuzz targets of the chat server's replies share: a chat store of the signed-in user "1001" with one
// partner ("2001", a conversation with messages "m1" … "m4", sent by the user) and one group of three ("g1",
// messages "gm1" and "gm2"), the database manager over it, and quiet logs. The messages' states are put back
// before every input, so each input meets the same store.
#include "chatstore/Context.h"
#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVXPersistenceController.h"
#include "fuzz/ChatFuzzSetup.h"
#include "foundation/Console.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <cstdlib>
#include <memory>

inline void replyFuzzCheck(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "chat reply fuzz: %s\n", what);
        std::abort();
    }
}

struct ChatReplyStore {
    static inline const QStringList kChatUids{"m1", "m2", "m3", "m4"};
    static inline const QStringList kGroupUids{"gm1", "gm2"};

    ChatReplyStore()
    {
        controller =
            std::make_shared<tarnel::chatstore::QVXPersistenceController>(QStringLiteral("reply.fuzz.example"));
        replyFuzzCheck(controller->isLoaded(), "the store did not open");
        database = std::make_shared<tarnel::chatstore::QVChatDatabaseManager>(controller, QStringLiteral("1001"));
        local = database->localContact();
        replyFuzzCheck(local != nullptr, "no local contact");
        using namespace tarnel::chatstore;
        Context *c = controller->mainContext();
        auto partner = QVContact::contactWithUserId(QStringLiteral("2001"), QString(), c, true);
        auto third = QVContact::contactWithUserId(QStringLiteral("2002"), QString(), c, true);
        auto chat = QVConversation::conversationWith(local.get(), partner.get(), c, true);
        auto group =
            QVGroupConversation::groupConversationWithGroupId(QStringLiteral("g1"), QString(), local.get(), c, true);
        group->setParticipants({local, partner, third});
        qint64 at = 1700000000000;
        for (const QString &uid : kChatUids)
            add(uid, chat.get(), at += 60000);
        for (const QString &uid : kGroupUids)
            add(uid, group.get(), at += 60000);
        replyFuzzCheck(c->save(), "cannot save the store");
    }

    void add(const QString &uid, const tarnel::chatstore::QVConversation *in, qint64 ms)
    {
        auto m = controller->mainContext()->insert<tarnel::chatstore::QVMessage>();
        m->setUid(uid);
        m->setText(QStringLiteral("hello"));
        m->setTime(QDateTime::fromMSecsSinceEpoch(ms));
        m->setIsIncoming(false);
        m->setInConversation(in);
    }

    tarnel::chatstore::QVMessagePtr message(const QString &uid) const
    {
        return tarnel::chatstore::QVMessage::messageWithUid(uid, local.get(), controller->mainContext());
    }

    // Every message unread, undelivered and unread by the others again, saved.
    void reset()
    {
        for (const QStringList *uids : {&kChatUids, &kGroupUids}) {
            for (const QString &uid : *uids) {
                auto m = message(uid);
                replyFuzzCheck(m != nullptr, "a message of the store is gone");
                m->setIsRead(false);
                m->setIsDelivered(false);
                m->setIsReadByRemote(false);
            }
        }
        replyFuzzCheck(controller->mainContext()->save(), "cannot save the reset");
    }

    std::shared_ptr<tarnel::chatstore::QVXPersistenceController> controller;
    std::shared_ptr<tarnel::chatstore::QVChatDatabaseManager> database;
    tarnel::chatstore::QVContactPtr local;
};

inline void setUpChatReplyFuzzing(int *argc, char ***argv)
{
    setUpChatFuzzing();
    tarnel::console::setOutputForTesting([](const QString &) {});
    if (!QCoreApplication::instance())
        new QCoreApplication(*argc, *argv);
}

inline ChatReplyStore &chatReplyStore()
{
    static ChatReplyStore store;
    return store;
}
