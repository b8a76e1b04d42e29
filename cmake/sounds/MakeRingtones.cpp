// Writes the ringtones of incoming calls into the folder it is given, synthesized here so that no sound file is
// taken from elsewhere: "ringtone_0.mp3" (a classic two-tone ring), "ringtone_1.mp3" (a rising three-note
// chime) and "ringtone_2.mp3" (a soft marimba-like pattern). Each is one ring followed by a pause, so a player
// that loops it rings in a steady rhythm. Mono, 44.1 kHz, encoded with LAME at a constant 96 kbit/s; the output
// is the same on every build. Each is also written as plain 16-bit PCM ("ringtone_<n>.wav"): the program rings
// with that one, which a plain audio output plays without a media decoding stack.
#include "WaveFile.h"

#include <lame/lame.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRingRate = 44100;
constexpr double kRingPi = 3.14159265358979323846;

struct Tone {
    double start;     // seconds
    double length;    // seconds
    double frequency; // Hz
    double second;    // a second frequency sounded with the first (0: none)
    double level;     // of full scale
    double decay;     // exponential fade per length (0: a flat tone with soft edges)
};

void addTone(std::vector<double> &samples, const Tone &tone)
{
    const int start = int(tone.start * kRingRate);
    const int length = int(tone.length * kRingRate);
    const int edge = kRingRate / 100; // 10 ms in and out: no clicks
    if (samples.size() < size_t(start + length))
        samples.resize(size_t(start + length), 0.0);
    for (int i = 0; i < length; ++i) {
        const double t = double(i) / kRingRate;
        double envelope = 1.0;
        if (i < edge)
            envelope = double(i) / edge;
        else if (length - i < edge)
            envelope = double(length - i) / edge;
        if (tone.decay > 0)
            envelope *= std::exp(-tone.decay * t / tone.length);
        double wave = std::sin(2.0 * kRingPi * tone.frequency * t);
        if (tone.second > 0)
            wave = 0.5 * (wave + std::sin(2.0 * kRingPi * tone.second * t));
        samples[size_t(start + i)] += tone.level * envelope * wave;
    }
}

bool writeMp3(const std::string &path, std::vector<double> samples, double totalSeconds)
{
    samples.resize(size_t(totalSeconds * kRingRate), 0.0);
    const std::string wave = path.substr(0, path.size() - 4) + ".wav";
    if (!wavefile::writeWave(wave, samples, kRingRate))
        return false;
    std::vector<short> pcm;
    pcm.reserve(samples.size());
    for (double s : samples) {
        const double clamped = s > 1.0 ? 1.0 : (s < -1.0 ? -1.0 : s);
        pcm.push_back(short(std::lround(clamped * 32767.0)));
    }
    lame_global_flags *lame = lame_init();
    if (!lame)
        return false;
    lame_set_num_channels(lame, 1);
    lame_set_in_samplerate(lame, kRingRate);
    lame_set_out_samplerate(lame, kRingRate);
    lame_set_mode(lame, MONO);
    lame_set_brate(lame, 96);
    lame_set_VBR(lame, vbr_off);
    lame_set_quality(lame, 2);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return false;
    }
    std::vector<unsigned char> out(size_t(1.25 * double(pcm.size()) + 7200));
    const int written = lame_encode_buffer(lame, pcm.data(), pcm.data(), int(pcm.size()), out.data(), int(out.size()));
    int flushed = 0;
    if (written >= 0)
        flushed = lame_encode_flush(lame, out.data() + written, int(out.size()) - written);
    lame_close(lame);
    if (written < 0 || flushed < 0)
        return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(out.data()), std::streamsize(written + flushed));
    return bool(file);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];

    // Two short bursts of two mixed tones, as a desk phone rings.
    std::vector<double> classic;
    addTone(classic, {0.0, 0.4, 440.0, 480.0, 0.5, 0});
    addTone(classic, {0.6, 0.4, 440.0, 480.0, 0.5, 0});

    // Three rising bell notes.
    std::vector<double> chime;
    addTone(chime, {0.0, 0.5, 659.3, 0, 0.45, 4}); // E5
    addTone(chime, {0.2, 0.5, 830.6, 0, 0.45, 4}); // G#5
    addTone(chime, {0.4, 0.8, 987.8, 0, 0.45, 4}); // B5

    // Quick wooden notes, up and down.
    std::vector<double> marimba;
    const double notes[] = {523.3, 659.3, 784.0, 659.3, 523.3, 784.0};
    for (int i = 0; i < 6; ++i)
        addTone(marimba, {0.15 * i, 0.3, notes[i], notes[i] * 4.0, 0.45, 8});

    if (!writeMp3(folder + "/ringtone_0.mp3", classic, 3.0) || !writeMp3(folder + "/ringtone_1.mp3", chime, 2.5)
        || !writeMp3(folder + "/ringtone_2.mp3", marimba, 2.5)) {
        std::fprintf(stderr, "cannot write the ringtones into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
