// load_overlapped: FFmpeg decodes on a read-ahead thread into a short queue of blocks while
// the calling thread resamples what is already there.
#include <pybind11/pybind11.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/buffer.h"
#include "audio/decode/huge_buffer.h"
#include "audio/decode/libav_decoder.h"
#include "audio/stream.h"
#include "tavrin_audio/bind_audio.h"
#include "tavrin_audio/pack.h"
#include "tavrin_audio/resample.h"
#include "core/fs.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

// A reader whose source is read ahead by a thread of its own, in fixed blocks, into a queue
// of at most kMaxQ blocks. Cannot seek.
class QueueReader final : public NativeReader {
 public:
  static constexpr int64_t kChunk = 65536;
  static constexpr size_t kMaxQ = 4;

  explicit QueueReader(std::unique_ptr<NativeReader> src) : src_(std::move(src)) {
    channels = src_->channels;
    samplerate = src_->samplerate;
    total = src_->total;
    producer_ = std::thread([this] { produce(); });
  }

  ~QueueReader() override {
    {
      const std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_prod_.notify_all();
    if (producer_.joinable()) producer_.join();
  }

  // Frames handed to the consumer so far.
  int64_t served() const { return served_; }

  int64_t read(float* out, int64_t frames) override {
    if (frames <= 0) return 0;
    int64_t written = 0;
    while (written < frames) {
      if (eof_) break;
      if (cur_pos_ >= cur_frames_ && !pop()) break;
      const int64_t n = std::min(frames - written, cur_frames_ - cur_pos_);
      std::memcpy(out + written * channels, cur_.data() + cur_pos_ * channels,
                  size_t(n) * size_t(channels) * sizeof(float));
      cur_pos_ += n;
      written += n;
    }
    served_ += written;
    return written;
  }

 private:
  struct Buf {
    std::vector<float> data;
    int64_t frames = 0;
  };

  void produce() {
    try {
      for (;;) {
        std::vector<float> buf;
        {
          std::unique_lock<std::mutex> lock(m_);
          cv_prod_.wait(lock, [&] { return stop_ || ready_.size() < kMaxQ; });
          if (stop_) return;
          if (!free_.empty()) {
            buf = std::move(free_.back());
            free_.pop_back();
          }
        }
        buf.resize(size_t(kChunk) * size_t(channels));
        const int64_t n = src_->read(buf.data(), kChunk);
        {
          const std::lock_guard<std::mutex> lock(m_);
          ready_.push_back(Buf{std::move(buf), n});
        }
        cv_cons_.notify_one();
        if (n <= 0) return;
      }
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(m_);
        perr_ = std::current_exception();
      }
      cv_cons_.notify_one();
    }
  }

  // The next block into cur_; false at the end marker. A stored producer error is rethrown
  // before any block still queued.
  bool pop() {
    Buf b;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_cons_.wait(lock, [&] { return !ready_.empty() || perr_; });
      if (perr_) std::rethrow_exception(perr_);
      b = std::move(ready_.front());
      ready_.pop_front();
      if (!cur_.empty()) free_.push_back(std::move(cur_));
      cur_.clear();
    }
    cv_prod_.notify_one();
    cur_pos_ = 0;
    if (b.frames < 1) {
      cur_frames_ = 0;
      eof_ = true;
      return false;
    }
    cur_ = std::move(b.data);
    cur_frames_ = b.frames;
    return true;
  }

  std::unique_ptr<NativeReader> src_;  // first: destroyed after the thread has been joined
  std::thread producer_;
  std::mutex m_;
  std::condition_variable cv_prod_;
  std::condition_variable cv_cons_;
  std::deque<Buf> ready_;
  std::vector<std::vector<float>> free_;
  std::exception_ptr perr_;
  bool stop_ = false;
  // The consumer's own state.
  bool eof_ = false;
  std::vector<float> cur_;
  int64_t cur_frames_ = 0;
  int64_t cur_pos_ = 0;
  int64_t served_ = 0;
};

