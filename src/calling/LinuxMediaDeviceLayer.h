#pragma once

#include "calling/MediaDeviceLayer.h"

#include <QFileSystemWatcher>
#include <QSet>
#include <QTimer>

#include <memory>
#include <vector>

namespace linphone {
class Core;
}

namespace tarnel {

// The device layer of the program on Linux, built on the SIP library's own sound-card and camera lists.
//
// Sound devices: the list is the core's (PulseAudio descriptions, ALSA PCM names; see MediaDeviceNames). The
// core reports every reload of its list through its device-list callback; the layer compares the new list
// with the one it saw last and announces a list change only when names or abilities differ, so the engine's
// own reloads (each device update asks for one) never echo back as changes.
// The system default is the sound system's default route: the device named "default" (ALSA's default PCM,
// which follows PulseAudio's or PipeWire's default device through their ALSA plug-in), else the first device
// with the ability in the core's order, the one the media library itself takes as default.
//
// Hot-plug: plugging a USB headset or camera adds nodes below /dev (the sound card's PCMs in /dev/snd, a
// camera's /dev/videoN), so the layer watches those folders. A burst of node changes is taken as one: after a
// short quiet time (coalesceInterval) it announces the cameras and microphones that came or went, and has the
// core reload its sound devices, which brings the list change. Devices that appear only inside the sound
// server (Bluetooth headsets) are seen at the next reload.
//
// Everything runs on the main thread, and the announcements are queued there.
class LinuxMediaDeviceLayer : public MediaDeviceLayer
{
    Q_OBJECT
public:
    static constexpr int kDefaultCoalesceIntervalMs = 300;

    struct AudioDevice {
        QString id;
        QString name;
        QString driver;
        bool canRecord = false;
        bool canPlay = false;
        bool operator==(const AudioDevice &) const = default;
    };

    explicit LinuxMediaDeviceLayer(std::shared_ptr<linphone::Core> core, QObject *parent = nullptr,
                                   const QString &deviceRoot = QStringLiteral("/dev"));
    ~LinuxMediaDeviceLayer() override;

    std::optional<QString> defaultInputDeviceName() const override;
    std::optional<QString> defaultOutputDeviceName() const override;
    std::optional<QString> defaultVideoCaptureDeviceName() const override;

    void setCoalesceInterval(int ms) { m_coalesce.setInterval(ms); }

    // The sound system's default device among these (see above).
    static std::optional<QString> systemDefault(const std::vector<AudioDevice> &devices, bool recording);
    // What a node below the device folder is: a camera ("video3"), a recording PCM ("snd/pcmC1D0c"), or none.
    enum class NodeKind { none, camera, microphone };
    static NodeKind nodeKind(const QString &relativePath);

private:
    class CoreWatch;
    std::vector<AudioDevice> readAudioDevices() const;
    QSet<QString> readNodes() const;
    void coreListUpdated();
    void nodesChanged();
    void rescanNodes();
    void watchFolders();

    std::shared_ptr<linphone::Core> m_core;
    std::shared_ptr<CoreWatch> m_coreWatch;
    std::vector<AudioDevice> m_audioDevices;
    std::optional<QString> m_defaultInput;
    std::optional<QString> m_defaultOutput;
    QString m_root;
    QSet<QString> m_nodes; // relative to m_root: "video0", "snd/pcmC0D0c", ...
    QFileSystemWatcher m_watcher;
    QTimer m_coalesce;
};

} // namespace tarnel
