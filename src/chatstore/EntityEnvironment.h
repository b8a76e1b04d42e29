#pragma once

#include "chatstore/StoreTypes.h"

#include <memory>

namespace tarnel {
class AvatarImageSource;
class PhonebookNames;
class QVXNetworkRequestDelegate;
class QVXPhonebookManager;
class QVXUserProfile;
} // namespace tarnel

namespace tarnel::chatstore {

class LPContactManager;
class QVXPersistenceController;

// What the entity classes read of the signed-in session, which lives in the layers above the store: the chat
// engine's shared manager (its phonebook and its local contact) and the root manager (the signed-in account
// and its avatar manager). The chat engine installs one when it starts and removes it when it stops; without
// one every answer is empty, so names fall back to user ids and no avatar or notification key is formed. The
// address book is the exception: it is reached through the process-wide LPContactManager either way.
//
// Whether SMS chat is on comes from tarnel::SmsFeature (directory), which the chat engine sets up likewise.
class EntityEnvironment
{
public:
    virtual ~EntityEnvironment() = default;

    // The chat engine's phonebook, on the main thread only (its records and indexes are that thread's): on any
    // other thread the answer is null, and the names come from phonebookNames().
    QVXPhonebookManager *phonebookManager() const;
    // The phonebook's names for chat users, kept in step with its records; any thread.
    virtual std::shared_ptr<const PhonebookNames> phonebookNames() const { return nullptr; }
    // The chat engine's local contact: the signed-in user's own contact in the store it works on.
    virtual ObjectId localContactId() const { return {}; }
    // The signed-in account of the root manager.
    virtual std::shared_ptr<const QVXUserProfile> userProfile() const { return nullptr; }
    // The root manager's avatar manager; null before sign-in.
    virtual AvatarImageSource *avatarManager() const { return nullptr; }
    // The way to the desktop's address book: by default the process-wide LPContactManager, which finds
    // contacts once the signed-in session has given it its address-book provider. Never null.
    virtual const LPContactManager *contactManager() const;

    // ---- What attachment transfers need of the chat engine's shared manager (main thread).
    // The chat manager's network token; by default the signed-in account's. An empty one starts no transfer.
    virtual QString networkToken() const;
    // Who hears how an attachment upload ends (the chat manager); null: nobody does, though a successful
    // upload still records the server's values in the attachment.
    virtual QVXNetworkRequestDelegate *attachmentUploadDelegate() const { return nullptr; }
    // The store stack an upload reads its attachment from and saves it to (the database manager's).
    virtual QVXPersistenceController *persistenceController() const { return nullptr; }
    // The chat manager's set of file ids whose thumbnails are being fetched.
    virtual void addFileIdOfFetchingThumbnail(const QString &fileId) const { Q_UNUSED(fileId) }
    virtual void removeFileIdOfFetchingThumbnail(const QString &fileId) const { Q_UNUSED(fileId) }

protected:
    // The phonebook behind phonebookManager(), asked on the main thread only.
    virtual QVXPhonebookManager *mainThreadPhonebook() const { return nullptr; }

public:
    // Safe from any thread; null removes the installed one.
    static void install(std::shared_ptr<const EntityEnvironment> environment);
    // The installed environment, or an empty one; never null.
    static std::shared_ptr<const EntityEnvironment> current();
};

} // namespace tarnel::chatstore
