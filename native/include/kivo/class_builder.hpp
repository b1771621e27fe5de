// Making real Python classes and functions from C++.
//
// Methods and functions given a Python signature text (for example "(x, scale=1.0) -> Tensor")
// become thin generated Python functions with that signature that call the C++ implementation
// with every parameter positionally (a `*args` parameter as a tuple, `**kwargs` as a dict).
// That gives them a `__code__` (torch.fx traces a module's `forward` from it), a real
// `inspect.signature`, the interpreter's own argument errors, and annotations. Only constant
// signature text written in this package is ever compiled.
#pragma once

#include "kivo/py.hpp"

#include <initializer_list>
#include <utility>

namespace kivo {

// Python function `name` with signature `sig` calling `impl(bound..., params...)`. `self_param`
// ("self", "cls" or nullptr) is prepended to the parameters. Annotations and defaults are
// evaluated in the namespace of `module` plus the common `typing` names.
nb::object make_function(nb::handle module, const char *name, const char *sig, nb::handle impl,
                         const char *qualname = nullptr, const char *doc = nullptr, const char *self_param = nullptr);

// Makes many functions of one shape, each closing over its own captured values: the text is
// compiled once, and every call returns a new function object.
class FunctionFactory {
public:
    FunctionFactory(nb::handle module, const char *name, const char *sig, nb::handle impl, size_t n_bound,
                    const char *qualname = nullptr, const char *doc = nullptr);
    nb::object operator()(std::initializer_list<nb::handle> bound) const;

private:
    nb::object outer_, impl_;
    std::string qualname_, doc_;
    bool has_doc_;
};

namespace detail {
template <typename T> struct arity : arity<decltype(&T::operator())> {};
template <typename R, typename... A> struct arity<R (*)(A...)> { static constexpr size_t value = sizeof...(A); };
template <typename R, typename... A> struct arity<R(A...)> { static constexpr size_t value = sizeof...(A); };
template <typename R, typename C, typename... A> struct arity<R (C::*)(A...)> {
    static constexpr size_t value = sizeof...(A);
};
template <typename R, typename C, typename... A> struct arity<R (C::*)(A...) const> {
    static constexpr size_t value = sizeof...(A);
};

template <typename F, size_t... I>
nb::object cpp_function(F &&f, const char *name, std::index_sequence<I...>) {
    return nb::cpp_function(std::forward<F>(f), nb::name(name), (void(I), nb::arg().none())...);
}
}  // namespace detail

// A nanobind function whose every parameter accepts any object, None included (nanobind
// refuses None by default): implementations take nb::handle and do their own checks.
template <typename F>
nb::object cpp_function(F &&f, const char *name) {
    constexpr size_t n = detail::arity<std::remove_pointer_t<std::decay_t<F>>>::value;
    return detail::cpp_function(std::forward<F>(f), name, std::make_index_sequence<n>{});
}

// Module-level function with a Python signature.
template <typename F>
nb::object def(nb::module_ &m, const char *name, F &&f, const char *sig, const char *doc = nullptr) {
    nb::object fn = make_function(m, name, sig, cpp_function(std::forward<F>(f), name), name, doc);
    m.attr(name) = fn;
    return fn;
}

class PyClass {
public:
    // `metaclass` defaults to the most derived metaclass of `bases` (as a class statement does).
    PyClass(nb::handle module, const char *name, std::initializer_list<nb::handle> bases = {},
            nb::handle metaclass = nb::handle());

    PyClass &doc(const char *text);
    PyClass &qualname(const char *qualname);
    PyClass &attr(const char *name, nb::handle value);
    // A member of an `enum.Enum` class with a docstring of its own (members otherwise show the
    // class's): `.member("RED", nb::int_(1), "The colour of stop signs.")`.
    PyClass &member(const char *name, nb::handle value, const char *doc);

