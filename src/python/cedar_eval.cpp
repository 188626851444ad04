/*
 * Gives Python three string-in, string-out functions over the Cedar evaluator and validator. Each
 * one binds its arguments, converts them to C++ text, runs the check and turns the outcome into a
 * Python str or an exception. A step that fails returns null at once, so nothing is evaluated on
 * bad arguments. Authorization runs with the GIL released and therefore records failures first and
 * raises them later, while the two validators keep the GIL and share one helper that maps C++
 * exceptions directly.
 */
#include "python/cedar_eval.hpp"

#include "cedar/authorize_request.hpp"
#include "cedar/validate.hpp"
#include "python/args.hpp"

#include <array>

namespace kestrel {

const char* const cedar_authorize_doc =
    "cedar_authorize(request_json)\n--\n\n"
    "Authorize one permission request against Cedar policies; JSON in, JSON out.\n\n"
    "Errors met while evaluating policies are returned in the result's \"errors\" list and never\n"
    "raised, so the caller decides whether to fail closed. Malformed input, or a policy that\n"
    "cannot be parsed or added, raises ValueError.";

const char* const cedar_validate_doc =
    "cedar_validate(policy_text)\n--\n\n"
    "Check Cedar policy text by parsing it. Returns the empty string when it is valid, else the\n"
    "parse errors.";

const char* const cedar_validate_with_schema_doc =
    "cedar_validate_with_schema(policy_text, schema_text)\n--\n\n"
    "Check Cedar policy text strictly against a schema in the human-readable format. Returns the\n"
    "empty string when it is valid, else the problems joined with \"; \".";

namespace {

// Runs a text check, turning a C++ failure into the host's exception.
template <class F>
PyObject* text_result(const char* func, F check) {
  // The string conversion sits inside the try as well, so a C++ exception from building the result
  // is mapped in the same way as one from the check.
  try {
    return py::to_str(check());
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler has to come first or memory
    // failures would be reported as RuntimeError.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "%s failed: %s", func, e.what());
  }
  // Reached only through a handler, each of which has set a Python exception, as a null return
  // requires.
  return nullptr;
}

}  // namespace

PyObject* cedar_authorize(PyObject*, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 1> a{};
  if (!py::bind_args("cedar_authorize", args, kwargs, std::array<const char*, 1>{"request_json"}, a)) return nullptr;
  auto request = py::arg_str(a[0], "request_json");
  if (!request) return nullptr;
  // The evaluation touches no host object: other threads run meanwhile.
  enum class Failure { none, request, memory, other } failure = Failure::none;
  // Holds the JSON result on success and the message text on failure; failure tells which of the
  // two it is.
  std::string out;
  // No Python API may be called from here until the thread state is restored, which is why the
  // handlers below only note what happened.
  PyThreadState* saved = PyEval_SaveThread();
  try {
    out = cedar::authorize_request(*request);
  } catch (const cedar::RequestError& e) {
    failure = Failure::request;
    out = e.what();
  } catch (const std::bad_alloc&) {
    failure = Failure::memory;
  } catch (const std::exception& e) {
    failure = Failure::other;
    out = e.what();
  }
  PyEval_RestoreThread(saved);
  // With the GIL held again, the recorded outcome can become a Python object. Bad input, for
  // example, arrives as Failure::request with its message in out and leaves as ValueError.
  switch (failure) {
    case Failure::none:
      return py::to_str(out);
    case Failure::request:
      PyErr_SetString(PyExc_ValueError, out.c_str());
      break;
    case Failure::memory:
      PyErr_NoMemory();
      break;
    case Failure::other:
      PyErr_Format(PyExc_RuntimeError, "cedar_authorize failed: %s", out.c_str());
      break;
  }
  return nullptr;
}

PyObject* cedar_validate(PyObject*, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 1> a{};
  if (!py::bind_args("cedar_validate", args, kwargs, std::array<const char*, 1>{"policy_text"}, a)) return nullptr;
  auto policies = py::arg_str(a[0], "policy_text");
  if (!policies) return nullptr;
  // Capturing by reference is enough, because text_result runs the lambda before it returns and
  // policies is still alive then.
  return text_result("cedar_validate", [&] { return cedar::validate_policies(*policies); });
}

PyObject* cedar_validate_with_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  py::HostCall host;
  std::array<PyObject*, 2> a{};
  if (!py::bind_args("cedar_validate_with_schema", args, kwargs,
                     std::array<const char*, 2>{"policy_text", "schema_text"}, a))
    return nullptr;
  // The slots of a follow the order of the names array: index 0 is policy_text and index 1 is
  // schema_text.
  auto policies = py::arg_str(a[0], "policy_text");
  if (!policies) return nullptr;
  auto schema = py::arg_str(a[1], "schema_text");
  if (!schema) return nullptr;
  return text_result("cedar_validate_with_schema", [&] { return cedar::validate_with_schema(*policies, *schema); });
}

}  // namespace kestrel
