#include "audio/tag_pictures.h"

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/taglib.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>

#if TAGLIB_MAJOR_VERSION >= 2
#include <taglib/tvariant.h>
#else
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/asffile.h>
#include <taglib/asfpicture.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>
#endif

namespace tavrin::audio::detail {

TagLib::ID3v2::Tag* id3v2_of(TagLib::File* f, bool create) {
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) return m->ID3v2Tag(create);
  if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) return w->ID3v2Tag();
  if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return a->tag();
  if (auto* t = dynamic_cast<TagLib::TrueAudio::File*>(f)) return t->ID3v2Tag(create);
  return nullptr;
}

#if TAGLIB_MAJOR_VERSION >= 2

namespace {

const TagLib::String kPicture("PICTURE");

}  // namespace

std::vector<TagPicture> read_pictures(TagLib::File* f) {
  std::vector<TagPicture> out;
  for (const TagLib::VariantMap& m : f->complexProperties(kPicture)) {
    TagPicture p;
    // An absent entry, or one of another type, leaves its field empty.
    auto it = m.find("data");
    if (it != m.end() && it->second.type() == TagLib::Variant::ByteVector)
      p.data = it->second.value<TagLib::ByteVector>();
    it = m.find("mimeType");
    if (it != m.end() && it->second.type() == TagLib::Variant::String)
      p.mime = it->second.value<TagLib::String>();
    it = m.find("description");
    if (it != m.end() && it->second.type() == TagLib::Variant::String)
      p.description = it->second.value<TagLib::String>();
    it = m.find("pictureType");
    p.front = it != m.end() && it->second.type() == TagLib::Variant::String &&
              it->second.value<TagLib::String>() == "Front Cover";
    out.push_back(std::move(p));
  }
  return out;
}

bool replace_pictures(TagLib::File* f, const TagPicture* front) {
  TagLib::List<TagLib::VariantMap> pics;
  if (front) {
    TagLib::VariantMap m;
    m.insert("data", TagLib::Variant(front->data));
    m.insert("mimeType", TagLib::Variant(front->mime));
    m.insert("pictureType", TagLib::Variant(TagLib::String("Front Cover")));
    m.insert("description", TagLib::Variant(front->description));
    pics.append(m);
  }
  // An MPEG file's pictures go into its ID3v2 tag alone (see the TagLib 1.x version below).
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) {
    if (m->hasAPETag()) m->APETag()->setComplexProperties(kPicture, {});
    return m->ID3v2Tag(true)->setComplexProperties(kPicture, pics);
  }
  return f->setComplexProperties(kPicture, pics);
}

#else  // TagLib 1.x: each format's own picture API

