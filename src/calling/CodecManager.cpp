/*
 * Keeps the account's codec choice as a list of identifiers in the settings store and applies it
 * to the SIP core. Construction first moves any older keys over. Every write goes through
 * setCurrentCodecStrings(), which drops unknown names, and every read filters through the table
 * again. setUpCodecs() turns every payload type off, then enables codecsToEnable() with the
 * table's numbers and fmtp.
 */
#include "calling/CodecManager.h"

#include "foundation/Log.h"
#include "foundation/UserDefaults.h"

#include <linphone++/linphone.hh>

namespace tarnel {
namespace {

const Logger kCodecManagerLog("CodecManager");

// Resetting this slot destroys the shared instance, so the next sharedManager() builds a new one
// and runs migrate() again.
std::unique_ptr<CodecManager> &sharedSlot()
{
    static std::unique_ptr<CodecManager> slot;
    return slot;
}

} // namespace

CodecManager &CodecManager::sharedManager()
{
    auto &slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<CodecManager>(StandardDefaults());
    return *slot;
}

void CodecManager::resetSharedForTesting() { sharedSlot().reset(); }

CodecManager::CodecManager(UserDefaults &store) : m_store(store) { migrate(); }

QString CodecManager::legacyIdentifier(const QString &entry)
{
    // Older builds stored "com.corvanta.zelvo-mobile.codec.<id>" and dropped the prefix by length without
    // looking at it; the same rule is kept, but a short entry gives nothing instead of failing.
    if (entry.size() <= kLegacyCodecPrefix.size())
        return {};
    return entry.mid(kLegacyCodecPrefix.size());
}

// This runs only while the older codec key exists. The older keys are removed once the new list is
// stored, so later constructions do nothing here. For example, the entries prefix+"g722" and
// prefix+"foo" with the H.264 flag set give [g722, foo, h264], which is stored as [g722, h264].
void CodecManager::migrate()
{
    if (!m_store.has(kLegacyCodecKey))
        return;
    const QStringList entries = m_store.stringArray(kLegacyCodecKey);
    const bool h264 = m_store.boolValue(kLegacyH264Key);
    QStringList ids;
    for (const QString &entry : entries) {
        const QString id = legacyIdentifier(entry);
        if (!id.isEmpty())
            ids.append(id);
    }
    if (h264)
        ids.append(QStringLiteral("h264"));
    setCurrentCodecStrings(ids);
    m_store.remove(QStringList{kLegacyCodecKey, kLegacyH264Key});
    kCodecManagerLog.info("migrated {} older codec entries to {}", entries.size(),
                          currentCodecStrings().join(QLatin1Char(',')));
}

CodecSet CodecManager::parseCodecText(const QString &text)
{
    // Pieces are not trimmed: "g722;;h264;" yields g722 and h264, but " h264" is dropped as
    // unknown.
    return Codecs::setFromIdentifiers(text.split(QLatin1Char(';'), Qt::SkipEmptyParts));
}

void CodecManager::updateCodecWith(const QString &text)
{
    setCurrentCodecStrings(Codecs::identifiers(parseCodecText(text)));
}

QStringList CodecManager::currentCodecStrings() const { return Codecs::identifiers(currentCodecs()); }

void CodecManager::setCurrentCodecStrings(const QStringList &identifiers)
{
    // Filtering here keeps the store free of unknown or repeated names, and in table order.
    const QStringList known = Codecs::identifiers(Codecs::setFromIdentifiers(identifiers));
    m_store.setArray(kCurrentCodecKey, QVariantList(known.cbegin(), known.cend()));
}

CodecSet CodecManager::currentCodecs() const
{
    // The stored list is filtered again on read, so unknown names in the store are ignored.
    return Codecs::setFromIdentifiers(m_store.stringArray(kCurrentCodecKey));
}

bool CodecManager::hasVideoCodec() const
{
    const CodecSet current = currentCodecs();
    for (const QString &id : Codecs::videoIdentifiers())
        if (Codecs::contains(current, id))
            return true;
    return false;
}

// If current is {h264} alone, no audio codec is chosen, so the result is all five audio codecs,
// then h264, dvc2cc and dvc2cs. If current is {ulaw}, the result is ulaw, dvc2cc and dvc2cs. The
// final setFromIdentifiers() puts the list back in table order.
CodecSet CodecManager::codecsToEnable() const
{
    const CodecSet current = currentCodecs();
    QStringList ids;
    for (const QString &id : Codecs::audioIdentifiers())
        if (Codecs::contains(current, id))
            ids.append(id);
    if (ids.isEmpty())
        ids = Codecs::audioIdentifiers();
    for (const QString &id : Codecs::videoIdentifiers())
        if (Codecs::contains(current, id))
            ids.append(id);
    ids += Codecs::dvc2Identifiers();
    return Codecs::setFromIdentifiers(ids);
}

void CodecManager::setUpCodecs(const std::shared_ptr<linphone::Core> &core) const
{
    if (!core)
        return;
    auto payloads = core->getVideoPayloadTypes();
    // splice moves the audio list onto the end of the video list, so a single loop disables both.
    payloads.splice(payloads.end(), core->getAudioPayloadTypes());
    // Every codec goes off, then the chosen ones on: at debug level, the sum of the two is what the core offers.
    for (const auto &pt : payloads) {
        kCodecManagerLog.debug("Disabling {}", pt->getMimeType());
        pt->enable(false);
    }
    for (const Codec &codec : codecsToEnable()) {
        // A rate or channel count of -1 matches any value. A codec the core lacks returns null and
        // is skipped rather than failing the set-up.
        auto pt = core->getPayloadType(codec.mimeType.toStdString(), codec.rate, codec.channels);
        if (!pt)
            continue;
        // When the table leaves a number or fmtp unset, the core's own value stays.
        if (codec.number)
            pt->setNumber(*codec.number);
        if (codec.recvFmtp)
            pt->setRecvFmtp(codec.recvFmtp->toStdString());
        kCodecManagerLog.debug("Enabling {}", pt->getMimeType());
        pt->enable(true);
    }
}

} // namespace tarnel
