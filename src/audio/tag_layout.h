// Checks run on a file opened by TagLib just before it is saved, so that a save either leaves
// a file that decodes as before or does not start: the structure the save walks must be sound,
// and every size field it writes must hold its value. Errors: "tavrin/tags: ...".
#pragma once
#include <taglib/tfile.h>

#include <cstdint>
#include <utility>

namespace tavrin::audio::detail {

// n bytes from byte pos (fewer at the end). File offsets are long on TagLib 1.x and offset_t
// on 2.x.
inline TagLib::ByteVector read_at(TagLib::File* f, uint64_t pos, unsigned int n) {
  using Offset = decltype(std::declval<TagLib::File&>().length());
  f->seek(static_cast<Offset>(pos));
  return f->readBlock(n);
}

// Throws when the save would walk a damaged structure (an MP4 atom that overruns its parent
// or the file, a chunk-offset table longer than its atom, an Ogg page cut short, an ASF header
// object longer than the file or than its objects, an APE tag longer than what precedes its
// footer), or when what it is about to write
// overflows a size field of the format (a FLAC metadata block over 2^24 - 1 bytes, an ID3v2
// tag over 2^28 - 1 bytes, an MP4 atom on the path to the items, or a WAV's or AIFF's outer
// chunk, over 2^32 - 1 bytes). Call it after the edits, before TagLib's save.
void check_before_save(TagLib::File* f);

// Mends in place what TagLib's save is known to leave wrong without changing the file's length
// (the last-metadata-block flag of an Ogg FLAC comment block). Call it after a successful save.
void repair_after_save(TagLib::File* f);

}  // namespace tavrin::audio::detail
