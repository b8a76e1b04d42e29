/*
 * Decides, once per process, which password seals stored passwords: a 32-byte random secret kept
 * in the desktop keychain, or the secure-suite setting when the keychain cannot be used.
 * fetchFromKeychain() reads or makes the secret on the main thread and records the outcome in a
 * mutex-guarded process-wide state. seal(), open() and resealPending() read a snapshot of that
 * state, so before the fetch they behave as for the setting. Two secure-suite flags persist across
 * runs: one records that a secret was once made, the other whether envelopes were resealed with
 * it.
 */
#include "foundation/StoredPasswordKey.h"

#include "foundation/Crypto.h"
#include "foundation/Log.h"
#include "foundation/PasswordEnvelope.h"
#include "foundation/SecretSettings.h"
#include "foundation/UserDefaults.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <openssl/crypto.h>

#include <memory>

namespace tarnel {
namespace {

const Logger kStoredPasswordKeyLog("StoredPasswordKey");

constexpr int kStoredKeySecretBytes = 32;

// The process-wide outcome of fetchFromKeychain(). The secret is empty unless the source is
// Keychain.
struct StoredKeyState {
    QMutex mutex;
    StoredPasswordKey::Source source = StoredPasswordKey::Source::NotAsked;
    QString secret;
};

StoredKeyState &storedKeyState()
{
    static StoredKeyState state;
    return state;
}

// Both fields are copied under one lock, so a caller never pairs a source with a secret from a
// different settle.
std::pair<StoredPasswordKey::Source, QString> storedKeySnapshot()
{
    StoredKeyState &s = storedKeyState();
    QMutexLocker lock(&s.mutex);
    return {s.source, s.secret};
}

// OtherError, and any value the switch does not list, falls through to a generic name.
const char *keychainErrorName(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return "no error";
    case QKeychain::EntryNotFound: return "no such entry";
    case QKeychain::CouldNotDeleteEntry: return "could not delete";
    case QKeychain::AccessDeniedByUser: return "access declined by the user";
    case QKeychain::AccessDenied: return "access denied (locked?)";
    case QKeychain::NoBackendAvailable: return "no keychain service";
    case QKeychain::NotImplemented: return "not implemented";
    case QKeychain::OtherError: break;
    }
    return "keychain error";
}

struct StoredKeyAnswer {
    QKeychain::Error error = QKeychain::OtherError;
    QString errorText;
    QString text; // what a read found
};

// Starts the job and runs a local event loop until it finishes or timeoutMs passes. Nothing on a time-out:
// the job then finishes on its own and its answer goes unheard, so a late "no such entry" can never make a
// second secret.
std::optional<StoredKeyAnswer> runKeychainJob(QKeychain::Job *job, int timeoutMs)
{
    // Shared can outlive this function, because the finished handler may run after it returns. The
    // handler must then find the loop cleared, not a destroyed event loop.
    struct Shared {
        bool done = false;
        StoredKeyAnswer answer;
        QPointer<QEventLoop> loop;
    };
    auto shared = std::make_shared<Shared>();
    QEventLoop loop;
    shared->loop = &loop;
    // The job deletes itself after finishing, so the caller gives up the pointer by passing it
    // here.
    job->setAutoDelete(true);
    QObject::connect(job, &QKeychain::Job::finished, job, [shared](QKeychain::Job *finished) {
        // The done flag also ignores any finished signal after the first.
        if (shared->done || !shared->loop)
            return;
        shared->done = true;
        shared->answer.error = finished->error();
        shared->answer.errorText = finished->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
            shared->answer.text = read->textData();
        shared->loop->quit();
    });
    // The timer is parented to this loop, so it is gone with the loop and cannot quit a later one.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    // A job that finishes inside start() has already set done, so the loop is skipped rather than
    // left waiting for the time-out.
    if (!shared->done)
        loop.exec();
    shared->loop = nullptr; // a late answer finds no one waiting
    if (!shared->done)
        return std::nullopt;
    return std::move(shared->answer);
}

bool isStoredKeySecret(const QString &text)
{
    // Only text that decodes from base64 to exactly 32 bytes, the size made below, counts. Empty
    // or undecodable text is refused.
    const auto bytes = crypto::base64Decode(text);
    return text.size() > 0 && bytes && bytes->size() == kStoredKeySecretBytes;
}

StoredPasswordKey::Source settleStoredKey(StoredPasswordKey::Source source, const QString &secret)
{
    StoredKeyState &s = storedKeyState();
    QMutexLocker lock(&s.mutex);
    s.source = source;
    s.secret = secret;
    return source;
}

// Both overloads log why, then settle on Setting with an empty secret. Since fetchFromKeychain()
// returns a settled answer, this holds for the rest of the run.
StoredPasswordKey::Source fallBackToSetting(const char *why)
{
    kStoredPasswordKeyLog.warn("Keychain not used for stored passwords ({}): they stay sealed with the setting's "
                               "password in this run",
                               why);
    return settleStoredKey(StoredPasswordKey::Source::Setting, QString());
}

StoredPasswordKey::Source fallBackToSetting(const char *what, const StoredKeyAnswer &answer)
{
    kStoredPasswordKeyLog.warn("Keychain not used for stored passwords ({}: {}, {}): they stay sealed with the "
                               "setting's password in this run",
                               what, keychainErrorName(answer.error), answer.errorText);
    return settleStoredKey(StoredPasswordKey::Source::Setting, QString());
}

StoredPasswordKey::Source useKeychainSecret(const QString &secret)
{
    UserDefaults &suite = SecureSuite();
    // The made flag is written and flushed only the first time. A later missing entry is then
    // taken as a lost secret rather than a fresh start.
    if (!suite.boolValue(StoredPasswordKey::secretMadeKey())) {
        suite.setBool(StoredPasswordKey::secretMadeKey(), true);
        suite.flush();
    }
    kStoredPasswordKeyLog.info("Stored passwords are sealed with the keychain's secret");
    return settleStoredKey(StoredPasswordKey::Source::Keychain, secret);
}

} // namespace

