/*
 * Builds the bundle of services handed to the screens from the root manager. Pointers are taken
 * from the root at the time of the call, while the callbacks reach the root later through a
 * guarded pointer and do nothing, or answer empty, once it has gone.
 */
#include "ui/common/ScreenServices.h"

#include "calling/CallManager.h"
#include "calling/QVKCallCenter.h"
#include "calling/SpokesClient.h"
#include "chat/QVChatManager.h"
#include "directory/ContactNameResolver.h"
#include "directory/QVKAvatarManager.h"
#include "directory/QVXPhonebookManager.h"
#include "foundation/LogFiles.h"
#include "pbx/MMConferenceManager.h"
#include "pbx/QVNumberingPlanDataManager.h"
#include "shell/QVKRootManager.h"
#include "ui/maps/MapServices.h"

namespace tarnel {

SessionServices SessionServices::of(const QVKRootManager &root)
{
    SessionServices services;
    services.userProfile = root.userProfile();
    services.callManager = root.callManager();
    services.callCenter = root.callCenter();
    services.contactNameResolver = root.contactNameResolver();
    services.phonebookManager = root.phonebookManager();
    services.contactStore = root.contactStoreProvider();
    services.avatarManager = root.avatarManager();
    // The one place the chat manager is handed to the screens: guarding it needs the whole type here, while the
    // screens reach it only in the narrow roles of chat/ChatRoles.h.
    services.chatManager = root.chatManager();
    services.databaseManager = root.databaseManager();
    services.numberingPlan = root.dataManager();
    services.conferenceManager = root.conferenceManager();
    // QPointer needs a non-const object. The root is only watched here, never changed, and each
    // callback below checks that it is still there before use.
    const QPointer<QVKRootManager> weakRoot(const_cast<QVKRootManager *>(&root));
    services.setUpLogger = [weakRoot] {
        if (weakRoot)
            weakRoot->setUpLogger();
    };
    services.removeLogger = [weakRoot] {
        if (weakRoot)
            weakRoot->removeLogger();
    };
    // Null once the root has gone, so callers check it before touching the list.
    services.urlActions = [weakRoot]() -> QList<URLAction> * { return weakRoot ? &weakRoot->urlActions() : nullptr; };
    services.callEngineStarting = [weakRoot] { return weakRoot && weakRoot->isCallEngineStarting(); };
    services.logsFolder = [weakRoot] {
        // An empty path when the root or its file logger is missing.
        const auto file = weakRoot ? weakRoot->fileLogger() : nullptr;
        return file ? file->folder() : QString();
    };
    services.muteHeadset = [weakRoot](bool mute) {
        // Without a headset client the mute request is dropped.
        if (weakRoot && weakRoot->spokesClient())
            weakRoot->spokesClient()->muteHeadSet(mute);
    };
    // Reports unmuted when the root or its headset client is missing.
    services.headsetMuted = [weakRoot] { return weakRoot && weakRoot->spokesClient() && weakRoot->spokesClient()->isHeadSetMuted(); };
    // Does not go through the root, so it keeps answering after the root has gone.
    services.mapServices = [] { return maps::MapServices::shared(); };
    return services;
}

} // namespace tarnel
