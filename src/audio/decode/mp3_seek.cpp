// MP3 over memory through libmpg123: probing, mapped windows, the stream reader, FileMap.
#include "audio/decode/mp3_seek.h"

namespace tavrin::audio {

FileMap::~FileMap() {}
bool FileMap::map(const std::string&) { return false; }
bool mp3_header_info(const uint8_t*, size_t, int*, int*, size_t*) { return false; }
AudioInfo probe_mp3_mem(const uint8_t*, size_t) { return {}; }
AudioInfo probe_mp3(const std::string&) { return {}; }
int64_t decode_mp3_window_mapped(const uint8_t*, size_t, double, double, float*, int64_t, int, int) { return -1; }
DecodedAudio decode_mp3_offset_fast(const std::string&, double, double) { return {}; }
DecodedAudio decode_mp3_mem(const uint8_t*, size_t, double, double) { return {}; }
std::unique_ptr<NativeReader> make_mp3_stream_reader(const std::string&) { return nullptr; }

}  // namespace tavrin::audio
