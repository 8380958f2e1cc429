// Tag properties and cover art of audio files on disk or in memory, through TagLib.
// Keys come back lower-case, several values of one key joined by "; "; written keys are
// upper-cased, and an empty value deletes its key. Writes first check the content against the
// type TagLib opened (tag_content.h) and refuse, untouched, what they would break. A buffer is
// opened as a file of its bytes named for its content would be.
// Errors: "tavrin/tags: ...".
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin::audio {

// One picture; empty data means none.
struct CoverArt {
  std::vector<uint8_t> data;
  std::string mime;
  std::string description;
};

using TagMap = std::map<std::string, std::string>;

TagMap read_tags(const std::string& path);
TagMap read_tags_mem(const uint8_t* data, size_t size);
void write_tags(const std::string& path, const TagMap& tags);
// The whole edited file; the caller's bytes are not changed.
std::vector<uint8_t> write_tags_mem(const uint8_t* data, size_t size, const TagMap& tags);

// The front cover, else the first picture, else an empty CoverArt.
CoverArt read_cover(const std::string& path);
CoverArt read_cover_mem(const uint8_t* data, size_t size);
// Replaces every picture by one front cover; image_size 0 removes them all.
void write_cover(const std::string& path, const uint8_t* image, size_t image_size,
                 const std::string& mime, const std::string& description);
std::vector<uint8_t> write_cover_mem(const uint8_t* data, size_t size, const uint8_t* image,
                                     size_t image_size, const std::string& mime,
                                     const std::string& description);

}  // namespace tavrin::audio
