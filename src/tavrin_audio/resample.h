// The resampling front-end of the loaders: res_type names and decoded-buffer resampling.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/buffer.h"

namespace tavrin::audio::bind {

// soxr recipe of a res_type name ("soxr_qq|lq|mq|hq|vhq", "auto" = hq); throws otherwise.
unsigned soxr_recipe_for(const std::string& res_type);

// Frames to allocate for `frames` frames converted from in_sr to out_sr: the exact ratio plus
// 8 frames of slack. Throws std::bad_alloc (MemoryError) when that many frames of `channels`
// float32 samples could never be allocated, instead of letting the size wrap.
size_t resampled_capacity(int64_t frames, int in_sr, int out_sr, int channels);

// The buffer at out_sr; returned unchanged when there is nothing to do (out_sr <= 0 or equal
// to the source rate, no frames, no rate or no channels).
DecodedAudio resample_soxr(DecodedAudio&& in, int out_sr, unsigned recipe);

}  // namespace tavrin::audio::bind
