#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace tavrin {

void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

std::FILE* fopen_utf8(const std::string& path, const char* mode) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path.c_str(), mode);
}

int64_t pread_all(int fd, void* dst, int64_t n, int64_t offset) {
  int64_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, static_cast<char*>(dst) + got, static_cast<size_t>(n - got),
                              static_cast<off_t>(offset + got));
    if (k <= 0) break;
    got += k;
  }
  return got;
}

namespace {

// A name beside `real` that no file has: "<dir>/.tavrin-<random>-<name>", created empty.
// Replacing a file (`old` set), it takes that file's mode and, where allowed, its owner; a new
// file is created as the target would be (0666 less the umask). Empty when it cannot be made.
std::string make_beside(const std::string& real, const struct stat* old) {
  const size_t slash = real.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : real.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tag;
    for (uint32_t r = rd(), i = 0; i < 6; ++i, r /= 36) tag += kDigits[r % 36];
    std::string tmp = dir + ".tavrin-" + tag + "-" + name;
    int fd;
    do {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    bool ok = true;
    if (old) {
      if (::fchown(fd, old->st_uid, old->st_gid) != 0) {
        // Another owner cannot be given away; the file is ours, as a new file would be.
      }
      ok = ::fchmod(fd, old->st_mode & 07777) == 0;
    }
    ::close(fd);
    if (ok) return tmp;
    ::unlink(tmp.c_str());
    return {};
  }
  return {};
}

// The absolute path of a file not there yet: its directory resolved, its own name kept (so
// the rename lands where the name pointed when the output began). Empty when the directory
// cannot be resolved or the name ends in a slash.
std::string resolve_new(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return {};
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : target.substr(0, slash);
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  std::free(real);
  if (out.back() != '/') out += '/';
  return out + name;
}

}  // namespace

FileReplacement::FileReplacement(const std::string& target, bool in_place) : target_(target) {
  if (in_place || target.find('\0') != std::string::npos) return;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return;
    real_ = real;
    std::free(real);
    tmp_ = make_beside(real_, &st);
    replacing_ = !tmp_.empty();
    return;
  }
  // A new name; a dangling link is written through, as it would be in place.
  if (errno != ENOENT || ::lstat(target.c_str(), &st) == 0) return;
  real_ = resolve_new(target);
  if (!real_.empty()) tmp_ = make_beside(real_, nullptr);
}

FileReplacement::~FileReplacement() { discard(); }

void FileReplacement::commit() {
  if (tmp_.empty()) return;
  if (::rename(tmp_.c_str(), real_.c_str()) != 0) {
    const int err = errno;
    discard();
    throw std::runtime_error("tavrin: cannot replace " + target_ + " (" + std::strerror(err) +
                             ")");
  }
  tmp_.clear();
}

void FileReplacement::discard() {
  if (tmp_.empty()) return;
  ::unlink(tmp_.c_str());
  tmp_.clear();
}

}  // namespace tavrin
