#pragma once

#include <QByteArray>

namespace tarnel::test {

// Short spoken-sounding clips for the demo site's voicemails and greetings, synthesized here (16-bit mono
// PCM WAV at 16 kHz): syllables of a voiced tone with a falling pitch, each voice its own pitch and pace, so
// the messages sound apart. The same bytes on every run; nothing comes from elsewhere.
QByteArray demoVoiceClip(int voice, int syllables);

} // namespace tarnel::test
