// Opening files named by UTF-8 paths (on Linux the path bytes go to fopen unchanged).
#pragma once
#include <cstdio>
#include <string>

namespace tavrin {

// Throws std::invalid_argument("embedded null byte") for a path the C library would cut short
// at its first NUL, as Python's own open does.
void check_path(const std::string& path);

// Null (errno EINVAL) for a path with an embedded NUL.
std::FILE* fopen_utf8(const std::string& path, const char* mode);

// Writing over an existing regular file so that a failure leaves it as it was: the output
// goes to a new file beside it (same directory, so the rename is atomic; same ending, so a
// muxer chosen by extension is the same; the old file's permissions), which commit() renames
// over it. Any other target (a new name, a FIFO, /dev/stdout, a file in a directory that
// cannot take another) is written in place. Through a symbolic link the file it points to is
// replaced, not the link.
class FileReplacement {
 public:
  explicit FileReplacement(const std::string& target);
  ~FileReplacement();  // removes the new file unless committed
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  const std::string& target() const { return target_; }
  // The file to write: the new file beside the target, or the target itself.
  const std::string& write_path() const { return tmp_.empty() ? target_ : tmp_; }
  // Empty when the target is written in place.
  const std::string& replacement() const { return tmp_; }
  // Puts the new file in place; throws std::runtime_error "tavrin: cannot replace ..." (the
  // new file is then removed and the target left as it was).
  void commit();
  // Removes the new file; the target stays as it was.
  void discard();

 private:
  std::string target_;
  std::string real_;  // the file the target resolves to
  std::string tmp_;
};

}  // namespace tavrin
