// Functions for hot call paths: nanobind functions, with no Python frame of their own (unlike the
// generated functions of the class builder), whose stubs show a signature written in nanobind's
// form ("def f(x: int) -> None"). Every parameter accepts any object, None included; there are no
// defaults or keyword-only parameters (use the class builder's generated functions for those).
#pragma once

#include "kivo/class_builder.hpp"

#include <utility>

namespace kivo {

namespace detail {
template <typename F, typename... Extra, size_t... I>
nb::object typed_function(F &&f, std::index_sequence<I...>, const Extra &...extra) {
    return nb::cpp_function(std::forward<F>(f), extra..., (void(I), nb::arg().none())...);
}
}  // namespace detail

template <typename F>
nb::object typed_function(F &&f, const char *name, const char *sig, const char *doc = "") {
    constexpr size_t n = detail::arity<std::remove_pointer_t<std::decay_t<F>>>::value;
    return detail::typed_function(std::forward<F>(f), std::make_index_sequence<n>{}, nb::name(name), nb::sig(sig), doc);
}

// The same as an instance method, binding `self` (its first parameter): put it on a class with
// `PyClass::attr`, or use it as a property's getter or setter. `sig` names self: "def f(self) -> None".
template <typename F>
nb::object typed_method(F &&f, const char *name, const char *sig, const char *doc = "") {
    constexpr size_t n = detail::arity<std::remove_pointer_t<std::decay_t<F>>>::value;
    return detail::typed_function(std::forward<F>(f), std::make_index_sequence<n - 1>{}, nb::is_method(),
                                  nb::name(name), nb::sig(sig), doc);
}

}  // namespace kivo
