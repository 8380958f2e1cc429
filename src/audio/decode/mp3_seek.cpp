// MP3 over memory through libmpg123: probing, mapped windows, the stream reader, FileMap.
#include "audio/decode/mp3_seek.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "audio/decode/huge_buffer.h"
#include "audio/decode/mp3_mem.h"
#include "audio/decode/window.h"
#include "core/threadpool.h"

namespace tavrin::audio {
namespace {

// Windows at least this long are split over the runtime pool, in slices of at least kMinSlice.
constexpr int64_t kSplitFrames = 524288;
constexpr int64_t kMinSlice = 65536;

// A window of the mapped stream into dst (at most cap frames); -1 when the bytes hold no MP3
// stream of the expected layout, or the window cannot be decoded.
int64_t decode_into(const uint8_t* data, size_t size, double offset_s, double duration_s,
                    float* dst, int64_t cap, int expect_ch, int expect_rate) {
  int ch = 0, rate = 0;
  int64_t total = 0;
  {
    Mp3Mem probe;
    // A window that reaches a change of rate is the callers' to refuse.
    if (!probe.open(data, size) || probe.reaches_change(offset_s, duration_s)) return -1;
    ch = probe.channels;
    rate = probe.samplerate;
    total = probe.total;
  }
  if (ch != expect_ch || rate <= 0 || (expect_rate > 0 && rate != expect_rate)) return -1;
  const int64_t start = detail::start_frame(offset_s, rate, detail::kHugeFrames);
  if (!(duration_s >= 0) && total <= 0) return -1;  // an open-ended window needs the length
  const int64_t want = detail::truncated_frames(duration_s, rate, total, start);
  if (want <= 0) return -1;
  const int64_t n = std::min(cap, want);
  if (!dst) return 0;

  // Decodes frames [start + begin, + len) into dst at frame begin; -1 when it cannot open or
  // seek (a failed seek is the end of the data, never audio from elsewhere).
  auto run = [&](int64_t begin, int64_t len) -> int64_t {
    Mp3Mem d;
    if (!d.open(data, size)) return -1;
    if (start + begin > 0 && !d.seek(start + begin)) return 0;
    return d.read(dst + begin * ch, len);
  };

  const int64_t workers =
      n >= kSplitFrames ? std::min<int64_t>(max_parallelism(), n / kMinSlice) : 1;
  if (workers < 2) return run(0, n);
  // Equal slices, the last one taking the rest; every slice but the last must be whole.
  const int64_t slice = n / workers;
  int64_t last = 0;
  std::atomic<bool> failed{false};
  parallel_for(workers, 1, [&](int64_t b, int64_t e) {
    for (int64_t w = b; w < e; ++w) {
      const int64_t begin = w * slice, len = w + 1 == workers ? n - begin : slice;
      const int64_t r = run(begin, len);
      if (w + 1 == workers) last = r;
      if (r < 0 || (w + 1 < workers && r < len)) failed.exchange(true);
    }
  });
  return failed.load() ? -1 : slice * (workers - 1) + last;
}

}  // namespace

FileMap::~FileMap() {
  if (data) munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) close(fd);
}

bool FileMap::map(const std::string& path) {
  if (data || fd >= 0 || path.find('\0') != std::string::npos) return false;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  data = static_cast<const uint8_t*>(p);
  size = static_cast<size_t>(st.st_size);
  return true;
}

bool mp3_header_info(const uint8_t* b, size_t size, int* channels, int* samplerate,
                     size_t* first_frame_offset) {
  static constexpr int kRates[4][3] = {
      {11025, 12000, 8000},   // MPEG 2.5
      {0, 0, 0},              // reserved
      {22050, 24000, 16000},  // MPEG 2
      {44100, 48000, 32000},  // MPEG 1
  };
  if (!b) return false;
  size_t i = 0;
  if (size > 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
    const size_t tag = (size_t(b[6] & 0x7F) << 21) | (size_t(b[7] & 0x7F) << 14) |
                       (size_t(b[8] & 0x7F) << 7) | size_t(b[9] & 0x7F);
    i = tag + ((b[5] & 0x10) ? 20 : 10);
  }
  if (i > size || size - i < 4) return false;
  for (; i + 4 <= size; ++i) {
    if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) continue;
    const int version = (b[i + 1] >> 3) & 3, layer = (b[i + 1] >> 1) & 3;
    const int bitrate = b[i + 2] >> 4, rate_index = (b[i + 2] >> 2) & 3;
    if (layer == 0 || version == 1 || bitrate == 0 || bitrate == 15 || rate_index == 3) continue;
    const int sr = kRates[version][rate_index];
    if (samplerate) *samplerate = sr;
    if (channels) *channels = (b[i + 3] >> 6) == 3 ? 1 : 2;
    if (first_frame_offset) *first_frame_offset = i;
    return sr > 0;
  }
  return false;
}

