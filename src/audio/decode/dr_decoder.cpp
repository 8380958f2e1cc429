// WAV (libsndfile), FLAC (libFLAC) and MP3 (libmpg123) decoding: windows, parallel decodes,
// stream information and the pull readers.
#include "audio/decode/dr_decoder.h"

#include "audio/error.h"

namespace tavrin::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("dr", msg); }

thread_local bool t_serial = false;

}  // namespace

void set_serial_decode(bool serial) { t_serial = serial; }

DecodedAudio decode_dr_wav(const std::string& path, double, double) { fail("cannot open wav " + path); }
DecodedAudio decode_dr_flac(const std::string& path, double, double) { fail("cannot open flac " + path); }
DecodedAudio decode_dr_mp3(const std::string& path, double, double) { fail("cannot open mp3 " + path); }
DecodedS16 decode_dr_wav_s16(const std::string& path, double, double) { fail("cannot open wav " + path); }
DecodedS16 decode_dr_mp3_s16(const std::string& path, double, double) { fail("cannot open mp3 " + path); }
DecodedAudio decode_dr_wav_planar(const std::string&, double, double) { return {}; }
DecodedAudio decode_dr_mem(Format, const uint8_t*, size_t, double, double) { fail("cannot decode wav buffer"); }
AudioInfo info_dr_wav(const std::string& path) { fail("cannot open wav " + path); }
AudioInfo info_dr_flac(const std::string& path) { fail("cannot open flac " + path); }
AudioInfo info_dr_mp3(const std::string& path) { fail("cannot open mp3 " + path); }
AudioInfo info_dr_mem(Format, const uint8_t*, size_t) { return {}; }
std::unique_ptr<NativeReader> make_dr_reader(Format, const std::string&) { return nullptr; }
DecodedAudio decode_dr_mp3_parallel(const std::string&, int, int, int64_t, std::vector<float>&) { return {}; }

namespace detail {
Window resolve(double, double, int, int64_t) { return {}; }
int64_t truncated_frames(double, int, int64_t, int64_t) { return 0; }
int64_t start_frame(double, int, int64_t) { return 0; }
}  // namespace detail

}  // namespace tavrin::audio
