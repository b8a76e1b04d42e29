// The one WAV writer of the sound generators: 16-bit mono PCM of samples in [-1, 1] (clamped), at the rate given.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace wavefile {

inline void putLittleEndian(std::string &out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((value >> (8 * i)) & 0xff));
}

inline bool writeWave(const std::string &path, const std::vector<double> &samples, uint32_t rate)
{
    std::string data;
    data.reserve(samples.size() * 2);
    for (double s : samples) {
        const double clamped = s > 1.0 ? 1.0 : (s < -1.0 ? -1.0 : s);
        putLittleEndian(data, uint32_t(uint16_t(int16_t(std::lround(clamped * 32767.0)))), 2);
    }
    std::string file = "RIFF";
    putLittleEndian(file, uint32_t(36 + data.size()), 4);
    file += "WAVEfmt ";
    putLittleEndian(file, 16, 4);       // format chunk size
    putLittleEndian(file, 1, 2);        // PCM
    putLittleEndian(file, 1, 2);        // mono
    putLittleEndian(file, rate, 4);     // sample rate
    putLittleEndian(file, rate * 2, 4); // bytes per second
    putLittleEndian(file, 2, 2);        // bytes per frame
    putLittleEndian(file, 16, 2);       // bits per sample
    file += "data";
    putLittleEndian(file, uint32_t(data.size()), 4);
    file += data;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), std::streamsize(file.size()));
    return bool(out);
}

} // namespace wavefile
