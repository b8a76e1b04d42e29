/*
 * Keeps two views of the machine's devices and announces their changes. The core's extended audio
 * list becomes m_audioDevices and the two defaults. The nodes below m_root become m_nodes. A
 * folder change restarts the single-shot m_coalesce timer, and its timeout runs rescanNodes. That
 * diffs the nodes, posts capture-device events and, when anything under snd changed, has the core
 * reload its sound devices. The core then calls back through CoreWatch into coreListUpdated, which
 * diffs the audio list and posts layer events. The constructor takes both first snapshots, so only
 * later changes are ever announced.
 */
#include "calling/LinuxMediaDeviceLayer.h"

#include "calling/MediaDevices.h"
#include "foundation/Log.h"

#include <QDir>
#include <QRegularExpression>

#include <linphone++/linphone.hh>

#include <algorithm>

namespace tarnel {
namespace {

const Logger kLinuxMediaDeviceLayerLog("MediaDeviceLayer");
const QString kSoundFolder = QStringLiteral("snd");

} // namespace

// The core's device-list callback, handed to the layer while it exists.
class LinuxMediaDeviceLayer::CoreWatch : public linphone::CoreListener
{
public:
    // Holds a plain pointer to the layer; the destructor sets it to null before removing the
    // listener, so a callback that still arrives finds no layer and does nothing.
    explicit CoreWatch(LinuxMediaDeviceLayer *layer) : layer(layer) {}
    void onAudioDevicesListUpdated(const std::shared_ptr<linphone::Core> &) override
    {
        // Null once the layer's destructor has run.
        if (layer)
            layer->coreListUpdated();
    }
    LinuxMediaDeviceLayer *layer;
};

LinuxMediaDeviceLayer::LinuxMediaDeviceLayer(std::shared_ptr<linphone::Core> core, QObject *parent,
                                             const QString &deviceRoot)
    : MediaDeviceLayer(parent), m_core(std::move(core)), m_root(deviceRoot)
{
    // The first list and defaults come from here, so coreListUpdated compares every later list
    // against this one and posts nothing for devices already present.
    m_audioDevices = readAudioDevices();
    m_defaultInput = systemDefault(m_audioDevices, true);
    m_defaultOutput = systemDefault(m_audioDevices, false);
    // Without a core there is no audio list and no listener, and the destructor, seeing no
    // m_coreWatch, never touches m_core.
    if (m_core) {
        m_coreWatch = std::make_shared<CoreWatch>(this);
        m_core->addListener(m_coreWatch);
    }

    // A snapshot of the nodes already present: the first rescan reports only what changed after
    // construction.
    m_nodes = readNodes();
    m_coalesce.setSingleShot(true);
    m_coalesce.setInterval(kDefaultCoalesceIntervalMs);
    connect(&m_coalesce, &QTimer::timeout, this, &LinuxMediaDeviceLayer::rescanNodes);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &LinuxMediaDeviceLayer::nodesChanged);
    // Only folders that exist now are watched; a missing snd folder is tried again at every
    // rescan.
    watchFolders();
}

LinuxMediaDeviceLayer::~LinuxMediaDeviceLayer()
{
    if (m_coreWatch) {
        // Cleared before removal so a callback still running or queued in the core cannot reach a
        // destroyed layer.
        m_coreWatch->layer = nullptr;
        m_core->removeListener(m_coreWatch);
    }
}

std::optional<QString> LinuxMediaDeviceLayer::defaultInputDeviceName() const { return m_defaultInput; }

std::optional<QString> LinuxMediaDeviceLayer::defaultOutputDeviceName() const { return m_defaultOutput; }

std::optional<QString> LinuxMediaDeviceLayer::defaultVideoCaptureDeviceName() const
{
    if (!m_core)
        return std::nullopt;
    QStringList identifiers;
    for (const std::string &id : m_core->getVideoDevicesList())
        identifiers.append(QString::fromStdString(id));
    // The first camera the media library found; its node is the name that identifies it.
    const QStringList cameras = MediaDeviceNames::systemCameras(identifiers);
    if (cameras.isEmpty())
        return std::nullopt;
    return MediaDeviceNames::cameraName(cameras.first());
}

// Two passes over the list in the core's order. For recording with [{"hw:0", record}, {"default",
// play and record}] the first pass returns "default". Without a "default" that can record, the
// first recording device is taken; with none, nothing. The device's name is returned, not its id.
std::optional<QString> LinuxMediaDeviceLayer::systemDefault(const std::vector<AudioDevice> &devices, bool recording)
{
    auto able = [recording](const AudioDevice &d) { return recording ? d.canRecord : d.canPlay; };
    for (const AudioDevice &d : devices)
        if (able(d) && d.name == QLatin1String("default"))
            return d.name;
    for (const AudioDevice &d : devices)
        if (able(d))
            return d.name;
    return std::nullopt;
}

LinuxMediaDeviceLayer::NodeKind LinuxMediaDeviceLayer::nodeKind(const QString &relativePath)
{
    // Anchored patterns on the path relative to m_root: "video12" is a camera but "video" or
    // "video0-meta" is not. A microphone needs the "snd/" prefix and a trailing "c", so
    // "snd/pcmC0D0p" (playback) and "snd/controlC0" are none.
    static const QRegularExpression camera(QStringLiteral("^video[0-9]+$"));
    // ALSA names its PCM nodes pcmC<card>D<device><c|p>; c records.
    static const QRegularExpression microphone(QStringLiteral("^snd/pcmC[0-9]+D[0-9]+c$"));
    if (camera.match(relativePath).hasMatch())
        return NodeKind::camera;
    if (microphone.match(relativePath).hasMatch())
        return NodeKind::microphone;
    return NodeKind::none;
}