namespace {

// MP4 cover art stores a format code instead of a MIME type.
TagLib::String mp4_mime(TagLib::MP4::CoverArt::Format fmt) {
  switch (fmt) {
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    default: return "";
  }
}

TagLib::MP4::CoverArt::Format mp4_format(const TagLib::String& mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return TagLib::MP4::CoverArt::JPEG;
  if (mime == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (mime == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  if (mime == "image/gif") return TagLib::MP4::CoverArt::GIF;
  return TagLib::MP4::CoverArt::Unknown;
}

// APE keeps no MIME type: it is told by the image's magic bytes.
TagLib::String sniff_image_mime(const TagLib::ByteVector& d) {
  if (d.startsWith(TagLib::ByteVector("\xFF\xD8\xFF", 3))) return "image/jpeg";
  if (d.startsWith(TagLib::ByteVector("\x89PNG", 4))) return "image/png";
  if (d.startsWith("GIF8")) return "image/gif";
  if (d.startsWith("BM")) return "image/bmp";
  return "";
}

// APE tags: Monkey's Audio, Musepack and WavPack files, and MPEG files that carry one.
TagLib::APE::Tag* ape_of(TagLib::File* f, bool create) {
  if (auto* a = dynamic_cast<TagLib::APE::File*>(f)) return a->APETag(create);
  if (auto* m = dynamic_cast<TagLib::MPC::File*>(f)) return m->APETag(create);
  if (auto* w = dynamic_cast<TagLib::WavPack::File*>(f)) return w->APETag(create);
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) return m->hasAPETag() ? m->APETag() : nullptr;
  return nullptr;
}

bool is_ape_cover_key(const TagLib::String& key) {
  return key.upper().startsWith("COVER ART (");
}

TagPicture from_flac(const TagLib::FLAC::Picture* p) {
  return {p->data(), p->mimeType(), p->description(),
          p->type() == TagLib::FLAC::Picture::FrontCover};
}

TagLib::FLAC::Picture* to_flac(const TagPicture& p) {
  auto* pic = new TagLib::FLAC::Picture;
  pic->setData(p.data);
  pic->setMimeType(p.mime);
  pic->setDescription(p.description);
  pic->setType(TagLib::FLAC::Picture::FrontCover);
  return pic;
}

void read_id3v2(TagLib::ID3v2::Tag* tag, std::vector<TagPicture>& out) {
  for (TagLib::ID3v2::Frame* fr : tag->frameList("APIC"))
    if (auto* a = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(fr))
      out.push_back({a->picture(), a->mimeType(), a->description(),
                     a->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover});
}

void read_ape(TagLib::APE::Tag* tag, std::vector<TagPicture>& out) {
  for (const auto& [key, item] : tag->itemListMap()) {
    if (!is_ape_cover_key(key) || item.type() != TagLib::APE::Item::Binary) continue;
    // The value is the description, a NUL, then the image.
    const TagLib::ByteVector v = item.binaryData();
    const int nul = v.find('\0');
    TagPicture p;
    if (nul >= 0) {
      p.description = TagLib::String(v.mid(0, unsigned(nul)), TagLib::String::UTF8);
      p.data = v.mid(unsigned(nul) + 1);
    } else {
      p.data = v;
    }
    p.mime = sniff_image_mime(p.data);
    p.front = key.upper() == "COVER ART (FRONT)";
    out.push_back(std::move(p));
  }
}

}  // namespace

std::vector<TagPicture> read_pictures(TagLib::File* f) {
  std::vector<TagPicture> out;
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
    for (const TagLib::FLAC::Picture* p : fl->pictureList()) out.push_back(from_flac(p));
  } else if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag())) {
    for (const TagLib::FLAC::Picture* p : x->pictureList()) out.push_back(from_flac(p));
  } else if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    TagLib::MP4::Tag* tag = mp4->tag();
    if (tag && tag->contains("covr"))
      for (const TagLib::MP4::CoverArt& c : tag->item("covr").toCoverArtList())
        out.push_back({c.data(), mp4_mime(c.format()), TagLib::String(), false});
  } else if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    TagLib::ASF::Tag* tag = asf->tag();
    if (tag && tag->contains("WM/Picture"))
      for (const TagLib::ASF::Attribute& a : tag->attribute("WM/Picture")) {
        const TagLib::ASF::Picture p = a.toPicture();
        if (p.isValid())
          out.push_back({p.picture(), p.mimeType(), p.description(),
                         p.type() == TagLib::ASF::Picture::FrontCover});
      }
  } else {
    // ID3v2 first, then APE, as TagLib's tag union reads them.
    if (TagLib::ID3v2::Tag* id3 = id3v2_of(f, false)) read_id3v2(id3, out);
    if (out.empty())
      if (TagLib::APE::Tag* ape = ape_of(f, false)) read_ape(ape, out);
  }
  return out;
}

bool replace_pictures(TagLib::File* f, const TagPicture* front) {
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
    fl->removePictures();
    if (front) fl->addPicture(to_flac(*front));
    return true;
  }
  if (auto* x = dynamic_cast<TagLib::Ogg::XiphComment*>(f->tag())) {
    x->removeAllPictures();
    if (front) x->addPicture(to_flac(*front));
    return true;
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    TagLib::MP4::Tag* tag = mp4->tag();
    if (!tag) return false;
    if (front) {
      TagLib::MP4::CoverArtList list;
      list.append(TagLib::MP4::CoverArt(mp4_format(front->mime), front->data));
      tag->setItem("covr", list);
    } else {
      tag->removeItem("covr");
    }
    return true;
  }
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    TagLib::ASF::Tag* tag = asf->tag();
    if (!tag) return false;
    tag->removeItem("WM/Picture");
    if (front) {
      TagLib::ASF::Picture p;
      p.setPicture(front->data);
      p.setMimeType(front->mime);
      p.setDescription(front->description);
      p.setType(TagLib::ASF::Picture::FrontCover);
      tag->setAttribute("WM/Picture", TagLib::ASF::Attribute(p));
    }
    return true;
  }
  bool stored = false;
  if (TagLib::ID3v2::Tag* id3 = id3v2_of(f, true)) {
    id3->removeFrames("APIC");
    if (front) {
      auto* a = new TagLib::ID3v2::AttachedPictureFrame;
      a->setPicture(front->data);
      a->setMimeType(front->mime);
      a->setDescription(front->description);
      a->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
      id3->addFrame(a);
    }
    stored = true;
  }
  if (TagLib::APE::Tag* ape = ape_of(f, !stored)) {
    TagLib::StringList covers;
    for (const auto& [key, item] : ape->itemListMap())
      if (is_ape_cover_key(key)) covers.append(key);
    for (const TagLib::String& key : covers) ape->removeItem(key);
    // Beside an ID3v2 tag (an MPEG file) the picture goes there alone: an MPEG file's APE tag
    // lies between the audio and any ID3v1 tag, where decoders that look for it at the very
    // end do not find it and decode a picture in it as audio.
    if (front && !stored) {
      TagLib::ByteVector v = front->description.data(TagLib::String::UTF8);
      v.append('\0');
      v.append(front->data);
      ape->setItem("COVER ART (FRONT)", TagLib::APE::Item("COVER ART (FRONT)", v, true));
    }
    stored = true;
  }
  return stored;
}

#endif

}  // namespace tavrin::audio::detail
