// Tags and cover art of buffers: read both, then write a small tag map and a small cover and
// read the edited tags back; control byte 1 also runs the writers on the same bytes as a file.
// Control byte 0 picks the tag map and the image, so empty values (deletions) and removing
// every picture are reached as well.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "audio/tags.h"
#include "fuzz_input.h"

namespace {

namespace ta = tavrin::audio;

ta::TagMap tag_map(uint8_t c) {
  switch (c & 3) {
    case 0: return {};
    case 1: return {{"title", "fuzz"}};
    case 2: return {{"title", ""}, {"artist", std::string(300, 'a')}, {"date", "2024"}};
    default: return {{"comment", "\xc3\xa9t\xc3\xa9"}, {"tracknumber", "7"}, {"album", ""}};
  }
}

std::vector<uint8_t> image(uint8_t c) {
  if (c & 4) return {};  // removes every picture
  static const uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> img(8 + ((c >> 3) & 7) * 64, 0x5A);
  std::copy(kMagic, kMagic + 8, img.begin());
  return img;
}

// Every call parses the file anew, and TagLib's parsers are slow under the sanitizers, so the
// edited bytes are only read once.
void read_back(const std::vector<uint8_t>& out) {
  fuzz::expect_errors([&] { ta::read_tags_mem(out.data(), out.size()); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  const ta::TagMap tags = tag_map(d[0]);
  const std::vector<uint8_t> img = image(d[0]);
  const std::string mime = "image/png", desc = "fuzz";
  fuzz::expect_errors([&] { ta::read_tags_mem(in.data, in.size); });
  fuzz::expect_errors([&] { ta::read_cover_mem(in.data, in.size); });
  fuzz::expect_errors([&] { read_back(ta::write_tags_mem(in.data, in.size, tags)); });
  fuzz::expect_errors([&] {
    read_back(ta::write_cover_mem(in.data, in.size, img.data(), img.size(), mime, desc));
  });
  if (in.as_file) {
    fuzz::MemFile f(in.data, in.size);
    fuzz::expect_errors([&] { ta::write_tags(f.path, tags); });
    fuzz::expect_errors([&] { ta::write_cover(f.path, img.data(), img.size(), mime, desc); });
    fuzz::expect_errors([&] { ta::read_tags(f.path); });
  }
  return 0;
}
