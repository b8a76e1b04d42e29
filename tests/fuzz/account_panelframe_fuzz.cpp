// Frames from the panel server are outside input: any text must be read without harm, and what the reader
// makes of a frame must be consistent (a reload is one command of one member, only a successful reply to our
// own uuid carries the reply's commands) and must read the same again from its wire form.
#include "account/QVXWebSocketManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

using tarnel::PanelServerMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QString uuid = QStringLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    const PanelServerMessage m = PanelServerMessage::parse(text, uuid);
    switch (m.kind) {
    case PanelServerMessage::Kind::Other:
        if (m.commands || m.success)
            __builtin_trap();
        break;
    case PanelServerMessage::Kind::AuthenticationReply:
        if (!m.success && m.commands)
            __builtin_trap();
        if (PanelServerMessage::parse(text, QString()).kind != PanelServerMessage::Kind::Other
            && PanelServerMessage::parse(text, QString()).kind != PanelServerMessage::Kind::Reload)
            __builtin_trap(); // nothing is a reply when no authentication was sent
        break;
    case PanelServerMessage::Kind::Reload: {
        if (!m.commands || m.commands->size() != 1 || m.commands->first().toMap().size() != 1)
            __builtin_trap();
        const QVariantMap command = m.commands->first().toMap();
        const QJsonObject wire{{QStringLiteral("clientCmd"), QStringLiteral("reload")},
                               {QStringLiteral("type"), command.firstKey()},
                               {QStringLiteral("data"), QJsonValue::fromVariant(command.first())}};
        const PanelServerMessage again =
            PanelServerMessage::parse(QString::fromUtf8(QJsonDocument(wire).toJson(QJsonDocument::Compact)), uuid);
        if (again.kind != PanelServerMessage::Kind::Reload || again.commands != m.commands)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
