// Owned references, the GIL guard and the "interpreter still alive" check.
//
// A reference dropped on a thread that does not hold the GIL (as far as the
// library knows) is queued and released the next time the library holds it.
#pragma once

#include "python/python.hpp"

#include <memory>
#include <utility>

namespace kestrel::py {

// Whether the current thread holds the GIL through one of the guards below.
bool gil_held_here();

// Releases references queued by threads that did not hold the GIL. Call with
// the GIL held.
void release_deferred();

// Drops one reference now (GIL held here) or later.
void decref_soon(PyObject* o);

class Ref {
 public:
  Ref() = default;
  // Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference; call with the GIL held.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  // A new reference for the caller; GIL held.
  PyObject* new_ref() const {
    Py_XINCREF(p_);
    return p_;
  }
  void reset() {
    if (p_) decref_soon(std::exchange(p_, nullptr));
  }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// A counted handle to a host object that can be copied and dropped on any
// thread without the GIL (the message callback that drivers share).
using SharedRef = std::shared_ptr<const Ref>;

// Marks a function called by the interpreter (GIL held) for the library's
// own bookkeeping. Put one at the top of every entry point.
class HostCall {
 public:
  HostCall();
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;
};

// Whether the interpreter is running and not finalising.
bool interpreter_alive();

// Entry into Python from a runtime thread: checks that the interpreter is
// alive, then takes the GIL (nesting allowed). Test it before use:
//   PythonEntry py; if (!py) return;
class PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  bool counted_ = false;
  bool entered_ = false;
  PyGILState_STATE state_{};
};

// Installed once at import: once the last atexit handler has returned, marks
// the interpreter as finalising (runtime threads then stay out of Python) and
// waits briefly for runtime threads already inside.
bool install_exit_hook();

// Python's text for the pending exception ("TypeError: ..."), clearing it.
std::string take_error_text();

// A UTF-8 str; null with an exception set on failure.
PyObject* to_str(std::string_view s);

}  // namespace kestrel::py
