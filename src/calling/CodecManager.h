#pragma once

#include "calling/Codec.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace linphone {
class Core;
}

namespace tarnel {

class UserDefaults;

// The codec choice of the signed-in account. The sign-in stores the platform's "codec" text here; after every
// sign-in and restore the shell applies it to the running SIP core with setUpCodecs(). The choice lives in the
// standard settings store and survives sign-outs; the set-up reads it afresh each time.
class CodecManager
{
public:
    static inline const QString kCurrentCodecKey = QStringLiteral("com.corvanta.key.userdefaults.currentcodec");
    static inline const QString kLegacyCodecKey = QStringLiteral("com.corvanta.zelvo-mobile.available.codec");
    static inline const QString kLegacyH264Key = QStringLiteral("com.corvanta.zelvo-mobile.available.h264");
    static inline const QString kLegacyCodecPrefix = QStringLiteral("com.corvanta.zelvo-mobile.codec.");

    // The process-wide instance on the standard store; made (and the older keys migrated) on first use.
    static CodecManager &sharedManager();
    // Drops the shared instance so the next use starts over on the current store. Tests only.
    static void resetSharedForTesting();

    // Runs the one-time migration of the older keys on the given store.
    explicit CodecManager(UserDefaults &store);

    // Replaces the stored set with the known codecs named in the ";"-separated text of the login reply.
    void updateCodecWith(const QString &text);

    QStringList currentCodecStrings() const;
    // Stores the set of known codecs named in the list; unknown names are dropped.
    void setCurrentCodecStrings(const QStringList &identifiers);
    CodecSet currentCodecs() const;
    bool hasVideoCodec() const;

    // What setUpCodecs() enables: the chosen audio codecs (all five when none is chosen), the chosen video
    // codec, and the DVC-2 pair.
    CodecSet codecsToEnable() const;

    // Disables every payload type of the started core, then enables codecsToEnable(), giving the payload
    // numbers and receive fmtp of the table. Codecs the core does not know are skipped; the core's order of
    // preference stays its own.
    void setUpCodecs(const std::shared_ptr<linphone::Core> &core) const;

    // The login reply's text as a set: split at ";", empty pieces dropped, each piece looked up exactly.
    static CodecSet parseCodecText(const QString &text);
    // The identifiers the migration takes from one older entry: the entry minus the prefix's length of
    // leading characters; an entry shorter than that yields nothing.
    static QString legacyIdentifier(const QString &entry);

private:
    void migrate();

    UserDefaults &m_store;
};

} // namespace tarnel
