// A TLS connection's text as the SIP door cuts it: whatever pieces the stream comes in, the library is handed
// the same text and the same requests are answered, as when it comes in one piece. The first byte chooses the
// pieces' sizes.
#include "calling/SipDoor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

struct Cut {
    QByteArray read;
    QList<QByteArray> refusals;
};

Cut cut(QByteArrayView stream, qsizetype piece)
{
    tarnel::SipDoor::StreamFilter filter;
    Cut result;
    for (qsizetype at = 0; at < stream.size(); at += piece) {
        filter.feed(stream.sliced(at, std::min(piece, stream.size() - at)));
        result.read += std::exchange(filter.ready(), QByteArray());
        result.refusals += std::exchange(filter.refusals(), {});
    }
    return result;
}

// An answer's To tag is drawn at random for each answer.
QList<QByteArray> untagged(QList<QByteArray> answers)
{
    static const QRegularExpression tag(QStringLiteral(";tag=[0-9a-f]+\r\n"));
    for (QByteArray &answer : answers)
        answer = QString::fromLatin1(answer).replace(tag, QStringLiteral("\r\n")).toLatin1();
    return answers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype piece = qsizetype(data[0] % 64) + 1;
    const QByteArrayView stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const Cut whole = cut(stream, stream.size() + 1);
    const Cut pieces = cut(stream, piece);
    if (whole.read != pieces.read || untagged(whole.refusals) != untagged(pieces.refusals))
        std::abort();
    // The door never adds to what came: the library reads a part of the stream, never more than it.
    if (whole.read.size() > stream.size())
        std::abort();
    return 0;
}
