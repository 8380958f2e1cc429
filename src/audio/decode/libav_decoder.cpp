#include "audio/decode/libav_decoder.h"

#include <algorithm>
#include <string>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_input.h"
#include "audio/decode/libav_window.h"
#include "audio/decode/stream_decoder.h"

namespace tavrin::audio {

namespace {

using namespace libav;

DecodedAudio decode_opened(Input& in, double offset_s, double duration_s, int threads,
                           int stream, int64_t input_bytes) {
  StreamDecoder dec(in.fmt, stream, threads < 0 ? 0 : threads, false, &in);
  return decode_window(in, dec, offset_s, duration_s, input_bytes, true);
}

AudioInfo info_opened(Input& in, int stream, const std::string& name) {
  Fmt& fmt = in.fmt;
  int count = 0;
  find_stream(fmt, stream, &count);
  // Only what a reader opens is described: the first frame is decoded (a decoder that cannot
  // be opened raises as a decode does), and its channels and rate are the decode's.
  StreamDecoder dec(fmt, stream, 1, true, &in);
  dec.origin();
  // (Taken only now: reading the first frames may have opened the input again.)
  const AVStream* st = dec.stream();
  if (dec.nothing_readable() || dec.conv.channels < 1) fail("no audio decoded from " + name);
  AudioInfo info;
  info.streams = count;
  info.channels = dec.conv.channels;
  info.samplerate = dec.conv.rate;
  double frames = 0.0;
  if (st->duration != AV_NOPTS_VALUE)
    frames = stated_frames(fmt.p, st, info.samplerate);
  else if (fmt.p->duration != AV_NOPTS_VALUE)
    frames = double(fmt.p->duration) * 1e-6 * info.samplerate;
  if (frames > 0.0) frames -= stated_delay(fmt.p, st, info.samplerate);
  info.frames = std::max<int64_t>(0, clamp_i64(frames));
  // A chain states the length of its last link only; the whole is known by decoding it.
  // Nor is a length told that is a guess, or whose timing the first frames refute.
  if (dec.chain() || !dec.states_length()) info.frames = 0;
  if (counts_length(in, dec))
    if (const int64_t n = decoded_frames(in, dec); n >= 0) info.frames = n;
  return info;
}

}  // namespace

DecodedAudio decode_libav(const std::string& path, double offset_s, double duration_s,
                          int threads, int stream) {
  Input in;
  open_path(in, path);
  if (native_flac(in, stream)) return decode_dr_flac(path, offset_s, duration_s);
  const int64_t bytes = in.seekable() && in.fmt.p->pb ? avio_size(in.fmt.p->pb) : 0;
  DecodedAudio a = decode_opened(in, offset_s, duration_s, threads, stream, bytes);
  if (a.channels < 1) fail("no audio decoded from " + path);
  return a;
}

DecodedAudio decode_libav_mem(const uint8_t* buf, size_t size, double offset_s,
                              double duration_s, int threads, int stream) {
  Input in;
  open_mem(in, buf, size);
  if (native_flac(in, stream)) return decode_dr_mem(Format::Flac, buf, size, offset_s, duration_s);
  DecodedAudio a = decode_opened(in, offset_s, duration_s, threads, stream, int64_t(size));
  if (a.channels < 1) fail("no audio decoded from memory buffer");
  return a;
}

AudioInfo info_libav(const std::string& path, int stream) {
  Input in;
  open_path(in, path);
  if (native_flac(in, stream)) return info_dr_flac(path);
  return info_opened(in, stream, path);
}

AudioInfo info_libav(std::unique_ptr<PipeSource> src, int stream) {
  Input in;
  const std::string path = src ? src->path() : std::string();
  open_pipe(in, std::move(src), path);
  return info_opened(in, stream, path);
}

AudioInfo info_libav_mem(const uint8_t* buf, size_t size, int stream) {
  Input in;
  open_mem(in, buf, size);
  if (native_flac(in, stream)) {
    const AudioInfo info = info_dr_mem(Format::Flac, buf, size);
    if (info.channels < 1) fail("no audio decoded from memory buffer");
    return info;
  }
  return info_opened(in, stream, "memory buffer");
}

}  // namespace tavrin::audio
