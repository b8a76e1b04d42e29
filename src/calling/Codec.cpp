/*
 * Keeps the fixed table of the platform's eight codecs and the lookups and set-building over it.
 * Every set made from identifiers is built by walking the table, so it keeps table order and never
 * holds an unknown or repeated codec. The hash covers every field, so codecs that compare equal
 * hash alike.
 */
#include "calling/Codec.h"

#include <QHash>

namespace tarnel {

size_t qHash(const Codec &c, size_t seed)
{
    // value_or(-1) alone would hash an unset number like a number of -1. Hashing has_value() as
    // well keeps the two apart, just as operator== does; the same holds for recvFmtp.
    return qHashMulti(seed, c.identifier, c.mimeType, c.rate, c.channels, c.number.value_or(-1), c.number.has_value(),
                      c.recvFmtp.value_or(QString()), c.recvFmtp.has_value());
}

namespace Codecs {

// The function-local static is built once, on first use, so the returned reference stays valid for
// the rest of the process.
const QList<Codec> &table()
{
    // The fmtp texts go out exactly as written, the space after the semicolon of the H.264 line included:
    // the platform's servers compare them as text.
    static const QList<Codec> codecs = {
        {QStringLiteral("g722"), QStringLiteral("G722"), -1, -1, std::nullopt, std::nullopt},
        {QStringLiteral("ulaw"), QStringLiteral("PCMU"), -1, -1, std::nullopt, std::nullopt},
        {QStringLiteral("alaw"), QStringLiteral("PCMA"), -1, -1, std::nullopt, std::nullopt},
        {QStringLiteral("ilbc"), QStringLiteral("ILBC"), -1, -1, std::nullopt, std::nullopt},
        {QStringLiteral("g729"), QStringLiteral("G729"), -1, -1, std::nullopt, std::nullopt},
        {QStringLiteral("dvc2cc"), QStringLiteral("DVC-2"), 48000, -1, 97,
         QStringLiteral("mode=cc;version=1;source=client")},
        {QStringLiteral("dvc2cs"), QStringLiteral("DVC-2"), 8000, -1, 98, std::nullopt},
        {QStringLiteral("h264"), QStringLiteral("H264"), -1, -1, 109,
         QStringLiteral("packetization-mode=1; profile-level-id=42801F")},
    };
    return codecs;
}

// A linear scan that returns a copy of the first match. With eight entries it costs next to
// nothing.
std::optional<Codec> find(const QString &identifier)
{
    for (const Codec &c : table())
        if (c.identifier == identifier)
            return c;
    return std::nullopt;
}

const QStringList &audioIdentifiers()
{
    static const QStringList ids = {QStringLiteral("g722"), QStringLiteral("ulaw"), QStringLiteral("alaw"),
                                    QStringLiteral("ilbc"), QStringLiteral("g729")};
    return ids;
}

const QStringList &dvc2Identifiers()
{
    static const QStringList ids = {QStringLiteral("dvc2cc"), QStringLiteral("dvc2cs")};
    return ids;
}

const QStringList &videoIdentifiers()
{
    static const QStringList ids = {QStringLiteral("h264")};
    return ids;
}

// The loop walks the table, not the list, so table order wins and repeats collapse. For example,
// {"h264","g722","g722","xyz"} gives {g722, h264}.
CodecSet setFromIdentifiers(const QStringList &ids)
{
    CodecSet set;
    for (const Codec &c : table())
        if (ids.contains(c.identifier))
            set.append(c);
    return set;
}

QStringList identifiers(const CodecSet &set)
{
    QStringList ids;
    ids.reserve(set.size());
    for (const Codec &c : set)
        ids.append(c.identifier);
    return ids;
}

// Only identifiers are compared; rate, number and fmtp play no part.
bool contains(const CodecSet &set, const QString &identifier)
{
    for (const Codec &c : set)
        if (c.identifier == identifier)
            return true;
    return false;
}

} // namespace Codecs
} // namespace tarnel
