/*
 * Builds a WAV file in memory. Samples are synthesized syllable by syllable into a buffer of
 * 16-bit little-endian values, and a 44-byte RIFF header is put in front of them. The result
 * depends only on voice and syllables.
 */
#include "DemoAudio.h"

#include <QtEndian>

#include <cmath>

namespace tarnel::test {
namespace {

constexpr int kRate = 16000;

// Writes the low `bytes` bytes of value, least significant first. 16000 with 4 bytes gives 0x80
// 0x3E 0x00 0x00.
void appendLe(QByteArray &out, quint32 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xff));
}

} // namespace

QByteArray demoVoiceClip(int voice, int syllables)
{
    // Each voice: a base pitch and a syllable length.
    const double basePitch = 110.0 + 35.0 * (voice % 5);
    // For voice 7: pitch 110 + 35·2 = 180 Hz, syllable 0.22 + 0.04·1 = 0.26 s, which is 4160
    // samples.
    const double syllableSeconds = 0.22 + 0.04 * (voice % 3);
    const double gapSeconds = 0.08;
    QByteArray samples;
    const double twoPi = 2.0 * M_PI;
    // The phase carries across samples and syllables, so the waveform does not jump when the pitch
    // changes.
    double phase = 0.0;
    for (int s = 0; s < syllables; ++s) {
        // Pitch moves as speech does: up a little mid-phrase, down at its end.
        const double lift = 1.0 + 0.12 * std::sin(double(s) * 1.7 + voice) - (s == syllables - 1 ? 0.1 : 0.0);
        const int n = int(syllableSeconds * kRate);
        for (int i = 0; i < n; ++i) {
            const double t = double(i) / n;
            const double pitch = basePitch * lift * (1.0 - 0.15 * t);
            phase += twoPi * pitch / kRate;
            // A few harmonics with a vowel-like emphasis around 700 Hz.
            double v = 0.0;
            for (int h = 1; h <= 8; ++h) {
                const double f = pitch * h;
                // A Gaussian weight, 1 when a harmonic sits at the centre (700, 850 or 1000 Hz, by
                // s % 3) and fading over about 400 Hz.
                const double formant = std::exp(-std::pow((f - 700.0 - 150.0 * (s % 3)) / 400.0, 2.0));
                v += (0.3 / h + formant) * std::sin(phase * h);
            }
            // sin² rises from 0 to 1 and back to 0, so each syllable starts and ends silent.
            const double envelope = std::sin(M_PI * t) * std::sin(M_PI * t);
            // Clamped before scaling, so a loud sum stays within the qint16 range instead of
            // wrapping.
            const qint16 value = qint16(std::lround(std::clamp(v * envelope * 0.22, -1.0, 1.0) * 32767.0));
            appendLe(samples, quint16(value), 2);
        }
        // The gap is 0.08·16000 = 1280 silent samples, or 2560 zero bytes.
        samples.append(QByteArray(int(gapSeconds * kRate) * 2, '\0'));
    }
    QByteArray wav;
    wav.append("RIFF");
    // The RIFF size counts what follows its own 8 bytes: 36 bytes of header plus the data. If
    // syllables is 0 or less, the data is empty and the file is just the header.
    appendLe(wav, 36 + quint32(samples.size()), 4);
    wav.append("WAVEfmt ");
    appendLe(wav, 16, 4);
    appendLe(wav, 1, 2); // PCM
    appendLe(wav, 1, 2); // mono
    appendLe(wav, kRate, 4);
    // Byte rate is the rate times 2 bytes per mono sample; block align 2; 16 bits per sample.
    appendLe(wav, kRate * 2, 4);
    appendLe(wav, 2, 2);
    appendLe(wav, 16, 2);
    wav.append("data");
    appendLe(wav, quint32(samples.size()), 4);
    return wav + samples;
}

} // namespace tarnel::test
