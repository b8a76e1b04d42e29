/*
 * Stateless helpers for call settings: the call-rate table, checking a stored rate, the
 * case-insensitive name matching, and the decisions that combine a stored choice, the present
 * devices, the current one and the system default.
 */
#include "calling/MediaDevices.h"

namespace tarnel {

CallRateSettings callRateSettings(QVKVideoQuality quality)
{
    switch (quality) {
    case QVKVideoQuality::callRate256: return {"qcif", 256, 10.0f};
    case QVKVideoQuality::callRate384: return {"qvga", 384, 15.0f};
    case QVKVideoQuality::callRate512: return {"cif", 512, 20.0f};
    case QVKVideoQuality::callRate768: return {"vga", 768, 20.0f};
    case QVKVideoQuality::callRate1152: return {"720p", 1152, 20.0f};
    case QVKVideoQuality::callRate1920: return {"1080p", 1920, 30.0f};
    }
    // Reached only for a value outside the enumeration (an int cast to it), which gets the lowest
    // rate.
    return {"qcif", 256, 10.0f};
}

std::optional<QVKVideoQuality> videoQualityFromStored(qint64 raw)
{
    // Compared unsigned: a negative number is far outside the table, not below it.
    if (quint64(raw) > quint64(QVKVideoQuality::callRate1920))
        return std::nullopt;
    return QVKVideoQuality(int(raw));
}

namespace MediaDeviceNames {

namespace {
const QString kSeparator = QStringLiteral(": ");
}

bool contains(const QString &text, const QString &name) { return text.contains(name, Qt::CaseInsensitive); }

std::optional<QString> fullName(const QString &name, const QStringList &entries)
{
    for (const QString &entry : entries)
        if (contains(entry, name))
            return entry;
    return std::nullopt;
}

QString cameraDriver(const QString &identifier)
{
    // Splits at the first ": " only: "V4L2: /dev/video0" gives driver "V4L2" and name
    // "/dev/video0"; without a separator the driver is the whole text and the name is empty.
    const qsizetype at = identifier.indexOf(kSeparator);
    return at < 0 ? identifier : identifier.left(at);
}

QString cameraName(const QString &identifier)
{
    const qsizetype at = identifier.indexOf(kSeparator);
    return at < 0 ? QString() : identifier.mid(at + kSeparator.size());
}

QStringList systemCameras(const QStringList &identifiers)
{
    QStringList cameras;
    for (const QString &identifier : identifiers)
        if (cameraDriver(identifier) == systemCameraDriver)
            cameras.append(identifier);
    return cameras;
}

} // namespace MediaDeviceNames

MediaDeviceDecision decideAudioDevice(const std::optional<QString> &stored, const QStringList &present,
                                      const std::optional<QString> &current,
                                      const std::optional<QString> &systemDefault)
{
    using K = MediaDeviceDecision::Kind;
    // An empty stored text is no choice: it would name every device.
    if (stored && !stored->isEmpty()) {
        // The first present entry containing the stored text. With stored "usb" and present
        // ["Built-in Audio", "USB Audio CODEC"], full is "USB Audio CODEC". If that is current, it
        // is kept; otherwise set is given "usb" itself.
        if (const auto full = MediaDeviceNames::fullName(*stored, present)) {
            if (current && *current == *full)
                return {K::keepCurrent, *full, true};
            return {K::set, *stored, true};
        }
    }
    // Reached also when the stored text matches nothing present; the default's name is not checked
    // against the present list.
    if (systemDefault && !systemDefault->isEmpty())
        return {K::set, *systemDefault, false};
    return {};
}

MediaDeviceDecision decideVideoDevice(const std::optional<QString> &stored, const QStringList &cameras,
                                      const std::optional<QString> &current,
                                      const std::optional<QString> &systemDefaultName)
{
    using K = MediaDeviceDecision::Kind;
    if (stored && !stored->isEmpty()) {
        if (const auto full = MediaDeviceNames::fullName(*stored, cameras)) {
            if (current && *current == *full)
                return {K::keepCurrent, *full, true};
            // Unlike audio, set gets the full identifier, since the camera set operation needs a
            // whole one.
            return {K::set, *full, true};
        }
    }
    // A default name such as "/dev/video0" becomes "V4L2: /dev/video0"; a name that matches no
    // camera gives nothing.
    if (systemDefaultName && !systemDefaultName->isEmpty())
        if (const auto full = MediaDeviceNames::fullName(*systemDefaultName, cameras))
            return {K::set, *full, false};
    return {};
}

} // namespace tarnel
