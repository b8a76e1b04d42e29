#pragma once

#include "StoreFixture.h"

#include "account/QVXUserProfile.h"
#include "chatstore/EntityEnvironment.h"
#include "directory/AvatarImageSource.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/XmppDomainLookup.h"

#include <QHash>
#include <QImage>

#include <functional>
#include <memory>
#include <vector>

namespace tarnel::test {

// Two sites: the user's own ("zelvo.local", no server name in chat addresses) and "site-b"
// ("site-b.example"). Every other domain and server name is unknown.
class TwoSiteDomains final : public XmppDomainLookup
{
public:
    QString serverNameOfXmppDomain(const QString &domain) const override;
    QString xmppDomainOfServerName(const QString &serverName) const override;
};

// The avatar manager at its edge: a cache the test fills, and downloads the test completes.
class FakeAvatars final : public AvatarImageSource
{
public:
    struct Download {
        QString identifier;
        bool isGroup;
        bool fullSize;
        std::function<void(const QImage &)> completion;
    };
    QUrl avatarURL(const QString &identifier, bool isGroup, bool fullSize) const override;
    QImage cachedAvatarImage(const QString &key) const override { return cache.value(key); }
    void downloadAvatar(const QString &identifier, bool isGroup, bool fullSize,
                        std::function<void(const QImage &)> completion) override
    {
        downloads.push_back({identifier, isGroup, fullSize, std::move(completion)});
    }

    QHash<QString, QImage> cache;
    std::vector<Download> downloads;
};

class TestEnvironment final : public chatstore::EntityEnvironment
{
public:
    QVXPhonebookManager *mainThreadPhonebook() const override { return phonebook; }
    std::shared_ptr<const PhonebookNames> phonebookNames() const override
    {
        return phonebook ? phonebook->names() : nullptr;
    }
    chatstore::ObjectId localContactId() const override { return localContact; }
    std::shared_ptr<const QVXUserProfile> userProfile() const override { return profile; }
    AvatarImageSource *avatarManager() const override { return avatars; }

    QVXPhonebookManager *phonebook = nullptr;
    chatstore::ObjectId localContact;
    std::shared_ptr<const QVXUserProfile> profile;
    AvatarImageSource *avatars = nullptr;
};

// A store with the signed-in session the entity classes read: extension 1001 on "pbx.example.com" (XMPP
// user "1001"), its local contact, a real phonebook, the two-site domain mapping and a fake avatar manager.
// SMS chat is off until smsOn().
class EntityTest : public StoreTest
{
public:
    void SetUp() override;
    void TearDown() override;

    void smsOn(bool on = true);
    // A phonebook record (not saved) with a chat user and names.
    QVXPhonebookRecordPtr addRecord(const QString &id, const QString &imUser, const QString &first, const QString &last,
                                    const QString &server = {});

    std::shared_ptr<QVXUserProfile> profile;
    std::unique_ptr<QVXPhonebookManager> phonebook;
    FakeAvatars avatars;
    TwoSiteDomains domains;
    std::shared_ptr<TestEnvironment> environment;
    chatstore::QVContactPtr local;
};

} // namespace tarnel::test
