#include "audio/tag_layout.h"

#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/oggfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/rifffile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "audio/error.h"
#include "audio/ogg_crc.h"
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

// An atom name as text: its printable ASCII bytes as they are, any other as \xNN (the name
// comes from the file, whatever bytes it holds, and messages are read as UTF-8).
std::string atom_name(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

std::string atom_at(const std::string& name, uint64_t pos) {
  return "MP4 atom '" + atom_name(name) + "' at byte " + std::to_string(pos);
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

// The path the save writes the items into, from the top.
constexpr const char* kItemsPath[] = {"moov", "udta", "meta", "ilst"};

// Walks the atoms below `parent` in [begin, end) and collects into `items` the first atom of
// each step of kItemsPath that exists.
void walk_mp4(TagLib::File* f, const std::string& parent, uint64_t begin, uint64_t end,
              std::vector<Atom>& items) {
  for (const Atom& a :
       mp4_children(f, begin, end, parent.empty(), parent == "udta")) {
    if (walked(parent, a.name)) {
      const size_t step = items.size();
      if (step < std::size(kItemsPath) && a.name == kItemsPath[step] &&
          parent == (step == 0 ? "" : items.back().name))
        items.push_back(a);
      uint64_t body = a.body;
      // meta is a full box (version and flags first), except in QuickTime files, where its
      // first child follows the header directly.
      if (a.name == "meta") {
        const TagLib::ByteVector next = read_at(f, a.body + 4, 4);
        if (next != "hdlr" && next != "ilst") body += 4;
        if (body > a.end) damaged(atom_at(a.name, a.begin) + " is too short");
      }
      walk_mp4(f, a.name, body, a.end, items);
    } else if (parent == "stbl" && (a.name == "stco" || a.name == "co64")) {
      check_table(f, a, 4, a.name == "stco" ? 4 : 8);
    } else if (parent == "traf" && a.name == "tfhd") {
      // The track id; then a 64-bit base offset when flag 1 is set.
      const uint64_t flags = read_at(f, a.body, 4).toUInt() & 0xFFFFFF;
      check_table(f, a, (flags & 1) ? 12 : 4, 0);
    }
  }
}

// The save writes the items anew and adds their growth to the 32-bit sizes of ilst and of
// every atom above it, which it does not widen: past 4 GiB the sizes wrap and the file no
// longer parses. The items' rendered size is bounded from above (headers, freeform names,
// padding), so a refusal comes at most that bound early.
constexpr uint64_t kMp4AtomMax = 0xFFFFFFFF;
constexpr uint64_t kMp4Slack = 1 << 16;  // new udta, meta and hdlr atoms, and padding

uint64_t mp4_item_bound(const TagLib::String& key, const TagLib::MP4::Item& item) {
  uint64_t n = 64 + 2 * uint64_t(key.size());  // item, data, mean and name headers
  for (const TagLib::String& v : item.toStringList()) n += 16 + v.data(TagLib::String::UTF8).size();
  for (const TagLib::MP4::CoverArt& c : item.toCoverArtList()) n += 16 + c.data().size();
  for (const TagLib::ByteVector& v : item.toByteVectorList()) n += 16 + v.size();
  return n;
}

// `path`: the atoms of kItemsPath that exist, as walk_mp4 collected them.
void check_mp4_sizes(TagLib::MP4::File* f, const std::vector<Atom>& path) {
  TagLib::MP4::Tag* tag = f->tag();
  if (!tag) return;
  uint64_t items = 8;  // the ilst header
  for (const auto& [key, item] : tag->itemMap()) {
    const uint64_t n = mp4_item_bound(key, item);
    check_size(n, kMp4AtomMax, ("MP4 atom '" + key.to8Bit(true) + "'").c_str());
    items += n;
  }
  const uint64_t old_items = path.size() == 4 ? path.back().end - path.back().begin : 0;
  const uint64_t growth = items + kMp4Slack > old_items ? items + kMp4Slack - old_items : 0;
  for (const Atom& a : path) {
    if (a.body - a.begin != 8) continue;  // a 64-bit size has room
    check_size(a.end - a.begin + growth, kMp4AtomMax,
               ("MP4 atom '" + atom_name(a.name) + "'").c_str());
  }
}

// --- Ogg: the page chain ---------------------------------------------------------------------
//
// The save rewrites the pages that hold the comment packet and renumbers the pages after them,
// replacing each page by the length its header claims: a page that runs past the end of the
// file makes it move a negative number of bytes. So every page must be whole.

struct OggPage {
  uint32_t serial = 0;        // the logical stream's
  bool last = false;          // the end-of-stream flag
  uint64_t pos = 0;           // first byte of the header
  uint64_t body = 0;          // first byte of the body
  TagLib::ByteVector lacing;  // one length per segment
  uint64_t size = 0;          // header, lacing and body
};

enum class OggPageIs { Whole, NoHeader, CutLacing, CutBody };

// The page at pos of a file of `end` bytes.
OggPageIs ogg_page_at(TagLib::File* f, uint64_t pos, uint64_t end, OggPage& p) {
  const TagLib::ByteVector h = read_at(f, pos, 27);
  if (h.size() < 27 || !h.startsWith("OggS")) return OggPageIs::NoHeader;
  const unsigned int segments = static_cast<unsigned char>(h[26]);
  p.serial = h.toUInt(14, false);
  p.last = (static_cast<unsigned char>(h[5]) & 4) != 0;
  p.pos = pos;
  p.body = pos + 27 + segments;
  p.lacing = read_at(f, pos + 27, segments);
  if (p.lacing.size() < segments) return OggPageIs::CutLacing;
  p.size = 27 + segments;
  for (unsigned int i = 0; i < segments; ++i) p.size += static_cast<unsigned char>(p.lacing[i]);
  return p.size <= end - pos ? OggPageIs::Whole : OggPageIs::CutBody;
}

bool whole_page_at(TagLib::File* f, uint64_t pos, uint64_t end, OggPage& p) {
  return ogg_page_at(f, pos, end, p) == OggPageIs::Whole;
}

// The save also counts packets, and renumbers the pages after those it rewrote, over every
// page in the file whatever logical stream it belongs to: a page of another stream among the
// audio stream's (multiplexed, up to the audio's last page) would be overwritten with the
// comment or renumbered. Streams chained after the audio's last page are left alone by it.
void walk_ogg(TagLib::File* f) {
  const uint64_t end = static_cast<uint64_t>(f->length());
  OggPage p;
  uint32_t audio = 0;
  bool audio_ended = false;
  for (uint64_t pos = 0; pos < end; pos += p.size) {
    const std::string at = "Ogg page at byte " + std::to_string(pos);
    switch (ogg_page_at(f, pos, end, p)) {
      case OggPageIs::Whole: break;
      case OggPageIs::NoHeader: damaged(at + " is not a whole page header");
      case OggPageIs::CutLacing: damaged(at + " has a truncated segment table");
      case OggPageIs::CutBody:
        damaged(at + " claims " + std::to_string(p.size) + " bytes where " +
                std::to_string(end - pos) + " remain in the file");
    }
    if (pos == 0) audio = p.serial;
    if (p.serial != audio && !audio_ended)
      fail("the " + at + " belongs to another logical stream than the first, which the save "
           "would change; nothing was written");
    if (p.serial == audio && p.last) audio_ended = true;
  }
}

// --- Ogg FLAC: the last-metadata-block flag ----------------------------------------------------
//
// TagLib's Ogg FLAC save writes the comment block's header with the "last metadata block" flag
// cleared, whatever follows it. When the audio follows, readers (TagLib itself among them) then
// look for a metadata block that is not there and refuse the file. The flag is set again in
// place, and the page's checksum recomputed: the page keeps its length.

void restore_ogg_flac_last_block(TagLib::File* f) {
  const uint64_t end = static_cast<uint64_t>(f->length());
  OggPage first, comment;
  // The mapping header has a page of its own; the comment block starts the next one.
  if (!whole_page_at(f, 0, end, first) || !whole_page_at(f, first.size, end, comment)) return;
  const TagLib::ByteVector head = read_at(f, comment.body, 1);
  if (head.size() < 1 || (static_cast<unsigned char>(head[0]) & 0x7F) != 4) return;
  if (static_cast<unsigned char>(head[0]) & 0x80) return;
  // The first byte of the packet after the comment block: a frame sync (0xFF) is audio. The
  // comment block is last too when nothing follows it.
  OggPage p = comment;
  unsigned int seg = 0;
  uint64_t at = p.body;
  bool done = false, follows = true;
  while (!done || seg == p.lacing.size()) {
    if (seg == p.lacing.size()) {
      const uint64_t next = p.pos + p.size;
      if (next >= end) {
        follows = false;
        break;
      }
      if (!whole_page_at(f, next, end, p)) return;  // damaged: left as TagLib wrote it
      seg = 0;
      at = p.body;
      if (done) break;
      continue;
    }
    const unsigned int len = static_cast<unsigned char>(p.lacing[seg++]);
    at += len;
    done = len < 255;
  }
  if (follows) {
    const TagLib::ByteVector next = read_at(f, at, 1);
    if (next.size() < 1 || static_cast<unsigned char>(next[0]) != 0xFF) return;
  }
  TagLib::ByteVector page = read_at(f, comment.pos, static_cast<unsigned int>(comment.size));
  if (page.size() != comment.size) return;
  page[static_cast<unsigned int>(comment.body - comment.pos)] =
      static_cast<char>(static_cast<unsigned char>(head[0]) | 0x80);
  for (unsigned int i = 22; i < 26; ++i) page[i] = 0;
  const uint32_t crc = ogg_page_crc(0, reinterpret_cast<const uint8_t*>(page.data()), page.size());
  for (unsigned int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  using Offset = decltype(f->length());
  f->seek(static_cast<Offset>(comment.pos));
  f->writeBlock(page);
}

// --- ASF: the header object -------------------------------------------------------------------
//
// The save renders the header object anew from the objects it parsed and puts it in place of
// as many bytes as the old header claimed: a header longer than the file makes it move a
// negative number of bytes, and objects that overrun the header are copied into it twice.

uint64_t le(const TagLib::ByteVector& v, unsigned int at, unsigned int n) {
  uint64_t x = 0;
  for (unsigned int i = n; i-- > 0;) x = x << 8 | static_cast<unsigned char>(v[at + i]);
  return x;
}

// `count` objects (GUID, 64-bit size, body) from `begin`, each inside [begin, end); or, with
// count 0, objects up to `end`.
void walk_asf_objects(TagLib::File* f, uint64_t begin, uint64_t end, uint64_t count) {
  static const TagLib::ByteVector kExtension(
      "\xB5\x03\xBF\x5F\x2E\xA9\xCF\x11\x8E\xE3\x00\xC0\x0C\x20\x53\x65", 16);
  uint64_t pos = begin;
  for (uint64_t i = 0; count ? i < count : pos < end; ++i) {
    const std::string at = "ASF object at byte " + std::to_string(pos);
    const TagLib::ByteVector h = read_at(f, pos, 46);
    if (end - pos < 24 || h.size() < 24) damaged(at + " runs past its header");
    const uint64_t size = le(h, 16, 8);
    if (size < 24 || size > end - pos)
      damaged(at + " claims " + std::to_string(size) + " bytes where " +
              std::to_string(end - pos) + " remain in its header");
    if (h.mid(0, 16) == kExtension) {
      // Reserved GUID and word, a 32-bit data size, then objects.
      if (size < 46 || h.size() < 46) damaged(at + " is too short");
      const uint64_t data = le(h, 42, 4);
      if (data > size - 46) damaged(at + " claims more data than it holds");
      walk_asf_objects(f, pos + 46, pos + 46 + data, 0);
    }
    pos += size;
  }
}

void walk_asf(TagLib::File* f) {
  const uint64_t end = static_cast<uint64_t>(f->length());
  const TagLib::ByteVector h = read_at(f, 0, 30);
  if (h.size() < 30) damaged("the ASF header object is cut short");
  const uint64_t size = le(h, 16, 8);
  if (size < 30 || size > end)
    damaged("the ASF header object claims " + std::to_string(size) + " bytes of a file of " +
            std::to_string(end));
  walk_asf_objects(f, 30, size, le(h, 24, 4));
}

// --- APE tags: the footer ----------------------------------------------------------------------
//
// The save replaces as many bytes as the APE footer says the old tag holds, ending at the footer:
// a tag longer than the bytes before it makes it move a negative number of bytes.

void check_ape_footer(TagLib::File* f) {
  const uint64_t end = static_cast<uint64_t>(f->length());
  // At the end of the file, or just before an ID3v1 tag.
  for (const uint64_t tail : {uint64_t{0}, uint64_t{128}}) {
    if (end < tail + 32) continue;
    const uint64_t at = end - tail - 32;
    const TagLib::ByteVector footer = read_at(f, at, 32);
    if (footer.size() < 32 || !footer.startsWith("APETAGEX")) continue;
    const bool header = le(footer, 20, 4) & 0x80000000u;
    const uint64_t size = le(footer, 12, 4) + (header ? 32 : 0);
    if (size < 32 || size > at + 32)
      damaged("the APE tag at byte " + std::to_string(at) + " claims " + std::to_string(size) +
              " bytes where " + std::to_string(at + 32) + " precede its end");
    return;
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

// The bytes of the ID3v2 tag the save will write (0 without one), checked against its size
// field. The save renders the tag the same way (padding included); the size field excludes
// the 10-byte header.
uint64_t check_id3v2(TagLib::File* f) {
  TagLib::ID3v2::Tag* tag = nullptr;
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f))
    tag = fl->hasID3v2Tag() ? fl->ID3v2Tag() : nullptr;
  else
    tag = id3v2_of(f, false);
  if (!tag) return 0;
  const uint64_t n = tag->render().size();
  check_size(n > 10 ? n - 10 : 0, kId3v2TagMax, "ID3v2 tag");
  return n;
}

// WAV and AIFF: the save puts the tags in chunks of their own and writes the RIFF or FORM
// size, 32 bits, without a check; past 4 GiB it wraps and the tags land outside the file's
// own chunk. The new length is bounded by the present one plus the new tag chunks.
constexpr uint64_t kRiffMax = 0xFFFFFFFF;

// id3v2: the bytes of the ID3v2 tag to be written, 0 for none.
void check_riff_size(TagLib::File* f, uint64_t id3v2) {
  uint64_t tags = id3v2 > 0 ? 9 + id3v2 : 0;
  if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f))
    if (TagLib::RIFF::Info::Tag* info = w->InfoTag()) tags += 9 + info->render().size();
  const uint64_t length = static_cast<uint64_t>(f->length());
  check_size((length > 8 ? length - 8 : 0) + tags, kRiffMax,
             dynamic_cast<TagLib::RIFF::WAV::File*>(f) ? "RIFF chunk" : "AIFF FORM chunk");
}

}  // namespace

void check_before_save(TagLib::File* f) {
  if (auto* m = dynamic_cast<TagLib::MP4::File*>(f)) {
    std::vector<Atom> items;
    walk_mp4(f, "", 0, static_cast<uint64_t>(f->length()), items);
    check_mp4_sizes(m, items);
  } else if (dynamic_cast<TagLib::Ogg::File*>(f))
    walk_ogg(f);
  else if (dynamic_cast<TagLib::ASF::File*>(f))
    walk_asf(f);
  check_ape_footer(f);
  check_flac_blocks(f);
  const uint64_t id3v2 = check_id3v2(f);
  if (dynamic_cast<TagLib::RIFF::File*>(f)) check_riff_size(f, id3v2);
}

void repair_after_save(TagLib::File* f) {
  if (dynamic_cast<TagLib::Ogg::FLAC::File*>(f)) restore_ogg_flac_last_block(f);
}

}  // namespace tavrin::audio::detail
