#pragma once

#include "chatstore/QVChatDatabaseManager.h"
#include "chatstore/QVGroupConversation.h"
#include "foundation/NotificationCenter.h"
#include "support/LogCapture.h"

#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tarnel::test {

// A chat database manager for extension 1001 on "pbx.example.com", its store a real file below the test's
// private home, and helpers that fill that store through the manager's main context.
class ManagerTest : public testing::Test
{
public:
    static constexpr const char *kServer = "pbx.example.com";

    void SetUp() override;
    void TearDown() override;

    chatstore::QVChatDatabaseManager &manager() { return *m_manager; }
    chatstore::Context &main() { return *m_manager->persistenceController()->mainContext(); }
    const chatstore::QVContactPtr &local() { return m_local; }
    // Replaces the manager with a new one for the same store (the old one goes first).
    void recreate(const QString &userId = QStringLiteral("1001"));
    void save() { ASSERT_TRUE(main().save()); }

    chatstore::QVContactPtr contact(const QString &userId, const QString &server = {});
    chatstore::QVConversationPtr conversation(const chatstore::QVContactPtr &remote,
                                              const chatstore::QVContactPtr &owner = nullptr);
    chatstore::QVGroupConversationPtr group(const QString &groupId, const QString &server = {},
                                            const chatstore::QVContactPtr &owner = nullptr, bool member = true);
    // A message at `seconds` after a fixed moment; becomes the conversation's last message when newer.
    chatstore::QVMessagePtr message(const chatstore::QVConversationPtr &conversation, const QString &uid,
                                    qint64 seconds, bool incoming = true, int state = 0, bool read = true,
                                    const QString &text = {});
    // An attachment for a message, with its file and thumbnail written where the attachment files live.
    chatstore::QVAttachmentPtr attach(const chatstore::QVMessagePtr &message, const QString &fileName,
                                      const QByteArray &bytes = "file bytes", bool writeFiles = true);
    static QDateTime at(qint64 seconds);

    // Rows on disk, read on a connection of its own.
    qint64 rowsOnDisk(const QString &sql);
    QString storePath() const;

    std::unique_ptr<chatstore::QVChatDatabaseManager> m_manager;
    chatstore::QVContactPtr m_local;
};

// Records one notification name: the posts, their objects and user infos, and the thread they came on.
class NotificationRecorder
{
public:
    explicit NotificationRecorder(const char *name);
    ~NotificationRecorder();
    int count() const { return int(posts.size()); }

    std::vector<Notification> posts;
    std::vector<std::thread::id> threads;

private:
    QObject m_context;
};

} // namespace tarnel::test
