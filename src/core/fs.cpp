#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The hidden name's prefix: ".tavrin-" and 6 random characters, then "-".
constexpr size_t kHiddenPrefix = 15;
// The longest file name the file systems we write take, in bytes.
constexpr size_t kNameMax = 255;

// `name` cut to at most `room` bytes by shortening its stem: the ending from the last dot is
// kept where it fits, and the cut never splits a UTF-8 character.
std::string fit_name(const std::string& name, size_t room) {
  if (name.size() <= room) return name;
  const size_t dot = name.rfind('.');
  const std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= room / 2
                              ? name.substr(dot)
                              : std::string();
  size_t keep = std::min(name.size() - ext.size(), room - ext.size());
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + ext;
}

// A name beside `real` that no file has: "<dir>/.tavrin-<random>-<name>", the name shortened
// so that the whole stays a name the file system takes; created empty. Replacing a file (`old`
// set), it takes that file's mode and, where allowed, its owner; a new file is created as the
// target would be (0666 less the umask). Empty when it cannot be made.
std::string make_beside(const std::string& real, const struct stat* old) {
  const size_t slash = real.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : real.substr(0, slash + 1);
  const std::string name = fit_name(slash == std::string::npos ? real : real.substr(slash + 1),
                                    kNameMax - kHiddenPrefix);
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

// The process id of a resolved directory of open descriptors ("/proc/<pid>/fd" or
// "/proc/<pid>/task/<tid>/fd"), or -1 for any other directory.
long descriptor_dir_pid(const std::string& dir) {
  static constexpr char kProc[] = "/proc/";
  if (dir.rfind(kProc, 0) != 0) return -1;
  char* end = nullptr;
  const long pid = std::strtol(dir.c_str() + sizeof kProc - 1, &end, 10);
  if (end == dir.c_str() + sizeof kProc - 1) return -1;
  std::string rest = end;
  if (rest.rfind("/task/", 0) == 0) {
    const char* tid = rest.c_str() + 6;
    char* tend = nullptr;
    std::strtol(tid, &tend, 10);
    if (tend == tid) return -1;
    rest = tend;
  }
  return rest == "/fd" ? pid : -1;
}

// Whether `path` names an open descriptor: /dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N, or a link leading to one. Such a name stands for the descriptor whatever
// it points at, so it is written in place. Sets *own to N when the descriptor is this
// process's.
bool names_descriptor(std::string path, int* own) {
  for (int hop = 0; hop < 40; ++hop) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return false;
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0                ? "/"
                                                        : path.substr(0, slash);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return false;
    const std::string rdir = real;
    std::free(real);
    if (const long pid = descriptor_dir_pid(rdir); pid >= 0) {
      char* end = nullptr;
      const long n = std::strtol(name.c_str(), &end, 10);
      if (pid == long(::getpid()) && end != name.c_str() && *end == '\0' && n >= 0 &&
          n <= INT_MAX)
        *own = int(n);
      return true;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::string link(PATH_MAX, '\0');
    const ssize_t k = ::readlink(path.c_str(), link.data(), link.size());
    if (k <= 0 || size_t(k) >= link.size()) return false;
    link.resize(size_t(k));
    path = link.front() == '/' ? link : rdir + "/" + link;
  }
  return false;
}

}  // namespace

int open_output(const std::string& path, int64_t* start) {
  *start = 0;
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int own = -1;
  if (names_descriptor(path, &own) && own >= 0) {
    const int flags = ::fcntl(own, F_GETFL);
    const off_t pos = flags < 0 ? off_t(-1) : ::lseek(own, 0, SEEK_CUR);
    if (pos >= 0) {
      // A file description of its own: writes that go back to patch a header are not sent to
      // the end by the descriptor's append mode, and its position moves only when the output
      // is put in place (FileReplacement::commit).
      int fd;
      do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) return -1;
      const off_t at = (flags & O_APPEND) ? ::lseek(fd, 0, SEEK_END) : ::lseek(fd, pos, SEEK_SET);
      if (at < 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
      }
      *start = int64_t(at);
      return fd;
    }
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileReplacement::FileReplacement(const std::string& target, bool in_place) : target_(target) {
  if (in_place || target.find('\0') != std::string::npos) return;
  if (names_descriptor(target, &fd_)) return;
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
  // The descriptor's own position follows the output, so what the process writes to it next
  // comes after the file rather than over its start.
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) ::lseek(fd_, 0, SEEK_END);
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
