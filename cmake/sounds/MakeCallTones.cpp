// Writes the tones the SIP engine plays during calls into the folder it is given, synthesized here so that no
// sound file is taken from elsewhere:
//   "ringback.wav"   what the caller hears while the other side rings: one 2 s burst of 440 + 480 Hz with soft
//                    edges, which the engine repeats with a pause between bursts;
//   "hold_music.wav" what the other side hears while we hold the call: a calm arpeggio of bell-like notes over a
//                    slow chord progression, 16 s, made to loop without a seam.
// Both are 16-bit mono PCM at 16 kHz; the output is the same on every build.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "WaveFile.h"

namespace {

constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

bool writeWave(const std::string &path, const std::vector<double> &samples)
{
    return wavefile::writeWave(path, samples, kRate);
}

std::vector<double> ringback()
{
    const int length = 2 * kRate;
    const int edge = kRate / 50; // 20 ms in and out: no clicks
    std::vector<double> samples(size_t(length), 0.0);
    for (int i = 0; i < length; ++i) {
        const double t = double(i) / kRate;
        double envelope = 1.0;
        if (i < edge)
            envelope = double(i) / edge;
        else if (i > length - edge)
            envelope = double(length - i) / edge;
        samples[size_t(i)] = 0.2 * envelope * (std::sin(2.0 * kPi * 440.0 * t) + std::sin(2.0 * kPi * 480.0 * t));
    }
    return samples;
}

// A soft bell note mixed into the loop; a note running past the end wraps to its start, so the loop is seamless.
void addBell(std::vector<double> &samples, double startSeconds, double frequency, double lengthSeconds, double level)
{
    const size_t total = samples.size();
    const int start = int(startSeconds * kRate);
    const int length = int(lengthSeconds * kRate);
    const int attack = kRate / 100;
    for (int i = 0; i < length; ++i) {
        const double t = double(i) / kRate;
        const double envelope = (i < attack ? double(i) / attack : 1.0) * std::exp(-3.0 * t / lengthSeconds);
        const double w = 2.0 * kPi * frequency * t;
        const double tone = std::sin(w) + 0.25 * std::sin(2.0 * w) + 0.08 * std::sin(3.0 * w);
        samples[size_t(start + i) % total] += level * envelope * tone / 1.33;
    }
}

std::vector<double> holdMusic()
{
    constexpr double kBeat = 0.5; // seconds
    std::vector<double> samples(size_t(16 * kRate), 0.0);
    // Four bars of eight beats: C major, A minor, F major, G major, each an arpeggio over a low root.
    const double chords[4][4] = {
        {261.63, 329.63, 392.00, 523.25}, // C4 E4 G4 C5
        {220.00, 261.63, 329.63, 440.00}, // A3 C4 E4 A4
        {174.61, 220.00, 261.63, 349.23}, // F3 A3 C4 F4
        {196.00, 246.94, 293.66, 392.00}, // G3 B3 D4 G4
    };
    const int pattern[8] = {0, 1, 2, 3, 2, 1, 2, 3};
    for (int bar = 0; bar < 4; ++bar) {
        const double barStart = bar * 8 * kBeat;
        addBell(samples, barStart, chords[bar][0] / 2.0, 8 * kBeat, 0.22);
        for (int beat = 0; beat < 8; ++beat)
            addBell(samples, barStart + beat * kBeat, chords[bar][pattern[beat]], 1.6, 0.16);
    }
    return samples;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    if (!writeWave(folder + "/ringback.wav", ringback()) || !writeWave(folder + "/hold_music.wav", holdMusic())) {
        std::fprintf(stderr, "cannot write the call tones into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
