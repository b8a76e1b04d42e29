#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnel {

// Encodes 16-bit signed mono samples (native byte order) as AAC (low complexity) in an MPEG-4 audio file
// (".m4a"), at the samples' own rate. Any thread. False (with a reason) when the file cannot be written.
bool writeAacFile(const QByteArray &samples, int sampleRate, const QString &path, QString *error = nullptr);

// The length of a sound file in milliseconds, as its container states it (the MPEG-4 header of our own ".m4a"
// clips, a WAVE header, and whatever else FFmpeg reads); none when the file cannot be read or holds no sound.
// Reads the disk: any thread but the main one.
std::optional<qint64> audioFileMilliseconds(const QString &path);

} // namespace tarnel
