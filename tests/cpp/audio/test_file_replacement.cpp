// Where an output is written: a hidden file beside the target whose name the file system takes
// whatever the target's length (never a UTF-8 character cut in two), or, for a name that stands
// for an open descriptor, the target itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/fs.h"

namespace tavrin {
namespace {

std::string make_temp_dir() {
  char name[] = "/tmp/tavrin-fs-XXXXXX";
  const char* d = ::mkdtemp(name);
  return d ? d : "";
}

int entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  ::closedir(d);
  return n;
}

// Whole UTF-8 sequences only: every lead byte is followed by all of its continuation bytes.
bool whole_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

TEST(FileReplacement, HiddenNameFitsWhateverTheTargetsLength) {
  const std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string ext = ".flac";
  for (const std::string unit : {"n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (size_t total = 230; total <= 255; ++total) {
      std::string stem;
      while (stem.size() + unit.size() + ext.size() <= total) stem += unit;
      stem.insert(0, total - ext.size() - stem.size(), 'n');
      FileReplacement r(dir + "/" + stem + ext);
      const std::string tmp = r.replacement();
      ASSERT_FALSE(tmp.empty()) << total;
      const std::string base = tmp.substr(tmp.rfind('/') + 1);
      EXPECT_LE(base.size(), 255u) << total;
      EXPECT_EQ(base.rfind(".tavrin-", 0), 0u);
      EXPECT_TRUE(whole_utf8(base)) << total;
      EXPECT_EQ(base.substr(base.size() - ext.size()), ext);
      EXPECT_FALSE(r.replacing());
    }
  }
  EXPECT_EQ(entries(dir), 0);  // each hidden file removed with its replacement
  ::rmdir(dir.c_str());
}

TEST(FileReplacement, DescriptorNamesAreWrittenInPlace) {
  const std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/out.wav";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string n = std::to_string(fd);
  for (const std::string& name : {"/dev/fd/" + n, "/proc/self/fd/" + n,
                                  std::string("/dev/stdout"), std::string("/dev/stderr")}) {
    FileReplacement r(name);
    EXPECT_TRUE(r.replacement().empty()) << name;
  }
  // The descriptor a name stands for follows what was written through the name.
  FileReplacement r("/dev/fd/" + n);
  const int other = ::open(file.c_str(), O_WRONLY);
  ASSERT_EQ(::write(other, "0123456789", 10), 10);
  ::close(other);
  r.commit();
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  ::close(fd);
  // The file itself by its own name is replaced as any regular file.
  EXPECT_FALSE(FileReplacement(file).replacement().empty());
  ::unlink(file.c_str());
  EXPECT_EQ(entries(dir), 0);
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace tavrin
