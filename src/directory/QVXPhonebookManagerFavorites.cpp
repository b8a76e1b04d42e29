// The favourite records of QVXPhonebookManager: the identifier set in the standard store and its upload.
#include "directory/QVXPhonebookManager.h"

#include "account/QVXUserProfile.h"
#include "directory/QVXUpdateFavContactRequest.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <QStringList>

namespace tarnel {

namespace {
const tarnel::Logger kQVXPhonebookManagerFavoritesLog("QVXPhonebookManager");
}

QString QVXPhonebookManager::favoriteContactsKey() const
{
    // The key names the account, so each extension on the machine keeps favourites of its own.
    return QStringLiteral("com.corvanta.key.favorite.contact")
        + QStringLiteral(":%1.%2").arg(m_profile ? m_profile->server() : QString(),
                                       m_profile ? m_profile->extension() : QString());
}

void QVXPhonebookManager::loadFavContactIds()
{
    const QStringList stored = StandardDefaults().stringArray(favoriteContactsKey());
    m_internalFavContactIds = QSet<QString>(stored.begin(), stored.end());
}

void QVXPhonebookManager::storeFavContactIds()
{
    QVariantList ids;
    ids.reserve(m_internalFavContactIds.size());
    for (const QString &id : std::as_const(m_internalFavContactIds))
        ids.append(id);
    StandardDefaults().setArray(favoriteContactsKey(), ids);
}

void QVXPhonebookManager::addContactIdToLocalFav(const QString &recordId)
{
    m_internalFavContactIds.insert(recordId);
    storeFavContactIds();
}

void QVXPhonebookManager::removeContactIdFromFav(const QString &recordId)
{
    m_internalFavContactIds.remove(recordId);
    storeFavContactIds();
}

QList<QVXPhonebookRecordPtr> QVXPhonebookManager::allFavoriteLocalRecord() const
{
    QList<QVXPhonebookRecordPtr> favorites;
    if (m_internalFavContactIds.isEmpty())
        return favorites;
    for (const Slot &slot : m_list) {
        if (slot.record && slot.record->isLocal() && m_internalFavContactIds.contains(slot.record->recordId()))
            favorites.append(slot.record);
    }
    return favorites;
}

void QVXPhonebookManager::uploadFavContactIdsWithCompletion(std::function<void(bool)> completion)
{
    m_uploadFavContactCompletion = std::move(completion);
    if (!allowsPhonebook()) {
        // An account without the phonebook right sends nothing about it; the caller hears of the refusal.
        kQVXPhonebookManagerFavoritesLog.error("the account may not use the phonebook: favourites are not sent");
        QMetaObject::invokeMethod(
            this, [this] { finishFavUpload(nullptr, false); }, Qt::QueuedConnection);
        return;
    }
    auto request = QVXNetworkTokenRequest::create<tarnel::QVXUpdateFavContactRequest>(
        m_profile ? m_profile->networkToken() : QString(), allFavoriteLocalRecord());
    if (!request) {
        // Without a token nothing can be sent; the caller still hears of it, later, as from a request.
        kQVXPhonebookManagerFavoritesLog.error("no token to upload favourites with");
        QMetaObject::invokeMethod(
            this, [this] { finishFavUpload(nullptr, false); }, Qt::QueuedConnection);
        return;
    }
    request->setDelegate(this);
    request->start();
}

bool QVXPhonebookManager::finishFavUpload(QVXNetworkRequest *request, bool success)
{
    if (request && !dynamic_cast<tarnel::QVXUpdateFavContactRequest *>(request))
        return false;
    auto completion = std::move(m_uploadFavContactCompletion);
    m_uploadFavContactCompletion = nullptr;
    if (completion)
        completion(success);
    return true;
}

} // namespace tarnel
