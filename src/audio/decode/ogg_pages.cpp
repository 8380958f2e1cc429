#include "audio/decode/ogg_pages.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio/decode/stream_decoder.h"

namespace tavrin::audio::libav {

bool ogg_chain(AVFormatContext* c) {
  AVIOContext* pb = c->pb;
  if (!demuxed_as(c, "ogg") || !pb ||
      !(pb->seekable & AVIO_SEEKABLE_NORMAL))
    return false;
  const int64_t here = avio_tell(pb);
  bool data = false, chain = false;
  if (avio_seek(pb, 0, SEEK_SET) == 0) {
    uint8_t h[27], lacing[255];
    while (!chain && avio_read(pb, h, 27) == 27 && std::memcmp(h, "OggS", 4) == 0) {
      const int segs = h[26];
      if (avio_read(pb, lacing, segs) != segs) break;
      int64_t body = 0;
      for (int i = 0; i < segs; ++i) body += lacing[i];
      const bool begins = (h[5] & 2) != 0;
      chain = begins && data;
      data = data || !begins;
      if (avio_skip(pb, body) < 0) break;
    }
  }
  avio_seek(pb, here, SEEK_SET);
  return chain;
}

bool seekable_ogg(const Input& in) {
  return in.seekable() && demuxed_as(in.fmt.p, "ogg");
}

bool cut_ogg(const Input& in, StreamDecoder& dec) {
  if (!seekable_ogg(in) || dec.chain()) return false;
  const double rate = dec.conv.rate;
  return rate > 0 &&
         (std::abs(dec.origin()) * rate >= 0.5 || std::abs(dec.start_seconds()) * rate >= 0.5);
}

}  // namespace tavrin::audio::libav
