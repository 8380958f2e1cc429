#include "audio/tags.h"

#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/fileref.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/tpropertymap.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavpackfile.h>

#include <cstring>
#include <memory>
#include <utility>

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

// A buffer under a file name. TagLib opens a stream the way it opens a path: by the name's
// extension first, and by its own guess at the content when that type rejects the bytes.
class NamedStream : public TagLib::ByteVectorStream {
 public:
  explicit NamedStream(const TagLib::ByteVector& data) : TagLib::ByteVectorStream(data) {}
  TagLib::FileName name() const override { return name_.c_str(); }
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
};

// A name that fits the content as the writers' content check sees it, the one a file of these
// bytes would have on disk. TagLib's guess alone takes the first MPEG frames it finds for an
// MP3, even inside a WAV or an MP4, and takes an MP3 whose tag is followed by too little audio
// for nothing; the path forms open such files by their name and check the content by its
// sniff, and so must the buffer forms. Other content is left to TagLib's guess.
std::string name_for(const uint8_t* data, size_t size, TagLib::IOStream* s) {
  namespace Ogg = TagLib::Ogg;
  switch (sniff_buf(data, size)) {
    case Format::Wav:  // a RIFF of another form is no WAV; RF64, Wave64 and RIFX are, to refuse
      if (std::memcmp(data, "RIFF", 4) == 0 && (size < 12 || std::memcmp(data + 8, "WAVE", 4)))
        return {};
      return "buffer.wav";
    case Format::Mp3: return "buffer.mp3";
    case Format::Flac: return "buffer.flac";
    case Format::Mp4: return "buffer.m4a";
    case Format::Ogg:  // the extension names the codec, in the order TagLib's guess tries them
      if (Ogg::Vorbis::File::isSupported(s)) return "buffer.ogg";
      if (Ogg::FLAC::File::isSupported(s)) return "buffer.oga";
      if (Ogg::Opus::File::isSupported(s)) return "buffer.opus";
      if (Ogg::Speex::File::isSupported(s)) return "buffer.spx";
      return {};
    default: return {};
  }
}

// An opened file; TagLib's handle is destroyed before the memory it edits.
struct TagFile {
  std::unique_ptr<NamedStream> stream;
  TagLib::FileRef f;

  explicit TagFile(const std::string& path)
      : f(path.c_str(), true, TagLib::AudioProperties::Average) {
    if (f.isNull()) fail("cannot open " + path);
  }

  TagFile(const uint8_t* data, size_t size) {
    const unsigned int n = taglib_size(size, "buffer");
    stream = std::make_unique<NamedStream>(
        TagLib::ByteVector(reinterpret_cast<const char*>(data), n));
    stream->set_name(name_for(data, size, stream.get()));
    f = TagLib::FileRef(stream.get(), true, TagLib::AudioProperties::Average);
    if (f.isNull()) fail("cannot read tags from buffer (unrecognised format)");
  }

  std::vector<uint8_t> bytes() const {
    const TagLib::ByteVector* v = stream->data();
    const auto* p = reinterpret_cast<const uint8_t*>(v->data());
    return std::vector<uint8_t>(p, p + v->size());
  }
};

// TagLib's default MPEG save also copies the tags into an ID3v1 tag (one it makes on opening
// when the file has none), appending 128 bytes that a decoder reads as audio where the last
// frame is cut short. So an MPEG file gets its ID3v2 tag written, an ID3v1 tag only where the
// file has one, and nothing added.
bool save_file(TagLib::FileRef& f) {
  using TagLib::MPEG::File;
  auto* m = dynamic_cast<File*>(f.file());
  if (!m) return f.save();
  const int tags = m->hasID3v1Tag() ? File::AllTags : File::AllTags & ~File::ID3v1;
  return m->save(tags, TagLib::File::StripNone, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
}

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

// An empty value erases its key; any other replaces the key's values.
void apply_edits(TagLib::PropertyMap& pm, const TagMap& tags) {
  for (const auto& [key, value] : tags) {
    const TagLib::String tkey(ascii_upper(key), TagLib::String::UTF8);
    if (value.empty())
      pm.erase(tkey);
    else
      pm.replace(tkey, TagLib::StringList(TagLib::String(value, TagLib::String::UTF8)));
  }
}

// The tags of a file besides the one its setProperties fills from the first tag's fields: an
// ID3v1 tag, which TagLib sets from those fields too (clearing every field the first tag
// lacks: comment, track, genre), and an MPEG file's APE tag, which it leaves as it was.
struct SideTags {
  TagLib::ID3v1::Tag* id3v1 = nullptr;
  TagLib::APE::Tag* ape = nullptr;
};

template <class File>
TagLib::ID3v1::Tag* id3v1_of(File* f) {
  return f->hasID3v1Tag() ? f->ID3v1Tag() : nullptr;
}

SideTags side_tags(TagLib::File* f) {
  namespace T = TagLib;
  if (auto* m = dynamic_cast<T::MPEG::File*>(f))
    return {id3v1_of(m), m->hasAPETag() ? m->APETag() : nullptr};
  if (auto* a = dynamic_cast<T::APE::File*>(f)) return {id3v1_of(a), nullptr};
  if (auto* w = dynamic_cast<T::WavPack::File*>(f)) return {id3v1_of(w), nullptr};
  if (auto* c = dynamic_cast<T::MPC::File*>(f)) return {id3v1_of(c), nullptr};
  if (auto* t = dynamic_cast<T::TrueAudio::File*>(f)) return {id3v1_of(t), nullptr};
  return {};
}

// A tag's own fields with the edits applied.
template <class Tag>
TagLib::PropertyMap edited(const Tag* t, const TagMap& tags) {
  TagLib::PropertyMap pm = t->properties();
  apply_edits(pm, tags);
  return pm;
}

void write_tags_ref(TagLib::FileRef& f, const TagMap& tags) {
  // Each side tag keeps what it holds beyond the edits; read before TagLib overwrites it.
  const SideTags side = side_tags(f.file());
  const TagLib::PropertyMap v1 = side.id3v1 ? edited(side.id3v1, tags) : TagLib::PropertyMap();
  const TagLib::PropertyMap ape = side.ape ? edited(side.ape, tags) : TagLib::PropertyMap();
  TagLib::PropertyMap pm = f.file()->properties();
  apply_edits(pm, tags);
  f.file()->setProperties(pm);  // keys the format cannot hold are dropped
  if (side.id3v1) side.id3v1->setProperties(v1);
  if (side.ape) side.ape->setProperties(ape);
  detail::check_before_save(f.file());
  if (!save_file(f)) fail("cannot save tags");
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
  if (!save_file(f)) fail("cannot save cover");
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
