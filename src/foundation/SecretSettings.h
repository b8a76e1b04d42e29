#pragma once

#include <QString>

// Values the platform's peers or our own stored files depend on, which used to be compiled in. Each is a
// setting in the secure suite (a private file) whose default is the value everyone already uses, so a site can
// change them without a new build and nobody has to read them out of the program.
namespace tarnel::secrets {

// Key of the AES-128 login field cipher (16 characters).
inline constexpr const char *kLoginCipherKeySetting = "com.corvanta.tarnel.settings.login.cipher.key";
inline constexpr const char *kLoginCipherKeyDefault = "Tq7rWm2ZbLx4HnPe";
// Text appended to the password digest before it is digested again for the login "info" field.
inline constexpr const char *kLoginHashSaltSetting = "com.corvanta.tarnel.settings.login.hash.salt";
inline constexpr const char *kLoginHashSaltDefault = "@quorvexil";
// Password of the envelope that protects stored passwords (the default is the secure suite's name) in a run
// without the desktop keychain, and of envelopes stored before the keychain held the secret (see
// StoredPasswordKey, which seals and opens them).
inline constexpr const char *kStoredPasswordKeySetting = "com.corvanta.tarnel.settings.stored.password.key";

// A missing, empty or non-text setting reads as its default.
QString loginCipherKey();
QString loginHashSalt();
QString storedPasswordKey();

} // namespace tarnel::secrets
