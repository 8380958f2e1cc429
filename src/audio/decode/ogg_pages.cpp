#include "audio/decode/ogg_pages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "audio/decode/mp3_seek.h"
#include "audio/decode/stream_decoder.h"
#include "audio/ogg_crc.h"
#include "audio/probe.h"

namespace tavrin::audio::libav {

namespace {

// Pages are read one after another from the start up to this far (past the headers), or
// through the whole input when it is not much larger; beyond, the input is sampled.
constexpr int64_t kWalkBytes = int64_t(64) << 10;
constexpr int64_t kWalkWhole = int64_t(1) << 20;
// Places past the walk where the next page is looked at.
constexpr int kSamples = 16;
// The largest page: header, 255 lacing values of 255 bytes each.
constexpr int64_t kMaxPage = 27 + 255 + 255 * 255;
// Bytes read at a time: one read at each sampled place, which holds the page found there
// unless it is a large one. (Reads that follow one another make the kernel read ahead, up
// to megabytes: a sampled place is not read on from.)
constexpr int kBlock = 32768;
// How far past a page ogg_dated_from looks for one that a granule dates.
constexpr int64_t kDatedSearch = int64_t(1) << 20;

struct PageHead {
  int64_t at = 0;    // where the page starts
  int64_t next = 0;  // where it ends
  int64_t granule = -1;
  uint32_t serial = 0;
  uint32_t seq = 0;   // the page's sequence number in its stream
  int ends = 0;       // packets that end on the page
  uint8_t flags = 0;  // 2: begins a stream
};

// Reads through an AVIOContext, caching the last bytes read, or from bytes in memory (a
// mapping of the file). `held_only`: only what the context still holds in its buffer is read,
// without moving it (an input read once).
class PageScan {
 public:
  PageScan(AVIOContext* pb, int64_t size, bool held_only = false)
      : pb_(pb), size_(size), held_only_(held_only) {}
  PageScan(const uint8_t* data, int64_t size) : size_(size), mem_(data) {}
  // The file at `path` when it is the input of pb (as long as pb states): read in place
  // through a mapping (nothing copied), with the kernel told not to read around what is
  // touched, so that a cold file is read only where its pages are looked at (see expect).
  // Through pb otherwise.
  PageScan(AVIOContext* pb, int64_t size, const std::string& path) : PageScan(pb, size) {
    if (path.empty()) return;
    auto m = std::make_unique<FileMap>();
    if (!m->map(path) || int64_t(m->size) != size) return;
    madvise(const_cast<uint8_t*>(m->data), m->size, MADV_RANDOM);
    mem_ = m->data;
    map_ = std::move(m);
  }

  // The bytes [from, to) are about to be read one after another: a mapped file reads them
  // ahead at once rather than page by page.
  void expect(int64_t from, int64_t to) {
    if (!map_ || to <= from) return;
    const int64_t page = sysconf(_SC_PAGESIZE), a = from / page * page;
    madvise(const_cast<uint8_t*>(mem_) + a, size_t(std::min(to, size_) - a), MADV_WILLNEED);
  }

  // The head of a page at `pos` without its packets (its checksum is not looked at); false
  // when no page begins there.
  bool head_at(int64_t pos, PageHead* h) {
    int64_t got = 0;
    const uint8_t* b = bytes(pos, 27 + 255, &got);
    if (got < 27 || std::memcmp(b, "OggS", 4) != 0 || b[4] != 0 || b[5] > 7 ||
        got < 27 + b[26])
      return false;
    int64_t len = 27 + b[26];
    int ends = 0;
    for (int i = 0; i < b[26]; ++i) {
      len += b[27 + i];
      ends += b[27 + i] < 255;
    }
    if (pos + len > size_) return false;
    h->at = pos;
    h->next = pos + len;
    h->granule = int64_t(AV_RL64(b + 6));
    h->serial = AV_RL32(b + 14);
    h->seq = AV_RL32(b + 18);
    h->ends = ends;
    h->flags = b[5];
    return true;
  }

