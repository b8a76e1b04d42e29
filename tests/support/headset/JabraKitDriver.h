#pragma once

// Plays the Jabra kit's headsets for tests, through the stand-in kit's state.

#include "foundation/headset/JabraKit.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnel::jabra {

// Plays the kit and its headsets. Every event is delivered on the kit's thread, and each call returns only
// after the callbacks it causes have run there.
class JabraKitDriver
{
public:
    // Connects a headset (will connect, then did connect). Answers its identifier, or -1 when the kit does
    // not detect it (another maker's headset while that detection is off).
    static int connectHeadset(const QString &name = QStringLiteral("Jabra Headset"), bool hasCallControl = true,
                              bool jabraDevice = true);
    static void disconnectHeadset(int id);
    static void failToConnect(const QString &name, const QString &error);
    static void updateHeadset(int id);
    static void emitLogMessage(const QString &message);
    static void updateDataRepresentation(const QByteArray &data);
    // Events of one headset's call control (nothing happens when it is not connected).
    static void sendHidInput(int id, JabraHidInput input, bool state);
    static void sendRawData(int id, int rawData, int usage, bool state);
    static void changeBusyLight(int id, bool on);

    // What the program did to the kit.
    static QString apiKey();
    static bool apiKeySetFirst(); // the key came before any other operation of the kit
    static std::optional<JabraConfigParams> configParams();
    static bool nonJabraDeviceDetection();
    static int logLevel();
    static int managerDelegateCount();
    static int callControlDelegateCount(int id);

    static bool isKitThread();
    // Forgets configuration, delegates and headsets. The program's objects must have let go of them first.
    static void reset();
};

} // namespace tarnel::jabra
