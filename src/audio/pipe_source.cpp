#include "audio/pipe_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrin::audio {

namespace {

// A leading ID3v2 tag is looked past only when it ends within this many bytes: the bytes
// are held until FFmpeg reads them, and a longer tag (a large cover) leaves the input "mp3".
constexpr size_t kMaxSniffBytes = size_t{1} << 20;

// Fills dst from fd until n bytes, the end or an error; the bytes read.
size_t read_full(int fd, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::read(fd, dst + got, n - got);
    if (k > 0) {
      got += size_t(k);
    } else if (k == 0 || errno != EINTR) {
      break;
    }
  }
  return got;
}

}  // namespace

bool is_pipe_path(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode);
}

PipeSource::PipeSource(std::string path) : path_(std::move(path)) {
  if (path_.find('\0') != std::string::npos) return;
  do {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return;
  head_.resize(16);
  head_.resize(read_full(fd_, head_.data(), head_.size()));
  const size_t want = std::min(sniff_span(head_.data(), head_.size()), kMaxSniffBytes);
  if (want > head_.size()) {
    const size_t have = head_.size();
    head_.resize(want);
    head_.resize(have + read_full(fd_, head_.data() + have, want - have));
  }
  fmt_ = sniff_buf(head_.data(), head_.size());
}

PipeSource::~PipeSource() {
  if (fd_ >= 0) ::close(fd_);
}

void PipeSource::read_ahead(size_t n) {
  if (fd_ < 0 || !keep_ || head_pos_ > 0 || head_.size() >= n) return;
  const size_t have = head_.size();
  head_.resize(n);
  head_.resize(have + read_full(fd_, head_.data() + have, n - have));
}

int64_t PipeSource::read(uint8_t* dst, size_t n) {
  if (fd_ < 0) return -1;
  n = size_t(std::min<int64_t>(int64_t(n), std::max<int64_t>(end_ - pos_, 0)));
  if (n == 0) return 0;
  const int64_t k = read_on(dst, n);
  if (k > 0) pos_ += k;
  return k;
}

int64_t PipeSource::read_on(uint8_t* dst, size_t n) {
  if (head_pos_ < head_.size()) {
    const size_t k = std::min(n, head_.size() - head_pos_);
    std::memcpy(dst, head_.data() + head_pos_, k);
    handed(dst, k);
    head_pos_ += k;
    if (head_pos_ == head_.size() && !keep_) {
      head_.clear();
      head_.shrink_to_fit();
      head_pos_ = 0;
    }
    return int64_t(k);
  }
  for (;;) {
    const ssize_t k = ::read(fd_, dst, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return k < 0 ? -1 : 0;
    handed(dst, size_t(k));
    if (keep_ && head_.size() + size_t(k) <= kMaxKept) {
      head_.insert(head_.end(), dst, dst + k);
      head_pos_ = head_.size();
    } else if (keep_) {
      settle();
    }
    return int64_t(k);
  }
}

bool PipeSource::rewind(size_t offset) {
  if (!keep_ || offset > head_.size()) return false;
  head_pos_ = offset;
  pos_ = int64_t(offset);
  recent_.clear();
  return true;
}

bool PipeSource::back(size_t n) {
  if (keep_ || n > recent_.size()) return false;
  std::vector<uint8_t> again(recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end());
  again.insert(again.end(), head_.begin() + static_cast<std::ptrdiff_t>(head_pos_), head_.end());
  head_ = std::move(again);
  head_pos_ = 0;
  pos_ -= int64_t(n);
  // (Noted again as they are handed out again.)
  recent_.erase(recent_.end() - static_cast<std::ptrdiff_t>(n), recent_.end());
  return true;
}

void PipeSource::handed(const uint8_t* p, size_t n) {
  // (Trimmed to kRecent once twice that is held: a copy per kRecent bytes read.)
  if (recent_.size() + n > 2 * kRecent) {
    const size_t keep = std::min(recent_.size(), n >= kRecent ? 0 : kRecent - n);
    recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(keep));
  }
  const size_t from = n > 2 * kRecent ? n - kRecent : 0;
  recent_.insert(recent_.end(), p + from, p + n);
}

void PipeSource::settle() {
  keep_ = false;
  head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(head_pos_));
  head_pos_ = 0;
  if (head_.empty()) head_.shrink_to_fit();
}

}  // namespace tavrin::audio
