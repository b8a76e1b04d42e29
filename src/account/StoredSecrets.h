#pragma once

#include "foundation/StoredPasswordKey.h"

namespace tarnel {

// The start of the stored secrets, once per run, on the main thread, before anything opens a stored password
// or the network token: asks the desktop keychain for the envelopes' secret (StoredPasswordKey), then seals
// again, under what the run uses, a token still kept in plain text and, with the keychain's secret at hand,
// every envelope sealed with the setting's password (the account record's passwords and token, the saved
// profiles' passwords). That second part runs until it once went through completely, and again after a run
// without the keychain sealed something. Answers where the run's secret comes from.
StoredPasswordKey::Source prepareStoredSecrets(int keychainTimeoutMs = StoredPasswordKey::kDefaultTimeoutMs);

// Whether anything sealed is stored (the account record's passwords or token, a saved profile's password):
// then the keychain must be asked before anything is read. With
// nothing stored (a first start, or signed out without saved profiles) nothing can be opened, so the program
// asks it only once a sign-in comes near; what is sealed before that is sealed again once it has answered.
bool storedSecretsPresent();

} // namespace tarnel