// The core's order is kept; coreListUpdated compares whole vectors, so a reordering alone also
// counts as a change.
std::vector<LinuxMediaDeviceLayer::AudioDevice> LinuxMediaDeviceLayer::readAudioDevices() const
{
    std::vector<AudioDevice> devices;
    if (!m_core)
        return devices;
    using Cap = linphone::AudioDevice::Capabilities;
    for (const auto &d : m_core->getExtendedAudioDevices())
        devices.push_back({QString::fromStdString(d->getId()), QString::fromStdString(d->getDeviceName()),
                           QString::fromStdString(d->getDriverName()), d->hasCapability(Cap::CapabilityRecord),
                           d->hasCapability(Cap::CapabilityPlay)});
    return devices;
}

QSet<QString> LinuxMediaDeviceLayer::readNodes() const
{
    QSet<QString> nodes;
    const QDir root(m_root);
    // Only the cameras' names are read from the device folder: it holds hundreds of nodes, and telling each
    // one's type costs a look-up (some 20 ms on a busy machine, on the main thread).
    for (const QString &name :
         root.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (nodeKind(name) == NodeKind::camera)
            nodes.insert(name);
    const QDir sound(root.filePath(kSoundFolder));
    // Every entry of snd is kept, subfolders included, not only microphones, so any change there
    // sets soundChanged in rescanNodes. A missing snd folder lists nothing.
    for (const QString &name : sound.entryList(QDir::System | QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
        nodes.insert(kSoundFolder + QLatin1Char('/') + name);
    return nodes;
}

void LinuxMediaDeviceLayer::watchFolders()
{
    // Safe to run again: folders already watched or not present are skipped.
    const QStringList wanted = {m_root, QDir(m_root).filePath(kSoundFolder)};
    const QStringList watched = m_watcher.directories();
    for (const QString &folder : wanted)
        if (!watched.contains(folder) && QFileInfo(folder).isDir())
            m_watcher.addPath(folder);
}

void LinuxMediaDeviceLayer::nodesChanged()
{
    // A card brings several nodes one after the other: wait until they settle.
    m_coalesce.start();
}

void LinuxMediaDeviceLayer::rescanNodes()
{
    // A folder that has appeared since the last look (snd after the first card arrives) is watched
    // from now on.
    watchFolders();
    const QSet<QString> now = readNodes();
    if (now == m_nodes)
        return;
    // Set differences in both directions, sorted because QSet order is unspecified, so
    // announcements come in a fixed order.
    QStringList gone(m_nodes.cbegin(), m_nodes.cend());
    QStringList came(now.cbegin(), now.cend());
    gone.erase(std::remove_if(gone.begin(), gone.end(), [&](const QString &n) { return now.contains(n); }), gone.end());
    came.erase(std::remove_if(came.begin(), came.end(), [&](const QString &n) { return m_nodes.contains(n); }),
               came.end());
    gone.sort();
    came.sort();
    // Any entry under snd counts, playback PCMs and control nodes included, even though only
    // microphones are announced.
    const bool soundChanged =
        std::any_of(gone.cbegin(), gone.cend(),
                    [](const QString &n) { return n.startsWith(kSoundFolder + QLatin1Char('/')); })
        || std::any_of(came.cbegin(), came.cend(),
                       [](const QString &n) { return n.startsWith(kSoundFolder + QLatin1Char('/')); });
    // Stored before announcing, so the next rescan diffs against this state whatever the
    // announcements lead to.
    m_nodes = now;

    // Only cameras and microphones are announced, with the absolute path as both id and name, e.g.
    // "/dev/video2" of kind video or "/dev/snd/pcmC1D0c" of kind audio.
    auto announce = [this](const QStringList &nodes, const QString &event) {
        for (const QString &node : nodes) {
            const NodeKind kind = nodeKind(node);
            if (kind == NodeKind::none)
                continue;
            const QString path = QDir(m_root).filePath(node);
            kLinuxMediaDeviceLayerLog.info("{}: {}", event, path);
            postCaptureDeviceEvent(event,
                                   CaptureDevice{path, path,
                                                 kind == NodeKind::camera ? CaptureDevice::MediaType::video
                                                                          : CaptureDevice::MediaType::audio});
        }
    };
    // Departures are posted before arrivals.
    announce(gone, kCaptureDeviceWasDisconnected);
    announce(came, kCaptureDeviceWasConnected);
    // The core finds the sound devices again and reports its new list through its callback.
    if (soundChanged && m_core)
        m_core->reloadSoundDevices();
}

void LinuxMediaDeviceLayer::coreListUpdated()
{
    // Reached only through the core's callback. An unchanged list posts nothing, so reloads the
    // engine itself asks for stay silent.
    std::vector<AudioDevice> now = readAudioDevices();
    if (now == m_audioDevices)
        return;
    m_audioDevices = std::move(now);
    // The list change is posted before either default change, and a default change is posted only
    // when the chosen name differs, including a device appearing or disappearing (value versus
    // none).
    postLayerEvent(kDeviceListChanged);
    const auto input = systemDefault(m_audioDevices, true);
    const auto output = systemDefault(m_audioDevices, false);
    if (input != m_defaultInput) {
        m_defaultInput = input;
        postLayerEvent(kDefaultInputDeviceChanged);
    }
    if (output != m_defaultOutput) {
        m_defaultOutput = output;
        postLayerEvent(kDefaultOutputDeviceChanged);
    }
}

} // namespace tarnel
