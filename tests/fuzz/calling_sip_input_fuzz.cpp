// Outside text the calling engine reads: the login reply's codec list, the server host and port the user
// typed or the platform sent, SIP messages on their way into the collected log, a NOTIFY's top Via, and the messages
// the merge request's answer is looked for in (a datagram, a connection's text in two pieces). None of it may crash,
// the codec text must read back as the same set, and a connection's text left waiting is never more than came.
#include "calling/AppCoreDelegate.h"
#include "calling/CodecManager.h"
#include "calling/InfoRequestWatch.h"
#include "calling/QVKLinphoneWrapper.h"
#include "calling/SipAccount.h"

#include <QRegularExpression>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const QString text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));

    const tarnel::CodecSet set = tarnel::CodecManager::parseCodecText(text);
    if (tarnel::CodecManager::parseCodecText(tarnel::Codecs::identifiers(set).join(QLatin1Char(';'))) != set)
        std::abort();
    (void)tarnel::CodecManager::legacyIdentifier(text);

    // First line: a host, second: a port.
    const QStringList lines = text.split(QLatin1Char('\n'));
    const bool hostOk = tarnel::SipAddresses::isValidHost(lines.value(0));
    const bool portOk = tarnel::SipAddresses::isValidPort(lines.value(1));
    if (portOk && (lines.value(1).toInt() < 1 || lines.value(1).toInt() > 65535))
        std::abort();
    if (hostOk
        && (lines.value(0).contains(QLatin1Char('@')) || lines.value(0).contains(QLatin1Char(';'))
            || lines.value(0).contains(QLatin1Char('>')) || lines.value(0).contains(QLatin1Char(' '))))
        std::abort();

    (void)tarnel::AppCoreDelegate::cameFrom(text, {QHostAddress(QStringLiteral("10.0.0.5"))});

    const QByteArray raw(bytes.data(), qsizetype(bytes.size()));
    (void)tarnel::InfoRequestWatch::infoAnswerIn(raw);
    QByteArray connection = raw.first(raw.size() / 2);
    (void)tarnel::InfoRequestWatch::takeInfoAnswers(connection);
    connection += raw.sliced(raw.size() / 2);
    (void)tarnel::InfoRequestWatch::takeInfoAnswers(connection);
    if (connection.size() > raw.size())
        std::abort();

    // Cleaning a cleaned message changes nothing more, and no secret field keeps anything of its value: each
    // is "<redacted>" up to the end of its line or the next "name=" / "name:".
    const std::string clean = tarnel::QVKLinphoneWrapper::redact(bytes);
    if (tarnel::QVKLinphoneWrapper::redact(clean) != clean)
        std::abort();
    static const QRegularExpression leak(
        QStringLiteral("\\b(passwd|password|ha1)[ \\t]*+[=:][ \\t]*+(?!<redacted>(?:$|[\\r\\n]|[ "
                       "\\t,;]+[A-Za-z_][A-Za-z0-9_.-]*[ \\t]*[=:]))"),
        QRegularExpression::CaseInsensitiveOption);
    if (QString::fromStdString(clean).contains(leak))
        std::abort();
    return 0;
}
