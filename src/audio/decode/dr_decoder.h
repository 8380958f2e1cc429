// Native WAV, FLAC and MP3 decoding of files and memory buffers, cut to a window given in
// seconds: WAV through libsndfile, FLAC through libFLAC, MP3 through libmpg123. Large WAV and
// FLAC windows and whole MP3 files are decoded in parallel unless the calling thread asked for
// serial decoding. Errors are "tavrin/dr: ..." runtime errors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/buffer.h"
#include "audio/decode/window.h"
#include "audio/probe.h"
#include "audio/stream.h"

namespace tavrin::audio {

// Per-thread switch: when set, the decodes of this thread never split over the runtime pool
// (mapped MP3 windows excepted). It stays as last set.
void set_serial_decode(bool serial);

// Float32 windows of files (interleaved, at the source's rate).
DecodedAudio decode_dr_wav(const std::string& path, double offset_s, double duration_s);
DecodedAudio decode_dr_flac(const std::string& path, double offset_s, double duration_s);
DecodedAudio decode_dr_mp3(const std::string& path, double offset_s, double duration_s);

// Int16 windows: exact for 16-bit sources, round(v * 32768) clamped for the rest, equal to
// the float decode rounded; channel-major. Long windows are split over the runtime pool (MP3
// windows too; 16-bit PCM WAV never).
DecodedS16 decode_dr_wav_s16(const std::string& path, double offset_s, double duration_s);
DecodedS16 decode_dr_flac_s16(const std::string& path, double offset_s, double duration_s);
DecodedS16 decode_dr_mp3_s16(const std::string& path, double offset_s, double duration_s);

// A window of a 16-bit PCM WAV input held in memory, as stored: interleaved int16 samples
// pointing into buf. Null samples when the input is anything else or its window cannot be
// read in place (the decoders above then serve it).
struct StoredS16 {
  const int16_t* samples = nullptr;
  int64_t frames = 0;
  int channels = 0;
  int samplerate = 0;
};
StoredS16 stored_wav_s16(const uint8_t* buf, size_t size, double offset_s, double duration_s);

// Channel-major float32 window of a 16-bit PCM WAV; an empty record for any other file.
DecodedAudio decode_dr_wav_planar(const std::string& path, double offset_s, double duration_s);

// Window of an in-memory input, always serial: Mp3, Flac, anything else as WAV.
DecodedAudio decode_dr_mem(Format fmt, const uint8_t* buf, size_t size, double offset_s,
                           double duration_s);

// Stream information; the file variants throw "cannot open ..." errors, info_dr_mem reports
// failure as channels 0 but for a FLAC whose format changes (FlacFormatChange), which it
// names as the loads do.
AudioInfo info_dr_wav(const std::string& path);
AudioInfo info_dr_flac(const std::string& path);
AudioInfo info_dr_mp3(const std::string& path);
AudioInfo info_dr_mem(Format fmt, const uint8_t* buf, size_t size);

// Whether a WAV input the WAV reader cannot open has a whole header of an encoding libsndfile
// does not decode (FLAC in WAV or Wave64, ...), so that FFmpeg may read it; false for one
// that opens and for a damaged one. The file decoders above raise such a refusal as
// detail::CannotOpen.
bool wav_foreign(const std::string& path);
bool wav_foreign_mem(const uint8_t* buf, size_t size);

// Pull reader for the streaming reader: Mp3, Flac, anything else as WAV; null when the file
// cannot be opened or has no channels.
std::unique_ptr<NativeReader> make_dr_reader(Format fmt, const std::string& path);

// The decode of a whole MP3 file of `total` frames in one segment per thread, built in out and
// moved into the result; an empty record when it gives up (out's contents are then
// unspecified), so the caller decodes serially.
DecodedAudio decode_dr_mp3_parallel(const std::string& path, int channels, int samplerate,
                                    int64_t total, Samples& out);

}  // namespace tavrin::audio