AudioInfo probe_mp3_mem(const uint8_t* data, size_t size) {
  AudioInfo none;
  if (!data || size == std::numeric_limits<size_t>::max()) return none;
  Mp3Mem d;
  // Joined to a stream at another rate: the length of the first is not that of a decode.
  if (!d.open(data, size) || d.channels <= 0 || d.samplerate <= 0 || d.changed_rate > 0)
    return none;
  return AudioInfo{d.total, d.samplerate, d.channels, 1};
}

AudioInfo probe_mp3(const std::string& path) {
  FileMap m;
  if (!m.map(path)) return AudioInfo{};
  return probe_mp3_mem(m.data, m.size);
}

int64_t decode_mp3_window_mapped(const uint8_t* data, size_t size, double offset_s,
                                 double duration_s, float* dst, int64_t cap, int expect_ch,
                                 int expect_rate) {
  if (!data || size == 0 || cap <= 0) return -1;
  return decode_into(data, size, offset_s, duration_s, dst, cap, expect_ch, expect_rate);
}

DecodedAudio decode_mp3_offset_fast(const std::string& path, double offset_s, double duration_s) {
  FileMap m;
  if (!m.map(path)) return {};
  const AudioInfo info = probe_mp3_mem(m.data, m.size);
  if (info.channels <= 0) return {};
  const int64_t start = detail::start_frame(offset_s, info.samplerate, detail::kHugeFrames);
  int64_t want = detail::truncated_frames(duration_s, info.samplerate, info.frames, start);
  // Never trust a duration, or a tag's length, for more than the stream and the file's
  // bytes (at least 24 for an MPEG frame of 1152 samples) can hold.
  want = std::min(want, std::max<int64_t>(info.frames - start, 0));
  want = std::min(want, static_cast<int64_t>(std::min<size_t>(m.size, size_t{1} << 40)) * kMp3FramesPerByte);
  if (want <= 0) return {};
  DecodedAudio a;
  a.channels = info.channels;
  a.samplerate = info.samplerate;
  size_for_overwrite(a.data, static_cast<size_t>(want) * static_cast<size_t>(a.channels), false);
  const int64_t got = decode_mp3_window_mapped(m.data, m.size, offset_s, duration_s,
                                               a.data.data(), want, a.channels, a.samplerate);
  if (got < 0) return {};
  a.frames = got;
  a.data.resize(static_cast<size_t>(got) * static_cast<size_t>(a.channels));
  return a;
}

DecodedAudio decode_mp3_mem(const uint8_t* data, size_t size, double offset_s, double duration_s) {
  Mp3Mem d;
  if (!d.open(data, size) || d.channels <= 0 || d.samplerate <= 0) return {};
  if (d.reaches_change(offset_s, duration_s)) d.fail_on_change();
  DecodedAudio a;
  a.channels = d.channels;
  a.samplerate = d.samplerate;
  const int64_t start = detail::start_frame(offset_s, d.samplerate, detail::kHugeFrames);
  int64_t want = detail::truncated_frames(duration_s, d.samplerate, d.total, start);
  want = std::min(want, mp3_cap_frames(d.samplerate, size));
  if (want < 1) return a;
  size_for_overwrite(a.data, static_cast<size_t>(want) * static_cast<size_t>(a.channels), false);
  int64_t got = 0;
  if (start == 0 || d.seek(start)) got = d.read(a.data.data(), want);
  a.frames = got;
  a.data.resize(static_cast<size_t>(got) * static_cast<size_t>(a.channels));
  return a;
}

namespace {

// Seekable MP3 reader over a mapping of the whole file, with the exact length.
class MP3ExReader final : public NativeReader {
 public:
  explicit MP3ExReader(const std::string& path) {
    ex.name = "mp3 " + path;
    if (!mm.map(path)) return;
    open_ = ex.open(mm.data, mm.size);
    if (!open_ || ex.channels <= 0 || ex.samplerate <= 0) return;
    channels = ex.channels;
    samplerate = ex.samplerate;
    total = ex.total;
  }
  int64_t read(float* d, int64_t n) override { return channels > 0 && d ? ex.read(d, n) : 0; }
  bool seek(int64_t frame) override {
    return channels > 0 &&
           checked_seek(frame, ex.position(), [this](int64_t f) { return ex.seek(f); });
  }

 private:
  FileMap mm;  // declared first: the decoder reads it until its own destruction
  Mp3Mem ex;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<NativeReader> make_mp3_stream_reader(const std::string& path) {
  auto r = std::make_unique<MP3ExReader>(path);
  if (r->channels < 1) return nullptr;
  return r;
}

}  // namespace tavrin::audio
