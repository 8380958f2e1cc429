// Decodes through a StreamDecoder: a window of the stream (or the whole of it), placed on
// the decode from the start, and the count of frames that decode returns.
#pragma once
#include <cstdint>

#include "audio/buffer.h"
#include "audio/decode/libav_input.h"
#include "audio/decode/stream_decoder.h"

namespace tavrin::audio::libav {

// Decodes a window with a decoder made on `in`. Unless `keep`, the frames are only counted
// (`frames` is set, `data` stays empty).
DecodedAudio decode_window(Input& in, StreamDecoder& dec, double offset_s, double duration_s,
                           int64_t input_bytes, bool keep);

// The frames a decode from the start returns, found on the decoder's own clock: a window
// decoded from a little before where the stream's statement puts its end, counted, adds to
// the frames before it. -1 when the decoder cannot tell. Leaves the decoder where the count
// ended.
int64_t decoded_frames(Input& in, StreamDecoder& dec);

// Whether the stream's length is found by decoded_frames rather than taken from the
// container: a cut Ogg stream, or a guess over samples of one size (see sized_guess) in an
// input that can seek to its end.
bool counts_length(const Input& in, StreamDecoder& dec);

}  // namespace tavrin::audio::libav
