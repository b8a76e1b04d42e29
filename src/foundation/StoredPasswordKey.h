#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnel {

// The password of the envelopes that hold the stored passwords, the saved profiles' passwords and the network
// token.
//
// The desktop keychain (Secret Service or KWallet, through QtKeychain) keeps a random secret made once per
// user, and the envelopes are sealed with it, so the settings files alone open nothing. The keychain is asked
// once per run: fetchFromKeychain(), on the main thread at start, before anything opens an envelope (the
// program's main does it through the account layer's prepareStoredSecrets()). The answer holds for the whole
// run; seal() and open() only read it and may be called on any thread.
//
// Without a keychain (no service on the session bus, locked and not unlocked, access declined, no answer in
// time) the run keeps to the password of the secure-suite setting (secrets::storedPasswordKey()), as before
// the keychain, and says so once in the log. Envelopes sealed with the keychain's secret are then left as they
// are, unopened: a keychain that could not be read is never taken for an empty one. A new secret is made only
// when the keychain answers that it has none and this installation never noted making one; had it made one,
// the secret is taken as unreachable rather than gone, since a locked keychain whose unlock prompt was
// dismissed also answers "no such entry".
//
// Envelopes sealed with the setting's password still open while the keychain's secret is at hand; open() says
// so (stale), and the start seals them again under the keychain's secret (resealPending()/markResealed()).
class StoredPasswordKey
{
public:
    enum class Source {
        NotAsked, // fetchFromKeychain() has not run: the setting's password, quietly (tests, tools)
        Keychain, // the keychain's secret
        Setting,  // the keychain could not be used in this run: the setting's password
    };

    static constexpr int kDefaultTimeoutMs = 20000; // long enough for the user to answer an unlock prompt
    // A random 256-bit secret gains nothing from key stretching; the floor of the format keeps opening cheap.
    static constexpr int kKeychainSealIterations = 10000;

    // Asks the keychain for the secret (making and storing it the first time), waiting on a local event loop
    // for at most timeoutMs per keychain request. Main thread, with a QCoreApplication; a second call answers
    // the first call's result without asking again.
    static Source fetchFromKeychain(int timeoutMs = kDefaultTimeoutMs);
    static Source source();

    // Sealed with the keychain's secret when the run has it, else with the setting's password. Absent only
    // when the random generator or the cipher fails.
    static std::optional<QByteArray> seal(const QString &plain);

    struct Opened {
        QString text;
        bool stale = false; // sealed with the setting's password although the keychain's secret is at hand
    };
    // The text back, or nothing when neither password of this run opens it (or it is no UTF-8).
    static std::optional<Opened> open(const QByteArray &envelope);

    // The keychain's secret is at hand and envelopes sealed with the setting's password may still be stored:
    // none were sealed again since the last markResealed(), or something was sealed without the keychain.
    static bool resealPending();
    static void markResealed();

    // Secure-suite flags (no secrets): the keychain holds a secret this installation made; every stored
    // envelope was sealed with it.
    static const QString &secretMadeKey();
    static const QString &resealedKey();
    // Where the secret is kept in the keychain.
    static const QString &keychainService();
    static const QString &keychainKey();

    // Back to NotAsked, the secret forgotten.
    static void resetForTesting();
};

} // namespace tarnel
