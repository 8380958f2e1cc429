// Tags and cover art: read the tags or the cover, then write a small tag map or a small cover
// and read the edited tags back, all of the buffer or, control byte 1 bit 0, all of the same
// bytes as a file; bit 1 reads the cover, bit 2 writes the cover. Control byte 0 picks the tag
// map and the image, so empty values (deletions) and removing every picture are reached as
// well. Every call parses the file anew and some of TagLib's parsers are slow (see run.sh), so
// each input opens it at most three times, in one of the two forms.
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

}  // namespace

// TagLib's ASF parser allocates for every one of up to 65535 attributes that a short input
// claims, and unwinding TagLib's frames for each allocation made one such input take over ten
// seconds in a fresh process. Allocation stacks of two frames keep it to a few (environment
// options still win).
extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  const fuzz::Input in = fuzz::split(d, n);
  if (!in.data) return 0;
  const bool read_cover = d[1] & 2, write_cover = d[1] & 4;
  const ta::TagMap tags = tag_map(d[0]);
  const std::vector<uint8_t> img = image(d[0]);
  const std::string mime = "image/png", desc = "fuzz";
  if (in.as_file) {
    fuzz::MemFile f(in.data, in.size);
    fuzz::expect_errors([&] {
      if (read_cover)
        ta::read_cover(f.path);
      else
        ta::read_tags(f.path);
    });
    fuzz::expect_errors([&] {
      if (write_cover)
        ta::write_cover(f.path, img.data(), img.size(), mime, desc);
      else
        ta::write_tags(f.path, tags);
      ta::read_tags(f.path);
    });
    return 0;
  }
  fuzz::expect_errors([&] {
    if (read_cover)
      ta::read_cover_mem(in.data, in.size);
    else
      ta::read_tags_mem(in.data, in.size);
  });
  fuzz::expect_errors([&] {
    const std::vector<uint8_t> out =
        write_cover ? ta::write_cover_mem(in.data, in.size, img.data(), img.size(), mime, desc)
                    : ta::write_tags_mem(in.data, in.size, tags);
    ta::read_tags_mem(out.data(), out.size());
  });
  return 0;
}
