#pragma once

#include "chatstore/PersistentContainer.h"
#include "chatstore/QVAttachment.h"
#include "chatstore/QVContact.h"
#include "chatstore/QVConversation.h"
#include "chatstore/QVGroupConversation.h"
#include "chatstore/QVMessage.h"
#include "chatstore/QVSystemMessage.h"
#include "support/LogCapture.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace tarnel::test {

// A chat store on a file of the test's private home, opened as a container with its main context.
class StoreTest : public testing::Test
{
public:
    void SetUp() override;
    void TearDown() override;
    void reopen();
    QString path() const { return m_path; }
    chatstore::Context &main() { return *m_container->viewContext(); }
    chatstore::SqliteStore &store() { return *m_container->store(); }
    // Rows of a table as the file holds them, read on a connection of its own.
    qint64 rowsOnDisk(const QString &sql);

    chatstore::QVContactPtr contact(chatstore::Context &c, const QString &userId, const QString &server = {});
    chatstore::QVConversationPtr conversation(chatstore::Context &c, const chatstore::QVContactPtr &local,
                                              const chatstore::QVContactPtr &remote);
    chatstore::QVMessagePtr message(chatstore::Context &c, const chatstore::QVConversationPtr &conversation,
                                    const QString &uid, qint64 msecs, bool read = true);

    QString m_path;
    std::shared_ptr<chatstore::PersistentContainer> m_container;
};

} // namespace tarnel::test
