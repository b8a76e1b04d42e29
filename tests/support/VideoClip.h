#pragma once

#include <QByteArray>
#include <QColor>

namespace tarnel::test {

// A short silent video made here with FFmpeg's libraries: MPEG-4 Part 2 pictures in an MP4 file, `frames`
// frames at 10 per second of `width` × `height` pixels, each filled with `colour` and crossed by a white bar
// that moves from frame to frame. The same bytes on every run; empty when the encoder is missing.
QByteArray makeVideoClip(int width = 160, int height = 120, int frames = 10, QColor colour = QColor(40, 90, 200));

} // namespace tarnel::test
