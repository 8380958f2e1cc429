#include "audio/encode/muxer_fixups.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace tavrin::audio {

namespace {

// A W64 chunk header: a 16-byte GUID and a 64-bit size that counts the header.
constexpr int64_t kW64ChunkHeader = 24;

bool has_private_option(const AVFormatContext* oc, const char* name) {
  const AVClass* cls = oc->oformat->priv_class;
  return cls && oc->priv_data && av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

}  // namespace

void list_every_segment(AVFormatContext* oc) {
  // A video-on-demand playlist: every segment, and the end marked.
  static constexpr const char* kOptions[][2] = {{"hls_playlist_type", "vod"},
                                                {"hls_list_size", "0"},
                                                {"window_size", "0"}};
  for (const auto& [name, value] : kOptions)
    if (has_private_option(oc, name)) av_opt_set(oc->priv_data, name, value, 0);
}

void W64Sizes::after_header(AVFormatContext* oc) {
  if (std::strcmp(oc->oformat->name, "w64") != 0 || !oc->pb) return;
  // The muxer's header ends with the data chunk's header.
  chunk_ = avio_tell(oc->pb) - kW64ChunkHeader;
}

int64_t W64Sizes::after_trailer(AVFormatContext* oc) const {
  AVIOContext* pb = oc->pb;
  if (chunk_ < 0 || !pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL)) return -1;
  const int64_t end = avio_tell(pb);
  const int64_t data_end = chunk_ + kW64ChunkHeader + bytes_;
  if (data_end > end) return -1;  // not what the muxer is known to write: left alone
  // The file's size (the RIFF chunk's, which starts the file) and the data chunk's.
  avio_seek(pb, 16, SEEK_SET);
  avio_wl64(pb, uint64_t(data_end));
  avio_seek(pb, chunk_ + 16, SEEK_SET);
  avio_wl64(pb, uint64_t(kW64ChunkHeader + bytes_));
  avio_seek(pb, end, SEEK_SET);
  avio_flush(pb);
  return data_end;
}

}  // namespace tavrin::audio
