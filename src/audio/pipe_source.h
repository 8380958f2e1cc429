// Inputs named by a path that can be read only once, from their start: FIFOs, /dev/stdin on a
// pipe, terminals and other character devices. Opening one again loses what the first open
// read (a FIFO's writer may even have died of SIGPIPE meanwhile), so such a path is opened
// once; the bytes read to sniff its format are handed back in front of the rest to the one
// decoder that reads it, FFmpeg through custom I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/probe.h"

namespace tavrin::audio {

// True when path names something other than a regular file or a block device (which the
// decoders may open as often as they like). Looks with stat, which does not open the path, so
// a FIFO without a writer does not block here; false when the path cannot be examined, and
// the decoders report their own errors for it.
bool is_pipe_path(const std::string& path);

class PipeSource {
 public:
  // Opens path (blocking until a FIFO has a writer) and reads the bytes sniffing needs; ok()
  // is false when it cannot be opened.
  explicit PipeSource(std::string path);
  ~PipeSource();
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Sniffed from the first bytes, as sniff does for a file.
  Format format() const { return fmt_; }
  // Up to n bytes: the sniffed bytes first, then the rest of the input; 0 at its end, -1 on
  // a read error.
  int64_t read(uint8_t* dst, size_t n);

  // Until `settle`, the first bytes handed out (up to kMaxKept) are kept, so that a reader
  // that probed the input and gave up can start it again from one of them.
  static constexpr size_t kMaxKept = size_t{3} << 20;
  const uint8_t* kept() const { return head_.data(); }
  // Bytes kept; 0 once more than kMaxKept were read or after `settle`.
  size_t kept_size() const { return keep_ ? head_.size() : 0; }
  // Hands out the kept bytes again from `offset` on; false when they are not kept.
  bool rewind(size_t offset);
  // Keeps nothing more; the bytes not yet handed out are still handed out first.
  void settle();

  // Before anything is handed out: reads ahead until n bytes are kept (fewer at the end of
  // the input).
  void read_ahead(size_t n);
  // The input ends for its reader after its first n bytes.
  void end_at(int64_t n) { end_ = n; }

  // The last bytes handed out (up to kRecent) are kept as well, so that a demuxer that gave
  // up inside them (an Ogg link it cannot take) can be followed by another from one of them.
  static constexpr size_t kRecent = size_t{256} << 10;
  // The last bytes handed out; *n receives how many are kept.
  const uint8_t* recent(size_t* n) const {
    *n = recent_.size();
    return recent_.data();
  }
  // Hands out the last n bytes handed out again, before the rest; false when they are not
  // kept (or the first bytes still are: see rewind).
  bool back(size_t n);

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<uint8_t> head_;  // bytes to hand out from head_pos_ on; all read while keep_
  size_t head_pos_ = 0;
  bool keep_ = true;
  std::vector<uint8_t> recent_;  // the last bytes handed out, oldest first
  // Notes bytes handed out.
  void handed(const uint8_t* p, size_t n);
  // read, without the end.
  int64_t read_on(uint8_t* dst, size_t n);
  Format fmt_ = Format::Other;
  int64_t pos_ = 0;          // bytes of the input before the next one handed out
  int64_t end_ = INT64_MAX;  // see end_at
};

}  // namespace tavrin::audio
