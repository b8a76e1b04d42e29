#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnel {

// One codec the platform may allow, and how to find and tune its payload type in the SIP core.
// rate/channels of -1 match any clock rate/channel count; number and recvFmtp, when set, are assigned to the
// payload type, when unset the core's own values stay.
struct Codec {
    QString identifier;
    QString mimeType;
    int rate = -1;
    int channels = -1;
    std::optional<int> number;
    std::optional<QString> recvFmtp;

    friend bool operator==(const Codec &, const Codec &) = default;
};

size_t qHash(const Codec &codec, size_t seed = 0);

// A set of codecs. Kept in the order of the codec table so stored lists and logs are stable; never holds one
// codec twice.
using CodecSet = QList<Codec>;

namespace Codecs {

// The eight codecs of the platform, in table order.
const QList<Codec> &table();
// The codec whose identifier equals the text exactly (case-sensitive, untrimmed), or none.
std::optional<Codec> find(const QString &identifier);

const QStringList &audioIdentifiers(); // g722 ulaw alaw ilbc g729
const QStringList &dvc2Identifiers();  // dvc2cc dvc2cs: always enabled
const QStringList &videoIdentifiers(); // h264

// The set of known codecs named in the list, in table order; unknown names are dropped.
CodecSet setFromIdentifiers(const QStringList &identifiers);
QStringList identifiers(const CodecSet &set);
bool contains(const CodecSet &set, const QString &identifier);

} // namespace Codecs
} // namespace tarnel
