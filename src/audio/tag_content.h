// What a tag write may rewrite: TagLib picks a path's file type by its extension and then
// rewrites whatever bytes the file holds, so a WAV or a text file named x.mp3 would get an ID3
// tag put in front of it. The content is checked against the type TagLib opened first.
#pragma once
#include <taglib/tfile.h>

#include <string>

#include "audio/probe.h"

namespace tavrin::audio::detail {

// Throws the tags error, before anything is written, when the file TagLib opened as `f` is
// empty, is a Matroska file, holds another format than the one TagLib will write (`sniffed` is
// the content's own sniff), holds no audio TagLib can find of its type, or is a WAV whose data
// chunk does not say where its samples end. `name` (a path, or "the buffer") names it in the
// message.
void check_tag_target(TagLib::File* f, Format sniffed, const std::string& name);

}  // namespace tavrin::audio::detail