  // The first page that starts in [from, until) and whose checksum holds.
  bool find(int64_t from, int64_t until, PageHead* h) {
    until = std::min(until, size_);
    for (int64_t p = from; p + 27 <= until;) {
      int64_t got = 0;
      const uint8_t* b = bytes(p, 4, &got, true);
      if (got < 4) return false;
      const int64_t n = std::min(got, until - p + 3);
      const void* at = memmem(b, size_t(n), "OggS", 4);
      if (!at) {
        p += n - 3;
        continue;
      }
      p += static_cast<const uint8_t*>(at) - b;
      if (page_at(p, h)) return true;
      ++p;
    }
    return false;
  }

 private:
  // Whether a page starts at `pos` (its version, flags and checksum hold); its head.
  bool page_at(int64_t pos, PageHead* h) {
    PageHead head;
    if (!head_at(pos, &head)) return false;
    const int64_t len = head.next - pos;
    int64_t got = 0;
    const uint8_t* b = bytes(pos, len, &got);
    if (got < len) return false;
    static const uint8_t zero[4] = {0, 0, 0, 0};
    const uint32_t crc = ogg_page_crc(ogg_page_crc(ogg_page_crc(0, b, 22), zero, 4), b + 26, len - 26);
    if (crc != AV_RL32(b + 22)) return false;
    *h = head;
    return true;
  }

  // n bytes from pos (fewer at the end of the input), or with `more` all that is held from
  // pos on (at least n); *got receives how many.
  const uint8_t* bytes(int64_t pos, int64_t n, int64_t* got, bool more = false) {
    if (held_only_) {
      const int64_t end = pb_->pos, start = end - (pb_->buf_end - pb_->buffer);
      const int64_t held = pos >= start && pos < end ? end - pos : 0;
      *got = more ? held : std::min(std::max<int64_t>(n, 0), held);
      return held > 0 ? pb_->buffer + (pos - start) : pb_->buffer;
    }
    n = std::max<int64_t>(0, std::min(n, size_ - pos));
    if (mem_) {
      *got = more ? std::max<int64_t>(0, size_ - pos) : n;
      return mem_ + pos;
    }
    if (pos < at_ || pos + n > at_ + int64_t(buf_.size())) {
      buf_.resize(size_t(std::max<int64_t>(n, kBlock)));
      at_ = pos;
      int64_t have = 0;
      if (avio_seek(pb_, pos, SEEK_SET) == pos) {
        while (have < int64_t(buf_.size())) {
          const int r = avio_read(pb_, buf_.data() + have, int(buf_.size() - have));
          if (r <= 0) break;
          have += r;
        }
      }
      buf_.resize(size_t(have));
    }
    const int64_t held = std::max<int64_t>(0, at_ + int64_t(buf_.size()) - pos);
    *got = more ? held : std::min(n, held);
    return held > 0 ? buf_.data() + (pos - at_) : buf_.data();
  }

  AVIOContext* pb_ = nullptr;
  int64_t size_;
  const uint8_t* mem_ = nullptr;
  bool held_only_ = false;
  std::unique_ptr<FileMap> map_;
  std::vector<uint8_t> buf_;
  int64_t at_ = 0;
};

// What the pages seen so far say: the streams that the first link begins, each one's last
// granule; a page that another link must hold makes it a chain.
class LinkCheck {
 public:
  // True when the page shows a second link.
  bool note(const PageHead& h) {
    const bool begins = (h.flags & 2) != 0;
    if (!data_ && begins) {
      streams_.push_back({h.serial, -1});
      return false;
    }
    data_ = true;
    if (begins) return true;  // a stream begins after data
    auto s = std::find_if(streams_.begin(), streams_.end(),
                          [&](const Stream& x) { return x.serial == h.serial; });
    if (s == streams_.end()) return true;  // a stream the first link did not begin
    if (h.granule == -1) return false;     // no packet ends on the page
    if (h.granule < s->granule) return true;  // its clock starts again
    s->granule = h.granule;
    return false;
  }