    // Instance method. With `sig` (parameters after self) it is a generated Python function;
    // without, the C++ function is bound to instances directly (the lighter call path).
    template <typename F>
    PyClass &method(const char *name, F &&f, const char *sig = nullptr, const char *doc = nullptr) {
        nb::object impl = cpp_function(std::forward<F>(f), name);
        return add_method(name, impl, sig, doc, Kind::Instance);
    }
    template <typename F>
    PyClass &classmethod(const char *name, F &&f, const char *sig = nullptr, const char *doc = nullptr) {
        nb::object impl = cpp_function(std::forward<F>(f), name);
        return add_method(name, impl, sig, doc, Kind::Class);
    }
    template <typename F>
    PyClass &staticmethod(const char *name, F &&f, const char *sig = nullptr, const char *doc = nullptr) {
        nb::object impl = cpp_function(std::forward<F>(f), name);
        return add_method(name, impl, sig, doc, Kind::Static);
    }
    // A method that subclasses must implement; with an abc.ABCMeta metaclass the class cannot
    // be instantiated until they do. Calling it raises NotImplementedError.
    PyClass &abstract_method(const char *name, const char *sig, const char *doc = nullptr);
    // Marks a member added before as abstract while keeping its body (as `@abstractmethod` over
    // a function that has one): subclasses must override it, but the base body stays callable.
    // Works on methods, static and class methods and typed properties given a signature: a
    // nanobind function cannot carry `__isabstractmethod__`, the generated function can.
    PyClass &mark_abstract(const char *name);
    // A read-only property that subclasses must define; the getter, generated with signature
    // `sig` (after self, such as "() -> torch.Tensor"), raises a bare NotImplementedError.
    PyClass &abstract_property(const char *name, const char *sig, const char *doc = nullptr);
    // A static method that subclasses must define; the body raises a bare NotImplementedError.
    PyClass &abstract_staticmethod(const char *name, const char *sig, const char *doc = nullptr);

    template <typename G>
    PyClass &property(const char *name, G &&getter, const char *doc = nullptr) {
        return add_property(name, cpp_function(std::forward<G>(getter), name), nb::none(), doc);
    }
    template <typename G, typename S>
    PyClass &property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        return add_property(name, cpp_function(std::forward<G>(getter), name),
                            cpp_function(std::forward<S>(setter), name), doc);
    }

    // A property whose getter (and setter) are generated functions with the signatures given
    // (after self: "() -> bool", "(calculate: bool) -> None"), so stubs and `inspect` see types.
    template <typename G>
    PyClass &typed_property(const char *name, G &&getter, const char *sig, const char *doc = nullptr) {
        return add_typed_property(name, cpp_function(std::forward<G>(getter), name), sig, nb::handle(), nullptr, doc);
    }
    template <typename G, typename S>
    PyClass &typed_property(const char *name, G &&getter, const char *sig, S &&setter, const char *setter_sig,
                            const char *doc = nullptr) {
        return add_typed_property(name, cpp_function(std::forward<G>(getter), name), sig,
                                  cpp_function(std::forward<S>(setter), name), setter_sig, doc);
    }

    // Create the class and, when `export_` is set, store it on the module under its name. The
    // namespace comes from the metaclass's `__prepare__`, as in a class statement, so
    // `enum.Enum` subclasses get their members from `.attr(...)` in declaration order.
    nb::object finish(bool export_ = true);

private:
    enum class Kind { Instance, Class, Static };
    PyClass &add_method(const char *name, nb::handle impl, const char *sig, const char *doc, Kind kind);
    PyClass &add_property(const char *name, nb::handle getter, nb::handle setter, const char *doc);
    PyClass &add_typed_property(const char *name, nb::handle getter, const char *sig, nb::handle setter,
                                const char *setter_sig, const char *doc);
    std::string member_qualname(const char *name) const;

    nb::handle module_;
    std::string name_, qualname_;
    nb::list bases_;
    nb::handle metaclass_;
    nb::dict ns_;
    std::vector<std::pair<std::string, std::string>> member_docs_;
};

// Lazy iterators whose steps run in C++. Made once per kind when the module loads; each call
// returns a new Python generator over `state` (a list or another object the step keeps its
// progress in). Nothing runs before the first next(); each next() calls `step(state)`, which
// returns the next item or an invalid object at the end. As with any generator, an error ends
// the iteration at the step that meets it, a StopIteration escaping a step becomes a
// RuntimeError, and the collector sees what the iterator holds. `state` stays reachable from
// Python (through the generator's frame), so steps read it with checked calls only.
class LazyIterator {
public:
    using Step = nb::object (*)(nb::handle state);
    LazyIterator(nb::handle module, const char *qualname, Step step);
    nb::object operator()(nb::handle state) const { return make_(state); }

private:
    nb::object make_;
};

}  // namespace kivo