const QString &StoredPasswordKey::secretMadeKey()
{
    static const QString key = QStringLiteral("com.corvanta.tarnel.stored.password.keychain.secret.made");
    return key;
}

const QString &StoredPasswordKey::resealedKey()
{
    static const QString key = QStringLiteral("com.corvanta.tarnel.stored.password.keychain.resealed");
    return key;
}

const QString &StoredPasswordKey::keychainService()
{
    static const QString service = QStringLiteral("com.corvanta.tarnel");
    return service;
}

const QString &StoredPasswordKey::keychainKey()
{
    static const QString key = QStringLiteral("stored-password-key");
    return key;
}

StoredPasswordKey::Source StoredPasswordKey::fetchFromKeychain(int timeoutMs)
{
    // Any source other than NotAsked is final: later calls return it without touching the
    // keychain.
    if (const Source known = source(); known != Source::NotAsked)
        return known;
    auto *app = QCoreApplication::instance();
    // The local event loop needs the application's thread, so any other caller settles on the
    // setting at once.
    if (!app || QThread::currentThread() != app->thread())
        return fallBackToSetting("asked before the application or off the main thread");

    auto *read = new QKeychain::ReadPasswordJob(keychainService());
    read->setKey(keychainKey());
    const auto found = runKeychainJob(read, timeoutMs);
    if (!found)
        return fallBackToSetting("the keychain did not answer in time");
    if (found->error == QKeychain::NoError) {
        if (!isStoredKeySecret(found->text))
            return fallBackToSetting("the keychain's entry is not a secret of ours; it is left as it is");
        return useKeychainSecret(found->text);
    }
    if (found->error != QKeychain::EntryNotFound)
        return fallBackToSetting("reading the secret", *found);
    if (SecureSuite().boolValue(secretMadeKey()))
        return fallBackToSetting("the keychain lost or hides the secret made before; it is not made again");

    // No secret yet: make one. Only a secret the keychain took is ever used.
    QByteArray bytes = crypto::randomBytes(kStoredKeySecretBytes);
    if (bytes.size() != kStoredKeySecretBytes)
        return fallBackToSetting("no random secret");
    const QString secret = QString::fromLatin1(crypto::base64Encode(bytes));
    // The raw bytes are wiped once the base64 text exists. Only the text is kept and stored.
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    auto *write = new QKeychain::WritePasswordJob(keychainService());
    write->setKey(keychainKey());
    write->setTextData(secret);
    const auto written = runKeychainJob(write, timeoutMs);
    if (!written)
        return fallBackToSetting("the keychain did not answer in time");
    if (written->error != QKeychain::NoError)
        return fallBackToSetting("storing a new secret", *written);
    // Some keychains report a store as done when a locked collection's prompt was dismissed: a secret is
    // used only once it reads back, or envelopes would be sealed with a secret nobody keeps.
    auto *check = new QKeychain::ReadPasswordJob(keychainService());
    check->setKey(keychainKey());
    const auto readBack = runKeychainJob(check, timeoutMs);
    if (!readBack)
        return fallBackToSetting("the keychain did not answer in time");
    // The read-back must equal the written text exactly; anything else, an empty text included,
    // falls back.
    if (readBack->error != QKeychain::NoError || readBack->text != secret)
        return fallBackToSetting("the new secret did not read back from the keychain");
    return useKeychainSecret(secret);
}

