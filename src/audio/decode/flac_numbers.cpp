#include "audio/decode/flac_numbers.h"

#include <immintrin.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/decode/flac_in.h"
#include "audio/decode/mp3_seek.h"
#include "core/threadpool.h"

namespace tavrin::audio::libav {

namespace {

// Bytes a worker looks at in one go.
constexpr int64_t kChunk = int64_t{1} << 20;
// The longest frame looked for behind a header out of place: a block of 65535 samples of 8
// channels of 32 bits, verbatim.
constexpr int64_t kLongestFrame = int64_t{65535} * 8 * 4 + 64;

// The input's bytes in place: a buffer's, or a file's mapping (read as it is scanned).
class Bytes {
 public:
  explicit Bytes(const Input& in) {
    if (in.mem.data) {
      data_ = in.mem.data;
      size_ = int64_t(in.mem.size);
    } else if (!in.path.empty() && map_.map(in.path)) {
      data_ = map_.data;
      size_ = int64_t(map_.size);
    }
  }

  int64_t size() const { return size_; }
  // Up to n bytes from `from` (fewer at the end: *got of them); null when there are none.
  const uint8_t* at(int64_t from, int64_t n, int64_t* got) const {
    *got = std::clamp<int64_t>(size_ - from, 0, n);
    return data_ ? data_ + from : nullptr;
  }

 private:
  FileMap map_;
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// Whether a frame starts at `from`, whose header states `head`: the next header states the
// sample right after it, or its CRC-16 holds up to one of the next few headers or the end of
// the input, or no header follows. (FFmpeg plays a frame whose CRC fails when its bits
// parse. A false header inside a frame's data is followed by the next frame's, which
// neither numbers on from it nor ends bytes whose CRC holds.)
bool frame_at(const Bytes& b, int64_t from, const FlacIn::FrameHead& head, int64_t block) {
  constexpr int kTries = 4;
  int64_t n = 0;
  const uint8_t* p = b.at(from, kLongestFrame, &n);
  if (!p) return false;
  auto start = [&](const FlacIn::FrameHead& h) {
    return h.samples ? h.number : h.number * block;
  };
  int tries = 0;
  for (int64_t i = 8; i < n && tries < kTries; ++i) {
    FlacIn::FrameHead h;
    if (p[i] != 0xFF || !flac_frame_header_at(p + i, size_t(n - i), &h)) continue;
    if ((tries++ == 0 && start(h) == start(head) + head.block) || flac_frame_crc_holds(p, i))
      return true;
  }
  // (Nothing after it tells a false header: the last one is taken for a frame.)
  return tries == 0 || (tries < kTries && from + n == b.size() && flac_frame_crc_holds(p, n));
}

// Where the frames begin: past the stream marker and the metadata blocks (from the first
// byte when the marker is not there: a false header before the frames then shows as one out
// of place).
int64_t audio_start(const Bytes& b) {
  int64_t n = 0;
  const uint8_t* p = b.at(0, 4, &n);
  if (n < 4 || std::memcmp(p, "fLaC", 4) != 0) return 0;
  for (int64_t at = 4;;) {
    p = b.at(at, 4, &n);
    if (n < 4) return b.size();
    at += 4 + (int64_t(p[1]) << 16 | int64_t(p[2]) << 8 | p[3]);
    if (p[0] & 0x80) return std::min(at, b.size());
  }
}

// The answers for files scanned before, by the file's identity and last change: a window
// or seek of a long file is read through only once per process.
struct FileKey {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t sec, nsec;
  bool operator==(const FileKey&) const = default;
};

class Answers {
 public:
  std::mutex mu;
  // The answer kept for k: 1 follows, 0 not, -1 unknown.
  int find(const FileKey& k) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [key, follows] : kept_)
      if (key == k) return follows ? 1 : 0;
    return -1;
  }
  void keep(const FileKey& k, bool follows) {
    std::lock_guard<std::mutex> lock(mu);
    if (kept_.size() >= kKeep) kept_.pop_front();
    kept_.emplace_back(k, follows);
  }

