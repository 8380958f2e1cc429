// Opening files named by UTF-8 paths (on Linux the path bytes go to fopen unchanged).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrin {

// Throws std::invalid_argument("embedded null byte") for a path the C library would cut short
// at its first NUL, as Python's own open does.
void check_path(const std::string& path);

// Null (errno EINVAL) for a path with an embedded NUL.
std::FILE* fopen_utf8(const std::string& path, const char* mode);

// Opens the file an output is written to (write-only, close-on-exec) and sets *start to the
// offset the output begins at. The name of an open descriptor of this process that can seek
// (/dev/stdout redirected to a file, /dev/fd/N) is written from where that descriptor stands,
// or from the end of its file when it appends, and the bytes before stay, as they would for a
// program writing to the descriptor; any other name is created or truncated (start 0). -1
// with errno set when it cannot be opened.
int open_output(const std::string& path, int64_t* start);

// Reads up to n bytes at `offset` of fd into dst (pread, which leaves the file position and
// other readers of fd alone); returns the bytes obtained, fewer at the end of the file.
int64_t pread_all(int fd, void* dst, int64_t n, int64_t offset);

// Writing a regular file so that no reader ever sees it half written and a failure leaves
// nothing: the output goes to a new hidden file beside the target (same directory, so the
// rename is atomic; named after the target, its stem shortened where the whole would pass the
// file system's 255-byte limit; writers choose their format by the target's own name), which
// commit() renames into place. Over an existing file the new one takes the old one's permissions and
// a symbolic link keeps pointing at it; a new name gets a new file's (0666 less the umask).
// Written in place: a target that is not a regular file (a FIFO, a device), a name of an open
// descriptor whatever it points at (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N),
// a dangling link, an output that opens files of its own beside the target and names them
// after it (`in_place`), and a target beside which no file can be made (a directory that
// takes no new files); a failure there can leave part of the output.
class FileReplacement {
 public:
  explicit FileReplacement(const std::string& target, bool in_place = false);
  ~FileReplacement();  // removes the new file unless committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  const std::string& target() const { return target_; }
  // The file to write: the new file beside the target, or the target itself.
  const std::string& write_path() const { return tmp_.empty() ? target_ : tmp_; }
  // Empty when the target is written in place.
  const std::string& replacement() const { return tmp_; }
  // True when the new file would take the place of one that exists.
  bool replacing() const { return replacing_; }
  // Puts the new file in place (and moves a descriptor of this process that the target names
  // to the end of what was written); throws std::runtime_error "tavrin: cannot replace ..." (the
  // new file is then removed and the target left as it was).
  void commit();
  // Removes the new file; the target stays as it was.
  void discard();

 private:
  std::string target_;
  std::string real_;  // the file the target resolves to
  std::string tmp_;
  bool replacing_ = false;
  int fd_ = -1;  // the descriptor of this process the target names, if any
};

}  // namespace tavrin
