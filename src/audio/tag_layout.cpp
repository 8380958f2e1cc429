#include "audio/tag_layout.h"

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/oggflacfile.h>
#include <taglib/xiphcomment.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/error.h"
#include "audio/tag_pictures.h"

namespace tavrin::audio::detail {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("tags", msg); }

[[noreturn]] void damaged(const std::string& what) {
  fail("the file's structure is damaged: " + what + "; nothing was written");
}

// Size fields that TagLib fills without checking: a longer value would be written wrapped.
constexpr uint64_t kFlacBlockMax = 0xFFFFFF;   // 24-bit metadata block length
constexpr uint64_t kId3v2TagMax = 0x0FFFFFFF;  // 28-bit synchsafe tag size

void check_size(uint64_t n, uint64_t limit, const char* what) {
  if (n > limit)
    fail(std::string(what) + " of " + std::to_string(n) + " bytes exceeds the format's limit of " +
         std::to_string(limit) + " bytes");
}

// --- MP4: the atoms the save walks ------------------------------------------------------------
//
// TagLib's save trusts every atom size it parsed: it grows or shrinks the path
// moov/udta/meta/ilst (merging a neighbouring free atom as padding) and rewrites every chunk
// offset table. An atom that claims more than its parent holds makes it write gigabytes of
// padding or run past its buffers, and an offset table whose count exceeds its atom makes it
// loop over billions of entries. So these atoms must tile their parents exactly.

struct Atom {
  std::string name;
  uint64_t begin;  // first byte of the header
  uint64_t body;   // first byte after the header
  uint64_t end;    // one past the last byte
};

TagLib::ByteVector read_at(TagLib::File* f, uint64_t pos, unsigned int n) {
  f->seek(static_cast<long>(pos));
  return f->readBlock(n);
}

std::string atom_at(const std::string& name, uint64_t pos) {
  return "MP4 atom '" + name + "' at byte " + std::to_string(pos);
}

// The atoms that fill [begin, end). Size 1 announces a 64-bit size; size 0 runs to the end of
// the file and is allowed at the top level only. A list of user data may end with a 32-bit zero.
std::vector<Atom> mp4_children(TagLib::File* f, uint64_t begin, uint64_t end, bool top,
                               bool user_data) {
  std::vector<Atom> out;
  for (uint64_t pos = begin; pos < end;) {
    const uint64_t left = end - pos;
    const TagLib::ByteVector h = read_at(f, pos, left >= 16 ? 16 : 8);
    if (user_data && left == 4 && h.mid(0, 4).toUInt() == 0) break;
    if (left < 8 || h.size() < 8)
      damaged(std::to_string(left) + " stray bytes at byte " + std::to_string(pos));
    const std::string name(h.data() + 4, 4);
    uint64_t size = h.mid(0, 4).toUInt();
    uint64_t head = 8;
    if (size == 1) {
      if (h.size() < 16) damaged(atom_at(name, pos) + " has a truncated 64-bit size");
      size = static_cast<uint64_t>(h.mid(8, 8).toLongLong());
      head = 16;
    } else if (size == 0) {
      if (!top) damaged(atom_at(name, pos) + " has size 0 inside another atom");
      size = left;
    }
    if (size < head) damaged(atom_at(name, pos) + " has the impossible size " + std::to_string(size));
    if (size > left)
      damaged(atom_at(name, pos) + " claims " + std::to_string(size) + " bytes where " +
              std::to_string(left) + " remain in its " + (top ? "file" : "parent"));
    out.push_back({name, pos, pos + head, pos + size});
    pos += size;
  }
  return out;
}

// Containers the save walks into, by parent ("" is the file itself).
bool walked(const std::string& parent, const std::string& name) {
  static const char* const kPairs[][2] = {
      {"", "moov"},     {"moov", "udta"}, {"udta", "meta"}, {"meta", "ilst"},
      {"moov", "trak"}, {"trak", "mdia"}, {"mdia", "minf"}, {"minf", "stbl"},
      {"", "moof"},     {"moof", "traf"}};
  for (const auto& p : kPairs)
    if (parent == p[0] && name == p[1]) return true;
  return false;
}

// A full box's version and flags, then `fixed` bytes, then `count` entries of `entry` bytes.
void check_table(TagLib::File* f, const Atom& a, uint64_t fixed, uint64_t entry) {
  const uint64_t body = a.end - a.body;
  if (body < 4 + fixed) damaged(atom_at(a.name, a.begin) + " is too short");
  if (entry == 0) return;
  const uint64_t count = read_at(f, a.body + 4, 4).toUInt();
  if (count > (body - 8) / entry)
    damaged(atom_at(a.name, a.begin) + " lists " + std::to_string(count) +
            " entries that it does not hold");
}

void walk_mp4(TagLib::File* f, const std::string& parent, uint64_t begin, uint64_t end) {
  for (const Atom& a :
       mp4_children(f, begin, end, parent.empty(), parent == "udta")) {
    if (walked(parent, a.name)) {
      uint64_t body = a.body;
      // meta is a full box (version and flags first), except in QuickTime files, where its
      // first child follows the header directly.
      if (a.name == "meta") {
        const TagLib::ByteVector next = read_at(f, a.body + 4, 4);
        if (next != "hdlr" && next != "ilst") body += 4;
        if (body > a.end) damaged(atom_at(a.name, a.begin) + " is too short");
      }
      walk_mp4(f, a.name, body, a.end);
    } else if (parent == "stbl" && (a.name == "stco" || a.name == "co64")) {
      check_table(f, a, 4, a.name == "stco" ? 4 : 8);
    } else if (parent == "traf" && a.name == "tfhd") {
      // The track id; then a 64-bit base offset when flag 1 is set.
      const uint64_t flags = read_at(f, a.body, 4).toUInt() & 0xFFFFFF;
      check_table(f, a, (flags & 1) ? 12 : 4, 0);
    }
  }
}

// --- size fields ------------------------------------------------------------------------------

void check_flac_blocks(TagLib::File* f) {
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
    if (TagLib::Ogg::XiphComment* x = fl->xiphComment(false))
      check_size(x->render(false).size(), kFlacBlockMax, "FLAC metadata block");
    for (TagLib::FLAC::Picture* p : fl->pictureList())
      check_size(p->render().size(), kFlacBlockMax, "FLAC metadata block");
  } else if (auto* of = dynamic_cast<TagLib::Ogg::FLAC::File*>(f)) {
    // Ogg FLAC keeps the comment (its pictures included) in one metadata block.
    if (TagLib::Ogg::XiphComment* x = of->tag())
      check_size(x->render(false).size(), kFlacBlockMax, "FLAC metadata block");
  }
}

void check_id3v2(TagLib::File* f) {
  TagLib::ID3v2::Tag* tag = nullptr;
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f))
    tag = fl->hasID3v2Tag() ? fl->ID3v2Tag() : nullptr;
  else
    tag = id3v2_of(f, false);
  // The save renders the tag the same way (padding included); the size field excludes the
  // 10-byte header.
  if (tag) {
    const uint64_t n = tag->render().size();
    check_size(n > 10 ? n - 10 : 0, kId3v2TagMax, "ID3v2 tag");
  }
}

}  // namespace

void check_before_save(TagLib::File* f) {
  if (dynamic_cast<TagLib::MP4::File*>(f))
    walk_mp4(f, "", 0, static_cast<uint64_t>(f->length()));
  check_flac_blocks(f);
  check_id3v2(f);
}

}  // namespace tavrin::audio::detail