 private:
  static constexpr size_t kKeep = 64;
  std::deque<std::pair<FileKey, bool>> kept_;
};

Answers& answers();
// The lock is held across a fork, so that a child gets a free lock even when another thread
// was asking.
void fork_lock() { answers().mu.lock(); }
void fork_unlock() { answers().mu.unlock(); }

Answers& answers() {
  static Answers* a = [] {
    auto* p = new Answers;
    pthread_atfork(fork_lock, fork_unlock, fork_unlock);
    return p;
  }();
  return *a;
}

}  // namespace

bool FlacNumbers::follow(const Input& in) {
  if (known_) return follows_;
  known_ = true;
  // (A buffer is scanned each time: nothing tells that its bytes are those of an earlier one.)
  struct stat st {};
  const bool file = !in.mem.data && !in.path.empty() && ::stat(in.path.c_str(), &st) == 0;
  const FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (const int a = file ? answers().find(key) : -1; a >= 0) return follows_ = a == 1;
  follows_ = scan(in);
  if (file) answers().keep(key, follows_);
  return follows_;
}

bool FlacNumbers::scan(const Input& in) {
  const Bytes b(in);
  if (b.size() <= 0) return false;
  const int64_t from = audio_start(b);
  // The headers of each span of the bytes, found in parallel (the scan is bound by memory),
  // then followed in order.
  using Head = std::pair<int64_t, FlacIn::FrameHead>;
  const int64_t spans = (b.size() - from + kChunk - 1) / kChunk;
  std::vector<std::vector<Head>> heads(size_t(std::max<int64_t>(spans, 0)));
  parallel_for(spans, 1, [&](int64_t s0, int64_t s1) {
    for (int64_t s = s0; s < s1; ++s) {
      const int64_t pos = from + s * kChunk;
      int64_t n = 0;
      // (A header that starts in the span may run past it.)
      const uint8_t* p = b.at(pos, kChunk + int64_t(kFlacFrameHead), &n);
      const int64_t span = std::min(n, kChunk);
      // Sync codes 32 bytes a step (a 0xFF then 0xF8 or 0xF9), each checked in full.
      const __m256i ff = _mm256_set1_epi8(char(0xFF)), fe = _mm256_set1_epi8(char(0xFE)),
                    f8 = _mm256_set1_epi8(char(0xF8));
      auto load = [&](int64_t k) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
      };
      for (int64_t i = 0; i < span; i += 32) {
        uint32_t m = 0;
        if (i + 33 <= n) {
          const __m256i hit =
              _mm256_and_si256(_mm256_cmpeq_epi8(load(i), ff),
                               _mm256_cmpeq_epi8(_mm256_and_si256(load(i + 1), fe), f8));
          m = uint32_t(_mm256_movemask_epi8(hit));
        } else {
          for (int64_t k = i; k < std::min(i + 32, n - 1); ++k)
            if (p[k] == 0xFF && (p[k + 1] & 0xFE) == 0xF8) m |= uint32_t{1} << (k - i);
        }
        for (; m; m &= m - 1) {
          const int64_t k = i + __builtin_ctz(m);
          FlacIn::FrameHead h;
          if (k < span && flac_frame_header_at(p + k, size_t(n - k), &h))
            heads[size_t(s)].emplace_back(pos + k, h);
        }
      }
    }
  });
  int64_t expect = -1, block = 0;
  for (const auto& span : heads)
    for (const auto& [at, h] : span) {
      if (expect < 0) {
        block = h.block;
        expect = h.samples ? h.number : h.number * block;
      }
      if ((h.samples ? h.number : h.number * block) == expect) {
        expect += h.block;
        continue;
      }
      if (frame_at(b, at, h, block)) return false;
    }
  return true;
}

}  // namespace tavrin::audio::libav
