// Writes the program's alert sounds into the folder it is given, synthesized here so that no sound file is
// taken from elsewhere: "message.wav", a rising two-note chime for chat messages, and "alert.wav", one soft bell
// tone for everything else. Both are 16-bit mono PCM at 44.1 kHz; the output is the same on every build.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "WaveFile.h"

namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

struct Note {
    double startSeconds;
    double frequency;
    double lengthSeconds;
    double level; // of full scale
};

// A bell-like note: the tone and two quieter overtones, a 5 ms attack and an exponential fade, mixed in.
void addNote(std::vector<double> &samples, const Note &note)
{
    const int start = int(note.startSeconds * kRate);
    const int length = int(note.lengthSeconds * kRate);
    const int attack = kRate / 200;
    if (samples.size() < size_t(start + length))
        samples.resize(size_t(start + length), 0.0);
    for (int i = 0; i < length; ++i) {
        const double t = double(i) / kRate;
        const double envelope = (i < attack ? double(i) / attack : 1.0) * std::exp(-5.0 * t / note.lengthSeconds);
        const double w = 2.0 * kPi * note.frequency * t;
        const double tone = std::sin(w) + 0.35 * std::sin(2.0 * w) + 0.12 * std::sin(3.0 * w);
        samples[size_t(start + i)] += note.level * envelope * tone / 1.47;
    }
}

bool writeWave(const std::string &path, const std::vector<double> &samples)
{
    return wavefile::writeWave(path, samples, kRate);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    std::vector<double> message;
    addNote(message, {0.0, 880.0, 0.22, 0.45});  // A5
    addNote(message, {0.11, 1318.5, 0.35, 0.4}); // E6

    std::vector<double> alert;
    addNote(alert, {0.0, 660.0, 0.5, 0.45}); // E5

    if (!writeWave(folder + "/message.wav", message) || !writeWave(folder + "/alert.wav", alert)) {
        std::fprintf(stderr, "cannot write the alert sounds into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
