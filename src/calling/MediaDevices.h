#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tarnel {

// The three device lists the call settings choose from.
enum class MediaDeviceType : int {
    audioCapture = 0,
    audioPlayback = 1,
    videoCapture = 2,
};

// The call rates the user picks from: each one fixes the video size, the bandwidth both ways and the frame rate.
enum class QVKVideoQuality : int {
    callRate256 = 0,
    callRate384 = 1,
    callRate512 = 2,
    callRate768 = 3,
    callRate1152 = 4,
    callRate1920 = 5,
};

struct CallRateSettings {
    const char *videoDefinition; // the SIP library's name of the video size
    int bandwidthKbps;           // download and upload alike
    float framesPerSecond;
};

// The settings of one rate.
CallRateSettings callRateSettings(QVKVideoQuality quality);
// The rate a stored integer stands for; none outside 0 to 5 (negative numbers included).
std::optional<QVKVideoQuality> videoQualityFromStored(qint64 raw);

// Where the call settings keep the user's choices (StandardDefaults, the call rate in SecureSuite). A missing
// call rate reads 0, the lowest rate.
namespace MediaSettingsKeys {
inline const QString inputSoundDevice = QStringLiteral("com.corvanta.tarnel.input.sound.device");
inline const QString outputSoundDevice = QStringLiteral("com.corvanta.tarnel.output.sound.device");
inline const QString videoCaptureDevice = QStringLiteral("com.corvanta.tarnel.video.capture.device");
inline const QString callRate = QStringLiteral("com.corvanta.tarnel.call.rate");
} // namespace MediaSettingsKeys

// How stored device choices meet the names the SIP library reports on Linux.
//
// The rule is one for every platform: a stored choice names a device when it occurs anywhere in the device's
// name (audio) or identifier (camera), ignoring case, no locale. Only the name formats are Linux's:
//  - Audio devices carry the sound system's own description. With PulseAudio (or PipeWire's Pulse server)
//    that is the Pulse description, the text desktop sound settings show ("Built-in Audio Analog Stereo",
//    "USB Audio CODEC Analog Stereo"); a device that plays and records shows once, with both abilities.
//    Plain ALSA gives its PCM names ("default"). The call settings list and store these very names, so a
//    stored choice matches itself, and a part of one ("usb") matches the first device that contains it.
//  - Cameras are identifiers "<driver>: <name>". The system's cameras are the Video4Linux ones,
//    "V4L2: /dev/video0", named by their device node. A stored camera choice is the whole identifier or a part
//    of it (the node "/dev/video0" is what the device layer calls the camera's name). Other drivers
//    ("StaticImage: Static picture", the still picture sent when there is no camera) are not cameras.
namespace MediaDeviceNames {
// The driver of the system's cameras.
inline const QString systemCameraDriver = QStringLiteral("V4L2");

// Whether the name occurs in the text, ignoring case (no locale). An empty name occurs in everything.
bool contains(const QString &text, const QString &name);
// The first entry that contains the name; none when none does.
std::optional<QString> fullName(const QString &name, const QStringList &entries);
// The driver part of a camera identifier: the text before the first ": ", or the whole identifier without one.
QString cameraDriver(const QString &identifier);
// The name part of a camera identifier: the text after the first ": " (empty without one).
QString cameraName(const QString &identifier);
// The identifiers of the system's cameras, in the given order.
QStringList systemCameras(const QStringList &identifiers);
} // namespace MediaDeviceNames

// What re-applying a device choice does: keep the current device, set one by name, or nothing.
struct MediaDeviceDecision {
    enum class Kind { keepCurrent, set, nothing };
    Kind kind = Kind::nothing;
    QString name;        // for set: the name given to the set operation; for keepCurrent: the current device
    bool manual = false; // the user's stored choice decided

    bool operator==(const MediaDeviceDecision &) const = default;
};

// A stored choice that names a present device wins (and when that device is already current nothing
// changes); otherwise the system's default device, when there is one. An empty stored text is no choice (it
// would name every device).
//  - audio: the set operation gets the stored text itself (it finds the same first device) or the default
//    device's name as it is.
//  - camera: the set operation needs a whole identifier, so the default camera's name is looked up among the
//    cameras too, and a name that matches none gives nothing.
MediaDeviceDecision decideAudioDevice(const std::optional<QString> &stored, const QStringList &present,
                                      const std::optional<QString> &current,
                                      const std::optional<QString> &systemDefault);
MediaDeviceDecision decideVideoDevice(const std::optional<QString> &stored, const QStringList &cameras,
                                      const std::optional<QString> &current,
                                      const std::optional<QString> &systemDefaultName);

} // namespace tarnel
