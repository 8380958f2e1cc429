// The pictures of a file opened by TagLib, in the form of TagLib 2's "PICTURE" property (data,
// MIME type, description, whether it is the front cover). TagLib 2 serves them itself; TagLib
// 1.x is served through each format's own picture API, so both behave the same.
#pragma once
#include <taglib/id3v2tag.h>
#include <taglib/tbytevector.h>
#include <taglib/tfile.h>
#include <taglib/tstring.h>

#include <vector>

namespace tavrin::audio::detail {

struct TagPicture {
  TagLib::ByteVector data;
  TagLib::String mime;
  TagLib::String description;
  bool front = false;  // picture type "Front Cover"
};

// The ID3v2 tag of an MPEG, WAV, AIFF or TrueAudio file (null for other formats, and for MPEG
// and TrueAudio files without one unless `create`).
TagLib::ID3v2::Tag* id3v2_of(TagLib::File* f, bool create);

// The file's pictures in stored order.
std::vector<TagPicture> read_pictures(TagLib::File* f);

// Replaces every picture of the file by `front` as its one front cover, or removes them all
// when `front` is null. False when the format cannot store pictures.
bool replace_pictures(TagLib::File* f, const TagPicture* front);

}  // namespace tavrin::audio::detail
