// The one sink of every audio output: interleaved float32 frames in, a file or an in-memory
// file out. make_writer picks the concrete writer from a container name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffer.h"

namespace tavrin::audio {

// Encoded bytes of an in-memory output (sized without clearing; every byte is written).
using Bytes = SampleVec<uint8_t>;

class NativeWriter {
 public:
  // A writer dropped without finish() still finishes its output (errors are swallowed).
  virtual ~NativeWriter() = default;
  // Appends `frames` interleaved frames; frames < 1 writes nothing.
  virtual void write(const float* in, int64_t frames) = 0;
  // A hint: about this many frames will be written in all. In-memory writers that can use
  // it size their output once instead of growing it.
  virtual void reserve(int64_t /*frames*/) {}
  // Completes the output; a second call does nothing.
  virtual void finish() = 0;
  // The bytes of a finished in-memory output, moved out; empty for files and second calls.
  virtual Bytes take_bytes() = 0;
};

// File writers take an optional `open_as`: the file actually written when it is not `path`
// (a replacement written beside it, see FileReplacement). `path` still names the output in
// messages and, for FFmpeg, chooses the muxer. A muxer that opens its files itself (see
// libav_opens_own_files) always writes `path`: the files beside it are named after it.

// WAV (RIFF/WAVE) with the subtypes "PCM_16" (also ""), "PCM_24", "PCM_32", "FLOAT".
// Errors are "tavrin/wav-write: ..." runtime errors.
std::unique_ptr<NativeWriter> make_wav_writer(const std::string& path, int channels,
                                              int samplerate, const std::string& subtype,
                                              const std::string& open_as = {});
std::unique_ptr<NativeWriter> make_wav_writer_mem(int channels, int samplerate,
                                                  const std::string& subtype);

// FFmpeg: the muxer is inferred from the file name (`muxer` names it where the name has no
// extension: /dev/stdout, /dev/fd/3, a FIFO), or named for in-memory output; the muxer's
// default audio encoder. bitrate used when > 0, compression_level when >= 0.
// subtype: "" for the encoder's own sample format, else one of the WAV writer's names where
// the output can hold it (24-bit FLAC, float AIFF, ...), refused where it cannot.
// Errors are "tavrin/libav-write: ..." runtime errors.
std::unique_ptr<NativeWriter> make_libav_writer(const std::string& path, int channels,
                                                int samplerate, int64_t bitrate,
                                                int compression_level,
                                                const std::string& subtype = {},
                                                const std::string& open_as = {},
                                                const std::string& muxer = {});
// True when the muxer make_libav_writer picks for this file name opens its output itself, and
// with it files of its own named after it (segments beside a playlist, a pattern's numbered
// files).
bool libav_opens_own_files(const std::string& path, const std::string& muxer = {});
std::unique_ptr<NativeWriter> make_libav_writer_mem(const std::string& format, int channels,
                                                    int samplerate, int64_t bitrate,
                                                    int compression_level,
                                                    const std::string& subtype = {});

namespace detail {
// The growing buffer behind in-memory FFmpeg output and its write and seek callbacks,
// exposed for tests. opaque is a MemSink. Seeks take SEEK_SET, SEEK_CUR, SEEK_END and
// FFmpeg's AVSEEK_SIZE (the size so far) and may go past the end.
struct MemSink {
  Bytes data;      // the output: every byte up to the largest position written
  size_t pos = 0;  // where the next write goes
};
int mem_sink_write(void* opaque, const uint8_t* src, int n);
int64_t mem_sink_seek(void* opaque, int64_t offset, int whence);
}  // namespace detail

// The FFmpeg muxer a container word names: the word itself, but "aac" is the muxer "adts".
inline std::string muxer_of(const std::string& container) {
  return container == "aac" ? "adts" : container;
}

// Whether make_writer(container, path, false, ...) writes `path` itself whatever open_as
// says: an output of several files, which cannot be put in place by one rename.
inline bool writes_in_place(const std::string& container, const std::string& path) {
  return container != "wav" && libav_opens_own_files(path, muxer_of(container));
}

// "wav" (exactly) writes WAV; anything else goes to FFmpeg, whose muxer comes from the file
// name for files (from the container word where the name has no extension) and from the
// container word in memory. Both take the subtype.
inline std::unique_ptr<NativeWriter> make_writer(const std::string& container,
                                                 const std::string& target, bool mem,
                                                 int channels, int samplerate,
                                                 const std::string& subtype, int64_t bitrate,
                                                 int compression_level,
                                                 const std::string& open_as = {}) {
  if (container == "wav")
    return mem ? make_wav_writer_mem(channels, samplerate, subtype)
               : make_wav_writer(target, channels, samplerate, subtype, open_as);
  if (mem)
    return make_libav_writer_mem(muxer_of(container), channels, samplerate, bitrate,
                                 compression_level, subtype);
  return make_libav_writer(target, channels, samplerate, bitrate, compression_level, subtype,
                           open_as, muxer_of(container));
}

}  // namespace tavrin::audio
