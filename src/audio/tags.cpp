#include "audio/tags.h"

#include <taglib/fileref.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>

#include <memory>

#include "audio/error.h"
#include "audio/tag_content.h"
#include "audio/tag_layout.h"
#include "audio/tag_pictures.h"

namespace tavrin::audio {

namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("tags", msg); }

// TagLib counts bytes in 32 bits: larger input is refused, never handed over shortened.
constexpr size_t kMaxTagLibBytes = 0xFFFFFFFFu;

unsigned int taglib_size(size_t n, const char* what) {
  if (n > kMaxTagLibBytes)
    fail(std::string(what) + " of " + std::to_string(n) +
         " bytes exceeds TagLib's limit of 4294967295 bytes");
  return static_cast<unsigned int>(n);
}

// ASCII case mapping only: bytes of multi-byte UTF-8 characters stay as they are, whatever
// the process locale.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

// An opened file; TagLib's handle is destroyed before the memory it edits.
struct TagFile {
  std::unique_ptr<TagLib::ByteVectorStream> stream;
  TagLib::FileRef f;

  explicit TagFile(const std::string& path)
      : f(path.c_str(), true, TagLib::AudioProperties::Average) {
    if (f.isNull()) fail("cannot open " + path);
  }

  TagFile(const uint8_t* data, size_t size) {
    const unsigned int n = taglib_size(size, "buffer");
    stream = std::make_unique<TagLib::ByteVectorStream>(
        TagLib::ByteVector(reinterpret_cast<const char*>(data), n));
    f = TagLib::FileRef(stream.get(), true, TagLib::AudioProperties::Average);
    if (f.isNull()) fail("cannot read tags from buffer (unrecognised format)");
  }

  std::vector<uint8_t> bytes() const {
    const TagLib::ByteVector* v = stream->data();
    const auto* p = reinterpret_cast<const uint8_t*>(v->data());
    return std::vector<uint8_t>(p, p + v->size());
  }
};

TagMap read_tags_ref(TagLib::FileRef& f) {
  TagMap out;
  const TagLib::PropertyMap pm = f.file()->properties();
  for (const auto& [name, values] : pm) {
    std::string joined;
    for (const TagLib::String& v : values) {
      const std::string s = utf8(v);
      if (!joined.empty()) joined += "; ";
      joined += s;
    }
    if (!joined.empty()) out[ascii_lower(utf8(name))] = std::move(joined);
  }
  return out;
}

void write_tags_ref(TagLib::FileRef& f, const TagMap& tags) {
  TagLib::PropertyMap pm = f.file()->properties();
  for (const auto& [key, value] : tags) {
    const TagLib::String tkey(ascii_upper(key), TagLib::String::UTF8);
    if (value.empty())
      pm.erase(tkey);
    else
      pm.replace(tkey, TagLib::StringList(TagLib::String(value, TagLib::String::UTF8)));
  }
  f.file()->setProperties(pm);  // keys the format cannot hold are dropped
  detail::check_before_save(f.file());
  if (!f.save()) fail("cannot save tags");
  detail::repair_after_save(f.file());
}

CoverArt read_cover_ref(TagLib::FileRef& f) {
  const std::vector<detail::TagPicture> pics = detail::read_pictures(f.file());
  if (pics.empty()) return {};
  const detail::TagPicture* pick = &pics.front();
  for (const auto& p : pics)
    if (p.front) {
      pick = &p;
      break;
    }
  CoverArt c;
  const auto* d = reinterpret_cast<const uint8_t*>(pick->data.data());
  c.data.assign(d, d + pick->data.size());
  c.mime = utf8(pick->mime);
  c.description = utf8(pick->description);
  return c;
}

void write_cover_ref(TagLib::FileRef& f, const uint8_t* image, unsigned int image_size,
                     const std::string& mime, const std::string& description) {
  detail::TagPicture front;
  if (image_size > 0) {
    front.data = TagLib::ByteVector(reinterpret_cast<const char*>(image), image_size);
    front.mime = TagLib::String(mime, TagLib::String::UTF8);
    front.description = TagLib::String(description, TagLib::String::UTF8);
    front.front = true;
  }
  if (!detail::replace_pictures(f.file(), image_size > 0 ? &front : nullptr))
    fail("this format cannot store pictures");
  detail::check_before_save(f.file());
  if (!f.save()) fail("cannot save cover");
  detail::repair_after_save(f.file());
}

}  // namespace

TagMap read_tags(const std::string& path) {
  TagFile t(path);
  return read_tags_ref(t.f);
}

TagMap read_tags_mem(const uint8_t* data, size_t size) {
  TagFile t(data, size);
  return read_tags_ref(t.f);
}

void write_tags(const std::string& path, const TagMap& tags) {
  TagFile t(path);
  detail::check_tag_target(t.f.file(), sniff(path), path);
  write_tags_ref(t.f, tags);
}

std::vector<uint8_t> write_tags_mem(const uint8_t* data, size_t size, const TagMap& tags) {
  TagFile t(data, size);
  detail::check_tag_target(t.f.file(), sniff_buf(data, size), "the buffer");
  write_tags_ref(t.f, tags);
  return t.bytes();
}

CoverArt read_cover(const std::string& path) {
  TagFile t(path);
  return read_cover_ref(t.f);
}

CoverArt read_cover_mem(const uint8_t* data, size_t size) {
  TagFile t(data, size);
  return read_cover_ref(t.f);
}

void write_cover(const std::string& path, const uint8_t* image, size_t image_size,
                 const std::string& mime, const std::string& description) {
  const unsigned int n = taglib_size(image_size, "image");
  TagFile t(path);
  detail::check_tag_target(t.f.file(), sniff(path), path);
  write_cover_ref(t.f, image, n, mime, description);
}

std::vector<uint8_t> write_cover_mem(const uint8_t* data, size_t size, const uint8_t* image,
                                     size_t image_size, const std::string& mime,
                                     const std::string& description) {
  const unsigned int n = taglib_size(image_size, "image");
  TagFile t(data, size);
  detail::check_tag_target(t.f.file(), sniff_buf(data, size), "the buffer");
  write_cover_ref(t.f, image, n, mime, description);
  return t.bytes();
}

}  // namespace tavrin::audio
