// What an Ogg input's pages tell that FFmpeg's demuxer does not: whether it is a chain of
// streams, and whether its stream was cut from a longer one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "audio/decode/libav_input.h"

namespace tavrin::audio::libav {

class StreamDecoder;

// Whether a seekable Ogg input is a chain: streams one after another (joined files, recorded
// radio, with or without stray bytes between them). FFmpeg decodes every link as one stream
// whose timestamps start again at each link, and states the last link's length. A second
// link shows as a page that begins a stream after pages of data, a page of a stream that the
// first link did not begin, or a granule position below an earlier one of its stream. The
// pages are read one after another through the first 64 KiB (through the whole input up to
// 1 MiB); beyond, the first page past each of 16 places spread over the rest, and the last
// pages, are looked at: a read of a few KiB a place (32 KiB through the demuxer's I/O),
// whatever the input's length. A link that shares the serial number of the link before it and
// whose sampled granules stay above that link's goes unseen. The demuxer is left where it
// stood. `path` names the file the demuxer reads, which is then read through a mapping of
// its own that reads nothing around what it touches (empty: through the demuxer's I/O).
bool ogg_chain(AVFormatContext* c, const std::string& path);

// FFmpeg dates an Ogg Vorbis packet from a granule position only where it is the first of a
// page that follows a page of its stream with a granule above 0; on other pages (the first
// audio page, one after a page that states 0 or no granule, the page a seek comes down on)
// it counts back from the page's own granule over durations read from the packets' first
// bytes, which may not be what the decoder gives. The byte position of the first page at or
// after the one at `pos` whose packets are so dated; -1 when none is found within 1 MiB, or
// the input cannot be read there. The demuxer is left where it stood.
int64_t ogg_dated_from(AVFormatContext* c, int64_t pos);

// The bytes of junk before an Ogg stream in h: where its first page that holds (its
// checksum) lies, within the first kFlacJunkScan bytes, when that page begins a stream; 0
// when there is none or h starts with a page.
size_t ogg_junk(const uint8_t* h, size_t n);

// Where the page that the Ogg demuxer of `in` read last begins, when that page begins a
// stream: a link that the demuxer gave up on (see Input::open_link). A byte position of the
// demuxer's I/O; -1 otherwise, or when the bytes cannot be read again. The demuxer is left
// where it stood.
int64_t ogg_refused_link(Input& in);

// Pages of the stream of the page at byte `from` that are missing before its page at `to`:
// sequence numbers skipped, where pages were cut out or fail their checksum (the demuxer
// drops those). Granule positions are not looked at: a granule that jumps loses nothing.
// -1 when the pages cannot be read.
int64_t ogg_missing_pages(AVFormatContext* c, int64_t from, int64_t to);

// Whether the granule positions of stream `stream` of a seekable Ogg input step further from
// one page to the next in sequence than the packets ending there can hold (`most` samples
// each, in granule units): they then do not place samples. Pages are read through the first
// 1 MiB; the demuxer is left where it stood. `path`: as for ogg_chain.
bool ogg_granules_jump(AVFormatContext* c, int stream, int64_t most,
                       const std::string& path = {});

// Past what ogg_granules_jump reads, a jump is found only by a decode that reaches it; a seek
// that lands after one would place samples by granules that a decode from the start counts
// otherwise. So before a seek, the page heads of the stream are walked from the start up to
// the first page at `granule` or past it (a read of each page's head, not of its packets;
// on from where the walk stopped before), and any page that does not follow from the one
// before as an intact stream's does (granules that step further than the packets ending
// there can hold, a sequence number skipped, bytes that are no page where one should begin)
// makes the seek decode from the start instead. False only when none lies there.
class GranuleWalk {
 public:
  GranuleWalk(int stream, int64_t most) : stream_(stream), most_(most) {}
  bool maybe_jumps(AVFormatContext* c, const std::string& path, int64_t granule);

 private:
  int stream_;
  int64_t most_;
  bool found_ = false;   // something other than an intact stream's pages was seen
  int64_t at_ = 0;       // where the next page begins
  int begun_ = 0;        // streams begun so far
  bool have_ = false;    // a page of the stream was seen
  uint32_t serial_ = 0, seq_ = 0;
  int64_t granule_ = 0;  // the last granule of the stream seen (0: none yet)
  int64_t ends_ = 0;     // packets ended since that granule
};

bool seekable_ogg(const Input& in);

// Whether an Ogg stream's granules do not start at 0 (a stream cut from a longer one), read
// from the decoder's first frame. FFmpeg reckons the stated start and length of such a stream
// differently per codec (and per FFmpeg version); one that starts at 0 on both counts states
// its length correctly.
bool cut_ogg(const Input& in, StreamDecoder& dec);

}  // namespace tavrin::audio::libav
