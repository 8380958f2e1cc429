// Analysis windows: the periodic named windows and explicit window arrays, centred in n_fft.
#pragma once
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::cpu {

enum class Window : int {
  Hann = 0,
  Hamming = 1,
  Blackman = 2,
  BlackmanHarris = 3,
  Nuttall = 4,
  Bartlett = 5,
  Boxcar = 6
};

// A named window, or explicit samples when `custom` is not empty.
struct WindowSpec {
  Window kind = Window::Hann;
  std::vector<double> custom;
  WindowSpec() = default;
  WindowSpec(Window k) : kind(k) {}  // NOLINT: implicit on purpose, a kind is a spec
  explicit WindowSpec(std::vector<double> c) : custom(std::move(c)) {}
};

inline Window parse_window(const std::string& s) {
  static const struct {
    const char* name;
    Window kind;
  } kNames[] = {{"hann", Window::Hann},         {"hamming", Window::Hamming},
                {"blackman", Window::Blackman}, {"blackmanharris", Window::BlackmanHarris},
                {"nuttall", Window::Nuttall},   {"bartlett", Window::Bartlett},
                {"boxcar", Window::Boxcar},     {"rect", Window::Boxcar}};
  for (const auto& e : kNames)
    if (s == e.name) return e.kind;
  throw std::invalid_argument(
      "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
      "'bartlett', 'boxcar') or a float array; got '" +
      s + "'");
}

// n_fft values: zeros around win_length window samples starting at (n_fft - win_length) / 2.
// Named windows are periodic (period win_length) and evaluated in double.
template <class T>
std::vector<T> make_window(const WindowSpec& w, int win_length, int n_fft) {
  if (win_length < 1 || win_length > n_fft)
    throw std::invalid_argument("win_length must be in [1, n_fft], got " +
                                std::to_string(win_length));
  std::vector<T> out(static_cast<size_t>(n_fft), T(0));
  const int offset = (n_fft - win_length) / 2;
  if (!w.custom.empty()) {
    if (w.custom.size() != static_cast<size_t>(win_length))
      throw std::invalid_argument("window array must have win_length (" +
                                  std::to_string(win_length) + ") samples, got " +
                                  std::to_string(w.custom.size()));
    for (int i = 0; i < win_length; ++i) out[offset + i] = static_cast<T>(w.custom[i]);
    return out;
  }
  const double N = win_length;
  const double pi = 3.141592653589793;
  const double step = 2.0 * pi / N;
  for (int i = 0; i < win_length; ++i) {
    const double c = std::cos(i * step);
    const double c2 = std::cos(i * (2.0 * step));
    const double c3 = std::cos(i * (3.0 * step));
    double v = 1.0;
    switch (w.kind) {
      case Window::Hann: v = 0.5 - 0.5 * c; break;
      case Window::Hamming: v = 0.54 - 0.46 * c; break;
      case Window::Blackman: v = 0.42 - 0.5 * c + 0.08 * c2; break;
      case Window::BlackmanHarris:
        v = 0.35875 - 0.48829 * c + 0.14128 * c2 - 0.01168 * c3;
        break;
      case Window::Nuttall:
        v = 0.3635819 - 0.4891775 * c + 0.1365995 * c2 - 0.0106411 * c3;
        break;
      case Window::Bartlett: v = 1.0 - std::abs(2.0 * i * (1.0 / N) - 1.0); break;
      case Window::Boxcar: v = 1.0; break;
    }
    out[offset + i] = static_cast<T>(v);
  }
  return out;
}

}  // namespace tavrin::cpu