// A length from the container is trusted up to this many input samples, or 16 per input byte
// when that is more; past it the result grows with what is decoded.
constexpr int64_t kMinReserveSamples = int64_t(1) << 22;

DecodedAudio decode_resample_overlapped(std::unique_ptr<NativeReader> reader, int out_sr,
                                        bool mono, unsigned recipe, int64_t file_bytes) {
  const int in_sr = reader->samplerate;
  const int64_t total = reader->total;
  auto queue = std::make_unique<QueueReader>(std::move(reader));
  const QueueReader& source = *queue;
  AudioStream stream(std::move(queue), out_sr, mono, recipe);
  DecodedAudio a;
  a.channels = stream.out_channels();
  a.samplerate = stream.out_samplerate();
  const size_t ch = size_t(a.channels);
  // Each step reads straight onto the end of the result, so there is room for one step past
  // the output: the read that finds the end must not move the block.
  constexpr int64_t kOut = 8192;
  // Samples the output of `in_frames` source frames needs, sized before the result grows to
  // hold them, as the loaders size a resampled result: a rate that no memory could serve
  // fails at once with MemoryError instead of growing the result until the process dies.
  const auto request = [&](int64_t in_frames) {
    return (resampled_capacity(in_frames, in_sr, a.samplerate, a.channels) + kOut + 64) * ch;
  };
  if (total > 0) {
    const int64_t trusted = std::max(kMinReserveSamples, 16 * file_bytes) / int64_t(ch);
    // A fresh block faulted in on the runtime pool (huge pages when large), as the loaders do.
    detail::reserve_fresh(a.data, request(std::min(total, trusted)), true);
  }
  for (;;) {
    const size_t at = a.data.size();
    if (at + size_t(kOut) * ch > a.data.capacity()) {
      // Geometric growth, in source frames as well as in samples: room for the output of
      // twice the source read so far. A source of unknown length (a pipe) at a rate no
      // memory could serve fails at its first blocks, not after filling gigabytes.
      a.data.reserve(std::max({2 * a.data.capacity(), at + size_t(kOut) * ch,
                               request(2 * source.served())}));
    }
    a.data.resize(at + size_t(kOut) * ch);
    const int64_t got = stream.read(a.data.data() + at, kOut);
    a.data.resize(at + size_t(std::max<int64_t>(got, 0)) * ch);
    if (got <= 0) break;
    a.frames += got;
  }
  return a;
}

py::object load_overlapped_py(const std::string& path, int sr, bool mono,
                              const std::string& res_type, int stream) {
  check_path(path);
  const unsigned recipe = soxr_recipe_for(res_type);
  DecodedAudio a;
  bool opened = false;
  bool undecodable = false;
  std::string refusal;
  {
    py::gil_scoped_release nogil;
    auto reader = make_libav_reader(path, stream, &undecodable, &refusal);
    opened = reader && reader->channels >= 1 && reader->samplerate >= 1;
    if (opened) {
      struct stat st {};
      const int64_t bytes = ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
      a = decode_resample_overlapped(std::move(reader), sr, mono, recipe, bytes);
    }
  }
  // An input that opens but holds nothing decodable, or more channels than can be converted,
  // raises as load does; one that FFmpeg cannot open, or without that stream, gives None.
  if (!refusal.empty()) throw std::runtime_error(refusal);
  if (undecodable) throw std::runtime_error("tavrin/libav: no audio decoded from " + path);
  if (!opened) return py::none();
  return emit_result(std::move(a), false, false);
}

}  // namespace

void def_load_overlapped(py::module_& m) {
  m.def("load_overlapped", &load_overlapped_py, py::arg("path"), py::arg("sr"),
        py::arg("mono") = false, py::arg("res_type") = "soxr_hq", py::arg("stream") = 0);
}

}  // namespace tavrin::audio::bind
