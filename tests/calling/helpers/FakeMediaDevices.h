#pragma once

#include "calling/MediaDeviceLayer.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace linphone {
class Core;
}

namespace tarnel::test {

// A device layer the test drives by hand: it reports the defaults it is given and posts the announcements it
// is told to (on the main thread, queued, like the program's layer).
class FakeMediaDeviceLayer : public MediaDeviceLayer
{
public:
    std::optional<QString> defaultInput;
    std::optional<QString> defaultOutput;
    std::optional<QString> defaultCamera;

    std::optional<QString> defaultInputDeviceName() const override { return defaultInput; }
    std::optional<QString> defaultOutputDeviceName() const override { return defaultOutput; }
    std::optional<QString> defaultVideoCaptureDeviceName() const override { return defaultCamera; }

    void changeDefaultInput(const std::optional<QString> &name);
    void changeDefaultOutput(const std::optional<QString> &name);
    void changeDeviceList();
    void connectDevice(const CaptureDevice &device);
    void disconnectDevice(const CaptureDevice &device);

    static CaptureDevice camera(const QString &node);
    static CaptureDevice microphone(const QString &node);
};

// Sound cards and cameras of the test's choosing inside a real SIP core: the media library finds them like
// hardware, so the core's device lists, its current devices and its reloads are the library's own. Only the
// devices are made up; they produce silence and a still picture, never touching real hardware. The core's own
// sound drivers are taken out so that the lists hold exactly the test's cards.
class FakeMediaHardware
{
public:
    struct SoundCard {
        QString name;
        bool canRecord = true;
        bool canPlay = true;
    };

    // Puts the fake drivers into the core (its sound cards become the current ones at once).
    static void install(const std::shared_ptr<linphone::Core> &core);
    // What the next detection finds (a reload of the core's sound / video devices).
    static void setSoundCards(const std::vector<SoundCard> &cards);
    // Camera nodes, found as "V4L2: <node>".
    static void setCameras(const QStringList &nodes);
    // Whether every camera detection so far ran on the main thread.
    static bool camerasDetectedOnMainThreadOnly();
    static int cameraDetections();
};

} // namespace tarnel::test
