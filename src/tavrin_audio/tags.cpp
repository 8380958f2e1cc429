// tags, write_tags, cover, write_cover and their in-memory variants: Python arguments to the
// tag engine's types and back, with the interpreter lock released around the engine call.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "audio/tags.h"
#include "tavrin_audio/args.h"
#include "tavrin_audio/bind_audio.h"
#include "core/fs.h"

namespace tavrin::audio::bind {

namespace py = pybind11;

namespace {

// A NUL would be stored, but formats end or split text at it: a tag would read back cut
// short, split in two or under another key, and a picture's MIME type or description would
// run into its data. Refused before anything is written.
void refuse_nul(const std::string& text, const std::string& what) {
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument("tavrin: " + what + " holds a NUL character");
}

// str() of every key and value, UTF-8; None deletes. Later duplicates win.
TagMap to_tag_map(const py::dict& tags) {
  TagMap out;
  for (const auto& [k, v] : tags) {
    const py::str ks(k);
    const std::string key = ks;
    std::string value = v.is_none() ? std::string() : std::string(py::str(v));
    refuse_nul(key, "tag key " + std::string(py::repr(ks)));
    refuse_nul(value, "the value of tag " + std::string(py::repr(ks)));
    out[key] = std::move(value);
  }
  return out;
}

void refuse_nul_cover(const std::string& mime, const std::string& description) {
  refuse_nul(mime, "the cover's MIME type");
  refuse_nul(description, "the cover's description");
}

// None is no image; otherwise only bytes are taken.
std::string image_arg(const py::object& image) {
  if (image.is_none()) return {};
  if (!PyBytes_Check(image.ptr()))
    throw py::type_error("Object of type '" + std::string(Py_TYPE(image.ptr())->tp_name) +
                         "' is not an instance of 'bytes'");
  return std::string(image.cast<py::bytes>());
}

py::dict to_dict(const TagMap& tags) {
  py::dict d;
  for (const auto& [k, v] : tags) d[py::str(k)] = py::str(v);
  return d;
}

py::object to_cover(const CoverArt& c) {
  if (c.data.empty()) return py::none();
  return py::make_tuple(
      py::bytes(reinterpret_cast<const char*>(c.data.data()), c.data.size()), py::str(c.mime),
      py::str(c.description));
}

py::bytes to_bytes(const std::vector<uint8_t>& v) {
  return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

const uint8_t* image_ptr(const std::string& img) {
  return reinterpret_cast<const uint8_t*>(img.data());
}

py::dict tags_py(const std::string& path) {
  check_path(path);
  TagMap t;
  {
    py::gil_scoped_release nogil;
    t = read_tags(path);
  }
  return to_dict(t);
}

py::dict tags_bytes_py(const py::buffer& data) {
  const BufferArg in(data);
  TagMap t;
  {
    py::gil_scoped_release nogil;
    t = read_tags_mem(in.bytes, in.n);
  }
  return to_dict(t);
}

void write_tags_py(const std::string& path, const py::dict& tags) {
  check_path(path);
  const TagMap t = to_tag_map(tags);
  py::gil_scoped_release nogil;
  write_tags(path, t);
}

py::bytes write_tags_bytes_py(const py::buffer& data, const py::dict& tags) {
  const BufferArg in(data);
  const TagMap t = to_tag_map(tags);
  std::vector<uint8_t> out;
  {
    py::gil_scoped_release nogil;
    out = write_tags_mem(in.bytes, in.n, t);
  }
  return to_bytes(out);
}

py::object cover_py(const std::string& path) {
  check_path(path);
  CoverArt c;
  {
    py::gil_scoped_release nogil;
    c = read_cover(path);
  }
  return to_cover(c);
}

py::object cover_bytes_py(const py::buffer& data) {
  const BufferArg in(data);
  CoverArt c;
  {
    py::gil_scoped_release nogil;
    c = read_cover_mem(in.bytes, in.n);
  }
  return to_cover(c);
}

void write_cover_py(const std::string& path, const py::object& data, const std::string& mime,
                    const std::string& description) {
  check_path(path);
  const std::string img = image_arg(data);
  refuse_nul_cover(mime, description);
  py::gil_scoped_release nogil;
  write_cover(path, image_ptr(img), img.size(), mime, description);
}

py::bytes write_cover_bytes_py(const py::buffer& data, const py::object& image,
                               const std::string& mime, const std::string& description) {
  const BufferArg in(data);
  const std::string img = image_arg(image);
  refuse_nul_cover(mime, description);
  std::vector<uint8_t> out;
  {
    py::gil_scoped_release nogil;
    out = write_cover_mem(in.bytes, in.n, image_ptr(img), img.size(), mime, description);
  }
  return to_bytes(out);
}

}  // namespace

void def_cover(py::module_& m) { m.def("cover", &cover_py, py::arg("path")); }

void def_write_cover(py::module_& m) {
  m.def("write_cover", &write_cover_py, py::arg("path"), py::arg("data"),
        py::arg("mime") = "image/jpeg", py::arg("description") = "");
}

void def_tags_bytes(py::module_& m) { m.def("tags_bytes", &tags_bytes_py, py::arg("data")); }

void def_cover_bytes(py::module_& m) { m.def("cover_bytes", &cover_bytes_py, py::arg("data")); }

void def_write_tags_bytes(py::module_& m) {
  m.def("write_tags_bytes", &write_tags_bytes_py, py::arg("data"), py::arg("tags"));
}

void def_write_cover_bytes(py::module_& m) {
  m.def("write_cover_bytes", &write_cover_bytes_py, py::arg("data"), py::arg("image"),
        py::arg("mime") = "image/jpeg", py::arg("description") = "");
}

void def_write_tags(py::module_& m) {
  m.def("write_tags", &write_tags_py, py::arg("path"), py::arg("tags"));
}

void def_tags(py::module_& m) { m.def("tags", &tags_py, py::arg("path")); }

}  // namespace tavrin::audio::bind
