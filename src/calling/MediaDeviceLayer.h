#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace tarnel {

// A capture device that came or went: the object of the capture-device announcements.
struct CaptureDevice {
    enum class MediaType { audio, video };
    QString uniqueId;      // where the system keeps it ("/dev/video0", "/dev/snd/pcmC1D0c")
    QString localizedName; // how the system names it
    MediaType mediaType = MediaType::video;

    bool hasMediaType(MediaType type) const { return mediaType == type; }
    bool operator==(const CaptureDevice &) const = default;
};

// What the calling engine learns from the computer's sound and camera devices: the system's default
// microphone, speaker and camera, and announcements when they or the device list change.
//
// A layer posts its announcements on the main thread, always queued, in order:
//  - kDefaultInputDeviceChanged, kDefaultOutputDeviceChanged, kDeviceListChanged with the layer as object
//    (senderObject());
//  - kCaptureDeviceWasConnected, kCaptureDeviceWasDisconnected with the CaptureDevice as object, for cameras and
//    microphones alike.
// LinuxMediaDeviceLayer is the program's; tests drive a hand-made one.
class MediaDeviceLayer : public QObject
{
    Q_OBJECT
public:
    static inline const QString kDefaultInputDeviceChanged =
        QStringLiteral("MediaDeviceLayerDefaultInputDeviceChanged");
    static inline const QString kDefaultOutputDeviceChanged =
        QStringLiteral("MediaDeviceLayerDefaultOutputDeviceChanged");
    static inline const QString kDeviceListChanged = QStringLiteral("MediaDeviceLayerDeviceListChanged");
    static inline const QString kCaptureDeviceWasConnected = QStringLiteral("CaptureDeviceWasConnectedNotification");
    static inline const QString kCaptureDeviceWasDisconnected =
        QStringLiteral("CaptureDeviceWasDisconnectedNotification");

    using QObject::QObject;
    ~MediaDeviceLayer() override = default;

    // The name of the system's default recording / playing device; none when there is none.
    virtual std::optional<QString> defaultInputDeviceName() const = 0;
    virtual std::optional<QString> defaultOutputDeviceName() const = 0;
    // The name of the system's default camera; none without a camera.
    virtual std::optional<QString> defaultVideoCaptureDeviceName() const = 0;

    // The object of this layer's own announcements.
    QVariant senderObject() const
    {
        return QVariant::fromValue(static_cast<QObject *>(const_cast<MediaDeviceLayer *>(this)));
    }

protected:
    // Posts one of the layer's own announcements on the main thread.
    void postLayerEvent(const QString &name) const;
    // Posts a capture-device announcement on the main thread.
    static void postCaptureDeviceEvent(const QString &name, const CaptureDevice &device);
};

} // namespace tarnel

Q_DECLARE_METATYPE(tarnel::CaptureDevice)
