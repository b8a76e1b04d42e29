/*
 * Fetches the keychain's secret for this run, then reseals the pending token, the account record
 * and the saved profiles, and reports where the secret came from.
 */
#include "account/StoredSecrets.h"

#include "account/QVProfileManager.h"
#include "account/QVXUserProfile.h"

namespace tarnel {

StoredPasswordKey::Source prepareStoredSecrets(int keychainTimeoutMs)
{
    const StoredPasswordKey::Source source = StoredPasswordKey::fetchFromKeychain(keychainTimeoutMs);
    const bool pending = StoredPasswordKey::resealPending();
    const bool record = QVXUserProfile::resealStored();
    const bool profiles = QVProfileManager::resealSavedPasswords();
    // All three reseals run first, so one failing does not stop the others; the reseal counts as
    // finished only when every one succeeded.
    if (pending && record && profiles)
        StoredPasswordKey::markResealed();
    return source;
}

bool storedSecretsPresent()
{
    return QVXUserProfile::hasStoredSecrets() || QVProfileManager::hasSavedPasswords();
}

} // namespace tarnel
