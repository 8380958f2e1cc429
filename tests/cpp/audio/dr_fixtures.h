// Fixtures of the native decoder tests: WAV bytes written by hand, files encoded with the
// ffmpeg command, and ffmpeg's own decode as the independent reference.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace drfx {

inline void put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A RIFF WAV: `samples` are the stored values (offset binary for 8 bits, float bit patterns
// for tag 3), interleaved. `data_size` overrides the data chunk's declared size.
inline std::vector<uint8_t> wav_bytes(const std::vector<int64_t>& samples, int ch, int sr,
                                      int bits, int tag = 1, int64_t data_size = -1) {
  const int bps = bits / 8;
  const uint32_t data = uint32_t(samples.size() * bps);
  std::vector<uint8_t> v{'R', 'I', 'F', 'F'};
  put(v, 36 + data, 4);
  v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(v, 16, 4);
  put(v, uint64_t(tag), 2);
  put(v, uint64_t(ch), 2);
  put(v, uint64_t(sr), 4);
  put(v, uint64_t(sr * ch * bps), 4);
  put(v, uint64_t(ch * bps), 2);
  put(v, uint64_t(bits), 2);
  v.insert(v.end(), {'d', 'a', 't', 'a'});
  put(v, data_size >= 0 ? uint64_t(data_size) : data, 4);
  for (int64_t s : samples) put(v, uint64_t(s), bps);
  return v;
}

// Deterministic full-scale noise of `bits`-bit signed integers.
inline std::vector<int64_t> noise(int64_t n, int bits, uint64_t seed = 1) {
  std::vector<int64_t> s(static_cast<size_t>(n));
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    v = int64_t(x >> (64 - bits)) - (int64_t(1) << (bits - 1));
  }
  return s;
}

// A tone-rich signal in [-0.5, 0.5] as 16-bit values, for lossy encoders.
inline std::vector<int64_t> music(int64_t frames, int ch) {
  std::vector<int64_t> s(static_cast<size_t>(frames * ch));
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) {
      const double t = double(i) / 44100.0;
      const double v = 0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                       0.15 * std::sin(2 * M_PI * 3130.0 * t + c) * std::sin(2 * M_PI * 0.7 * t);
      s[size_t(i * ch + c)] = int64_t(std::lrint(v * 32767));
    }
  return s;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> b;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}

// A scratch directory removed with its files.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/tavrin_dr_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) return;
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs the ffmpeg command quietly; true on success.
inline bool ffmpeg(const std::string& args) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
  return std::system(cmd.c_str()) == 0;
}

// ffmpeg's decode of a file as raw interleaved samples of T ("f32le" / "s16le") at the
// file's own rate.
template <class T>
std::vector<T> ffmpeg_raw(const TempDir& d, const std::string& in, const std::string& fmt) {
  const std::string out = d.file("ref." + fmt);
  if (!ffmpeg("-i '" + in + "' -f " + fmt + " -c:a pcm_" + fmt + " '" + out + "'")) return {};
  const auto b = read_file(out);
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

inline std::vector<float> ffmpeg_f32(const TempDir& d, const std::string& in) {
  return ffmpeg_raw<float>(d, in, "f32le");
}

inline std::vector<int16_t> ffmpeg_s16(const TempDir& d, const std::string& in) {
  return ffmpeg_raw<int16_t>(d, in, "s16le");
}

}  // namespace drfx