 private:
  struct Stream {
    uint32_t serial;
    int64_t granule;
  };
  std::vector<Stream> streams_;
  bool data_ = false;
};

// f(scan, size) over a seekable input (read through the file at `path` where it is the
// input, see PageScan), the demuxer left where it stood; `none` when it cannot seek.
template <class F, class T>
T scan_seekable(AVFormatContext* c, F f, T none, const std::string& path = {}) {
  AVIOContext* pb = c->pb;
  const int64_t size = pb && (pb->seekable & AVIO_SEEKABLE_NORMAL) ? avio_size(pb) : 0;
  if (size <= 0) return none;
  const int64_t here = avio_tell(pb);
  PageScan scan(pb, size, path);
  const T r = f(scan, size);
  avio_seek(pb, here, SEEK_SET);
  return r;
}

}  // namespace

bool ogg_chain(AVFormatContext* c, const std::string& path) {
  if (!demuxed_as(c, "ogg")) return false;
  return scan_seekable(c, [](PageScan& scan, int64_t size) {
    LinkCheck links;
    PageHead h;
    bool chain = false;
    // From the start, page after page; stray bytes between pages are passed over.
    const int64_t walk = size <= kWalkWhole ? size : kWalkBytes;
    scan.expect(0, walk);
    for (int64_t p = 0; !chain && scan.find(p, walk, &h); p = h.next) chain = links.note(h);
    // Beyond, the first page past each sampled place, and the last pages; each page looked at
    // lies past the one before.
    int64_t seen = h.next;
    for (int k = 0; !chain && walk < size && k < kSamples; ++k) {
      const int64_t from = std::max(seen, walk + (size - walk) / kSamples * k);
      if (scan.find(from, from + 2 * kMaxPage, &h)) {
        chain = links.note(h);
        seen = h.next;
      }
    }
    if (!chain && walk < size)
      for (int64_t p = std::max(seen, size - kMaxPage); !chain && scan.find(p, size, &h);
           p = h.next)
        chain = links.note(h);
    return chain;
  }, false, path);
}

int64_t ogg_dated_from(AVFormatContext* c, int64_t pos) {
  if (pos < 0) return -1;
  return scan_seekable(c, [pos](PageScan& scan, int64_t size) {
    PageHead h;
    int64_t found = -1;
    if (scan.find(pos, pos + kMaxPage, &h)) {
      const uint32_t serial = h.serial;
      bool dated = h.granule > 0;
      for (int64_t p = h.next; found < 0 && p < pos + kDatedSearch && scan.find(p, size, &h);
           p = h.next) {
        if (h.serial != serial) continue;
        if (dated) found = h.at;
        dated = h.granule > 0;
      }
    }
    return found;
  }, int64_t(-1));
}

size_t ogg_junk(const uint8_t* h, size_t n) {
  n = std::min(n, kFlacJunkScan);
  if (n < 27 || std::memcmp(h, "OggS", 4) == 0) return 0;
  PageScan scan(h, int64_t(n));
  PageHead page;
  return scan.find(1, int64_t(n), &page) && (page.flags & 2) ? size_t(page.at) : 0;
}

int64_t ogg_refused_link(Input& in) {
  AVIOContext* pb = in.fmt.p ? in.fmt.p->pb : nullptr;
  if (!pb || !demuxed_as(in.fmt.p, "ogg")) return -1;
  const int64_t end = avio_tell(pb);
  // The page that ends where the demuxer stands, among the bytes `base` on.
  auto begins_there = [&](PageScan& scan, int64_t base) -> int64_t {
    PageHead h;
    int64_t found = -1;
    for (int64_t p = std::max<int64_t>(0, end - kMaxPage - base); scan.find(p, end - base, &h);
         p = h.next)
      if (h.next + base == end) found = (h.flags & 2) ? h.at + base : -1;
    return found;
  };
  if (in.seekable()) {
    PageScan scan(pb, avio_size(pb));
    const int64_t at = begins_there(scan, 0);
    avio_seek(pb, end, SEEK_SET);
    return at;
  }
  if (!in.pipe) return -1;
  // What the pipe kept ends where the demuxer's I/O has read to.
  size_t n = 0;
  const uint8_t* kept = in.pipe->recent(&n);
  PageScan scan(kept, int64_t(n));
  return begins_there(scan, pb->pos - int64_t(n));
}

int64_t ogg_missing_pages(AVFormatContext* c, int64_t from, int64_t to) {
  AVIOContext* pb = c->pb;
  if (!pb || from < 0 || to <= from) return -1;
  // What the context still holds is read first, without moving it; an input that can seek
  // is read where it is not, and left where it stood.
  auto walk = [&](PageScan& scan) -> int64_t {
    PageHead h;
    if (!scan.find(from, from + 27, &h) || h.at != from) return -1;
    const uint32_t serial = h.serial;
    uint32_t seq = h.seq;
    int64_t missing = 0;
    // (find takes pages whose head lies before its end.)
    for (int64_t p = h.next; p <= to && scan.find(p, to + 27, &h) && h.at <= to; p = h.next) {
      if (h.serial != serial) continue;
      // (A sequence that goes back is another link's: nothing is known missing.)
      if (h.seq > seq) missing += int64_t(h.seq - seq) - 1;
      seq = h.seq;
      if (h.at == to) return missing;
    }
    return -1;
  };
  PageScan held(pb, INT64_MAX, true);
  if (const int64_t n = walk(held); n >= 0) return n;
  return scan_seekable(c, [&](PageScan& scan, int64_t) { return walk(scan); }, int64_t(-1));
}

bool ogg_granules_jump(AVFormatContext* c, int stream, int64_t most, const std::string& path) {
  if (most <= 0 || !demuxed_as(c, "ogg")) return false;
  auto walk = [&](PageScan& scan, int64_t size) {
    scan.expect(0, std::min(size, kWalkWhole));
    PageHead h;
    bool have = false;
    int begun = 0;  // streams begun: the demuxer numbers them so
    uint32_t serial = 0, seq = 0;
    int64_t granule = 0;
    for (int64_t p = 0; scan.find(p, std::min(size, kWalkWhole), &h); p = h.next) {
      if ((h.flags & 2) && begun++ == stream) serial = h.serial;
      if (begun <= stream || h.serial != serial) continue;
      // (Steps from a granule above 0, the headers' or a cut stream's first, to the next
      // page in sequence.)
      if (have && h.seq == seq + 1 && granule > 0 && h.granule > granule &&
          h.granule - granule > int64_t(h.ends) * most)
        return true;
      have = true;
      seq = h.seq;
      if (h.granule != -1) granule = h.granule;
    }
    return false;
  };
  return scan_seekable(c, walk, false, path);
}

bool GranuleWalk::maybe_jumps(AVFormatContext* c, const std::string& path, int64_t granule) {
  if (found_ || most_ <= 0) return found_;
  auto walk = [&](PageScan& scan, int64_t size) {
    // (Heads only: a page's head is read where the one before ends.)
    PageHead h;
    while (at_ < size) {
      if (!scan.head_at(at_, &h)) return true;  // no page where one should begin
      at_ = h.next;
      if ((h.flags & 2) && begun_++ == stream_) serial_ = h.serial;
      if (begun_ <= stream_ || h.serial != serial_) continue;
      if (have_ && h.seq != seq_ + 1) return true;  // a page missing
      ends_ += h.ends;
      if (have_ && h.granule != -1 && granule_ > 0 &&
          (h.granule < granule_ || h.granule - granule_ > ends_ * most_))
        return true;
      have_ = true;
      seq_ = h.seq;
      if (h.granule != -1) {
        granule_ = h.granule;
        ends_ = 0;
        if (h.granule >= granule) return false;
      }
    }
    return false;
  };
  found_ = scan_seekable(c, walk, true, path);
  return found_;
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
