#include "tavrin_audio/resample.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>

#include "audio/decode/huge_buffer.h"
#include "audio/resample_util.h"
#include "tavrin_audio/args.h"
#include "tavrin_audio/bind_audio.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

py::tuple resample_py(py::array_t<float, py::array::c_style | py::array::forcecast> x,
                      int in_sr, int out_sr, const std::string& res_type) {
  const unsigned recipe = soxr_recipe_for(res_type);
  if (in_sr < 1 || out_sr < 1)
    throw std::runtime_error("tavrin: resample rates must be at least 1 (got " +
                             std::to_string(in_sr) + " and " + std::to_string(out_sr) + ")");
  if (x.ndim() != 1 && x.ndim() != 2)
    throw std::runtime_error("tavrin: expected a 1-D or 2-D array");
  const int64_t frames = x.shape(0);
  const int64_t channels = x.ndim() == 2 ? channel_count(x.shape(1)) : 1;
  if (channels < 1) throw std::runtime_error("tavrin: resample needs at least one channel");
  const size_t olen = resampled_capacity(frames, in_sr, out_sr, int(channels));
  py::array_t<float> out = channels < 2
                               ? py::array_t<float>(py::ssize_t(olen))
                               : py::array_t<float>({py::ssize_t(olen), py::ssize_t(channels)});
  size_t odone = 0;
  {
    const float* src = x.data();
    float* dst = out.mutable_data();
    py::gil_scoped_release nogil;
    odone = oneshot_soxr_f32(src, size_t(frames), dst, olen, in_sr, out_sr,
                             unsigned(channels), recipe);
  }
  if (channels < 2)
    out.resize({py::ssize_t(odone)});
  else
    out.resize({py::ssize_t(odone), py::ssize_t(channels)});
  return py::make_tuple(out, out_sr);
}

}  // namespace

size_t resampled_capacity(int64_t frames, int in_sr, int out_sr, int channels) {
  const double n = double(frames) * double(out_sr) / double(in_sr);
  const double samples = (n + 8.0) * double(channels > 0 ? channels : 1) * sizeof(float);
  if (!(n >= 0.0) || !(samples < 4.0e18)) throw std::bad_alloc();
  return size_t(n) + 8;
}

unsigned soxr_recipe_for(const std::string& res_type) {
  if (res_type == "soxr_qq") return SOXR_QQ;
  if (res_type == "soxr_lq") return SOXR_LQ;
  if (res_type == "soxr_mq") return SOXR_MQ;
  if (res_type == "soxr_hq" || res_type == "auto") return SOXR_HQ;
  if (res_type == "soxr_vhq") return SOXR_VHQ;
  throw std::runtime_error("tavrin: unknown res_type '" + res_type +
                           "' (soxr_qq|lq|mq|hq|vhq)");
}

DecodedAudio resample_soxr(DecodedAudio&& in, int out_sr, unsigned recipe) {
  // Nothing to resample still comes at the rate asked for.
  if (out_sr > 0 && in.frames == 0) in.samplerate = out_sr;
  if (out_sr <= 0 || out_sr == in.samplerate || in.frames == 0 || in.samplerate <= 0 ||
      in.channels <= 0)
    return std::move(in);
  const size_t olen = resampled_capacity(in.frames, in.samplerate, out_sr, in.channels);
  DecodedAudio r;
  r.channels = in.channels;
  r.samplerate = out_sr;
  size_for_overwrite(r.data, olen * size_t(in.channels), false);
  const size_t odone = oneshot_soxr_f32(in.data.data(), size_t(in.frames), r.data.data(), olen,
                                        in.samplerate, out_sr, unsigned(in.channels), recipe);
  r.data.resize(odone * size_t(in.channels));
  r.frames = int64_t(odone);
  return r;
}

void def_resample(py::module_& m) {
  m.def("resample", &resample_py, py::arg("x"), py::arg("in_sr"), py::arg("out_sr"),
        py::arg("res_type") = "soxr_hq");
}

}  // namespace tavrin::audio::bind
