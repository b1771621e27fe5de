// Guards that undo work on every way out of a scope, C++ exceptions included.
#pragma once

#include "kivo/py.hpp"

#include <exception>
#include <utility>

namespace kivo {

// Runs `fn` where no exception may leave: a Python error it raises is reported through
// sys.unraisablehook, and an error already pending (the one being unwound) is kept.
template <typename F>
void run_unraisable(F &&fn, const char *where) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        fn();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(where);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "C++ exception during clean-up");
        PyErr_WriteUnraisable(nullptr);
    }
    PyErr_Restore(type, value, tb);
}

// Runs `undo` when the scope ends, unless dismissed: for work that must be undone whatever the
// way out. Errors of `undo` cannot leave a destructor; they are reported as unraisable.
template <typename F>
class ScopeGuard {
  public:
    explicit ScopeGuard(F undo) : undo_(std::move(undo)) {}
    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;
    ~ScopeGuard() {
        if (active_) run_unraisable(undo_, "kivo clean-up");
    }
    void dismiss() noexcept { active_ = false; }

  private:
    F undo_;
    bool active_ = true;
};

// The (type, value, traceback) triple of the exception being handled, for `__exit__`; a C++
// exception is described as the RuntimeError it becomes at the module boundary. Call only inside
// a catch block.
nb::object current_exception_info();

// A Python context manager entered for a C++ scope, as a `with` statement does: `__exit__` is read
// before `__enter__` runs, and is called exactly once on every way out. `leave()` is the normal
// exit and lets `__exit__`'s errors propagate; `leave_with_current()` (inside a catch block) passes
// the exception to `__exit__`, whose own error then replaces it. If neither ran, the destructor
// leaves with the exception unknown (errors unraisable).
class PyContext {
  public:
    explicit PyContext(nb::handle ctx);
    PyContext(const PyContext &) = delete;
    PyContext &operator=(const PyContext &) = delete;
    ~PyContext();

    const nb::object &value() const { return value_; }
    void leave();
    void leave_with_current();

  private:
    nb::object exit_, value_;
    bool active_ = false;
};

// Runs `body` inside the context manager `ctx`, leaving it with the exception when one passes.
template <typename Body>
auto with_context(nb::handle ctx, Body &&body) {
    PyContext context(ctx);
    try {
        auto result = body();
        context.leave();
        return result;
    } catch (...) {
        context.leave_with_current();
        throw;
    }
}

}  // namespace kivo