StoredPasswordKey::Source StoredPasswordKey::source() { return storedKeySnapshot().first; }

std::optional<QByteArray> StoredPasswordKey::seal(const QString &plain)
{
    // Only a Keychain source seals with the secret and kKeychainSealIterations. NotAsked and
    // Setting both seal under the setting's password.
    const auto [source, secret] = storedKeySnapshot();
    if (source == Source::Keychain)
        return PasswordEnvelope::seal(plain.toUtf8(), secret, kKeychainSealIterations);
    // Something is stored under the setting's password again: the next run with a keychain seals it anew.
    UserDefaults &suite = SecureSuite();
    // Clearing the resealed flag makes resealPending() true again in the next keychain run. It is
    // not flushed here.
    if (suite.boolValue(resealedKey()))
        suite.setBool(resealedKey(), false);
    return PasswordEnvelope::sealString(plain, secrets::storedPasswordKey());
}

std::optional<StoredPasswordKey::Opened> StoredPasswordKey::open(const QByteArray &envelope)
{
    const auto [source, secret] = storedKeySnapshot();
    // In a keychain run the secret is tried first. An envelope that only the setting's password
    // opens comes back with the second field true; in any other run that field is false.
    if (source == Source::Keychain) {
        if (auto text = PasswordEnvelope::openString(envelope, secret))
            return Opened{*text, false};
    }
    if (auto text = PasswordEnvelope::openString(envelope, secrets::storedPasswordKey()))
        return Opened{*text, source == Source::Keychain};
    // Neither password opened the envelope, or it is malformed.
    return std::nullopt;
}

bool StoredPasswordKey::resealPending()
{
    // True only in a keychain run whose resealed flag is unset. markResealed() sets and flushes
    // that flag.
    return source() == Source::Keychain && !SecureSuite().boolValue(resealedKey());
}

void StoredPasswordKey::markResealed()
{
    SecureSuite().setBool(resealedKey(), true);
    SecureSuite().flush();
}

// Returns the state to NotAsked, so the next fetchFromKeychain() asks the keychain again.
void StoredPasswordKey::resetForTesting() { settleStoredKey(Source::NotAsked, QString()); }

} // namespace tarnel
