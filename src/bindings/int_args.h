// Integer arguments of the _cpu entries. pybind11 would refuse an integer that does not fit
// the C++ parameter as an unmatched call (TypeError "incompatible function arguments"), which
// names neither the argument nor the value. Every integer parameter is therefore taken as any
// Python integer and narrowed where its name is known: a value outside the parameter's type is
// a ValueError naming it, before the entry runs; values inside keep the entry's own checks.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::cpu {

// A Python integer as given: `value` when it fits 64 bits, else the object itself in `big`.
struct IntArg {
  long long value = 0;
  pybind11::object big;

  // The value as I; std::invalid_argument naming `name` when it does not fit.
  template <class I>
  I as(const std::string& name) const {
    using L = std::numeric_limits<I>;
    if (!big && value >= static_cast<long long>(L::min()) &&
        value <= static_cast<long long>(L::max()))
      return static_cast<I>(value);
    const std::string text = big ? pybind11::str(big).cast<std::string>() : std::to_string(value);
    throw std::invalid_argument(name + " = " + text + " does not fit a " +
                                std::to_string(L::digits + 1) + "-bit integer");
  }
};

}  // namespace tavrin::cpu

namespace pybind11::detail {

// Loads whatever pybind11 loads as a 64-bit integer, and any other object with __index__
// (an int beyond 64 bits); everything else stays an unmatched argument, as before.
template <>
struct type_caster<tavrin::cpu::IntArg> {
  PYBIND11_TYPE_CASTER(tavrin::cpu::IntArg, const_name("int"));

  bool load(handle src, bool convert) {
    make_caster<long long> fits;
    if (fits.load(src, convert)) {
      value = {cast_op<long long>(fits), object()};
      return true;
    }
    if (!src || !PyIndex_Check(src.ptr())) return false;
    value = {0, reinterpret_borrow<object>(src)};
    return true;
  }

  static handle cast(const tavrin::cpu::IntArg& a, return_value_policy, handle) {
    return a.big ? a.big.inc_ref() : handle(PyLong_FromLongLong(a.value));
  }
};

}  // namespace pybind11::detail

namespace tavrin::cpu {
namespace detail {

template <class P>
using entry_param =
    std::conditional_t<std::is_integral_v<P> && !std::is_same_v<P, bool>, IntArg, P>;

template <class P, class Q>
decltype(auto) entry_value(Q&& q, const char* name) {
  if constexpr (std::is_same_v<std::decay_t<Q>, IntArg>)
    return q.template as<P>(name);
  else
    return std::forward<Q>(q);
}

inline void add_arg_name(std::vector<const char*>& names, const pybind11::arg& a) {
  names.push_back(a.name);
}
inline void add_arg_name(std::vector<const char*>&, const char*) {}  // a doc string

template <class R, class... P, size_t... I, class... Extra>
void def_entry(pybind11::module_& m, const char* name, R (*f)(P...), std::index_sequence<I...>,
               const Extra&... extra) {
  std::vector<const char*> names;
  (add_arg_name(names, extra), ...);
  if (names.size() != sizeof...(P))
    throw std::logic_error(std::string(name) + ": one pybind11::arg per parameter expected");
  m.def(
      name,
      [f, names](entry_param<P>... a) -> R {
        return f(entry_value<P>(std::forward<entry_param<P>>(a), names[I])...);
      },
      extra...);
}

}  // namespace detail

// m.def of an entry function whose every parameter is named by a pybind11::arg (a doc string
// may follow), its integer parameters taken as IntArg and narrowed in parameter order.
template <class R, class... P, class... Extra>
void def_entry(pybind11::module_& m, const char* name, R (*f)(P...), const Extra&... extra) {
  detail::def_entry(m, name, f, std::index_sequence_for<P...>{}, extra...);
}

}  // namespace tavrin::cpu
