#pragma once

#include <QByteArray>
#include <QString>

namespace tarnel {

// Encodes 16-bit signed mono samples (native byte order) as AAC (low complexity) in an MPEG-4 audio file
// (".m4a"), at the samples' own rate. Any thread. False (with a reason) when the file cannot be written.
bool writeAacFile(const QByteArray &samples, int sampleRate, const QString &path, QString *error = nullptr);

} // namespace tarnel
