// What some FFmpeg muxers need beyond their defaults to write a finished recording as it is.
#pragma once
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tavrin::audio {

// A segmenting muxer (HLS) keeps a sliding list of its last few segments by default, as for a
// live stream; a saved file is a finished recording, so its playlist lists every segment.
// Call before the header is written.
void list_every_segment(AVFormatContext* oc);

// FFmpeg's W64 muxer counts the alignment padding after the samples in the data chunk's size,
// so readers take the padding for extra frames. The sizes are stated again as the samples'
// alone and the padding is cut off: the data chunk ends the file, as in the W64 files
// libsndfile writes, and both libsndfile and FFmpeg read exactly the frames written (a
// reader given padding after the last chunk counts it as samples).
class W64Sizes {
 public:
  // After the header: remembers where the data chunk starts (W64 outputs only).
  void after_header(AVFormatContext* oc);
  // Bytes of one packet muxed into the data chunk.
  void add(int64_t bytes) { bytes_ += bytes; }
  // After the trailer: writes the true sizes where the output can seek, and returns the
  // length the output is to be cut to (-1: leave it as it is).
  int64_t after_trailer(AVFormatContext* oc) const;

 private:
  int64_t chunk_ = -1;  // offset of the data chunk's GUID; -1: not a W64 output
  int64_t bytes_ = 0;
};

}  // namespace tavrin::audio
