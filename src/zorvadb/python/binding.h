// The thin binding layer between the CPython limited API (3.11, stable ABI)
// and the module's classes: argument splitting, conversions with range
// checks, result values, the per-object borrow flag, releasing the
// interpreter lock, and the conversion of every failure into a Python
// exception. No binding library builds a stable-ABI module with multi-phase
// initialisation on 3.11, so this is our own, kept small.
//
// Shape of a method call: split_args (argument errors), then the borrow,
// then each conversion in signature order (the first failure names its
// parameter), then, for a method that waits on the engine, storage or an
// embedding provider, the work with the interpreter lock released and the
// Python result built once it is held again (see with_args). Everything
// runs inside guarded() or catch_failures(), which turn a stray C++
// exception into MemoryError or RuntimeError so nothing unwinds into the
// interpreter.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvadb/util/result.h"

namespace zorvadb::python {

// A new reference that is released unless handed on with release().
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref&& r) noexcept {
    Py_XDECREF(o_);
    o_ = std::exchange(r.o_, nullptr);
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// ---- arguments -----------------------------------------------------------

struct Param {
  const char* name;
  bool required;
};

// Matches positional and keyword arguments to params; out[i] is a borrowed
// reference or nullptr when the parameter was not given. TypeError (and
// false) for too many arguments, an unknown keyword, a parameter given twice
// or a missing required one.
bool split_args(const char* method, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                PyObject** out);

// Conversions. Each returns false with a TypeError/OverflowError/ValueError
// set that names the parameter. The optional forms take nullptr or None as
// absent; the plain forms refuse None.
bool conv_str(PyObject* o, const char* name, std::string* out);
bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>* out);
bool conv_u64(PyObject* o, const char* name, uint64_t* out);
bool conv_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out);
bool conv_usize(PyObject* o, const char* name, size_t* out);
bool conv_f32(PyObject* o, const char* name, float* out);
bool conv_bool(PyObject* o, const char* name, bool* out);  // True or False only
bool conv_opt_bool(PyObject* o, const char* name, std::optional<bool>* out);
bool conv_str_list(PyObject* o, const char* name, std::vector<std::string>* out);
bool conv_opt_str_list(PyObject* o, const char* name,
                       std::optional<std::vector<std::string>>* out);
bool conv_f32_list(PyObject* o, const char* name, std::vector<float>* out);
bool conv_opt_f32_list(PyObject* o, const char* name, std::optional<std::vector<float>>* out);
// A sequence of 2-tuples of str.
bool conv_str_pair_list(PyObject* o, const char* name,
                        std::vector<std::pair<std::string, std::string>>* out);

// A sequence (not a str) whose items are all dicts; the items as new
// references, in order.
bool conv_dict_list(PyObject* o, const char* name, std::vector<Ref>* out);
// A dict of str to str; absent for nullptr or None.
bool conv_opt_str_map(PyObject* o, const char* name,
                      std::optional<std::map<std::string, std::string>>* out);
// The value under a str key of a dict (a new reference), or an empty Ref
// when the key is not there.
Ref dict_item(PyObject* dict, const char* key);

// ---- results (new references; nullptr with an error set on failure) -----

// Text that is not UTF-8 is decoded with replacement characters.
PyObject* py_str(std::string_view s);
PyObject* py_u64(uint64_t v);
PyObject* py_i64(int64_t v);
PyObject* py_f64(double v);
PyObject* py_bool(bool v);
PyObject* py_none();
PyObject* py_str_list(const std::vector<std::string>& items);
PyObject* py_f32_list(std::span<const float> items);
PyObject* py_str_map(const std::map<std::string, std::string>& items);

// A new list of n items; item(i) returns a new reference or nullptr with an
// error set, which ends the build.
template <class F>
PyObject* build_list(size_t n, F&& item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* v = item(i);
    if (v == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), v);  // steals v
  }
  return list.release();
}

// Builds a dict in insertion order; the first failure sticks.
class DictBuilder {
 public:
  DictBuilder() : d_(PyDict_New()) {}
  // Takes ownership of value (which may be nullptr after a failed build).
  DictBuilder& set(const char* key, PyObject* value);
  // The dict, or nullptr with the error set.
  PyObject* finish();

 private:
  Ref d_;
  bool failed_ = false;
};

// ---- errors --------------------------------------------------------------

// Raises RuntimeError(text); returns nullptr for `return raise_runtime(...)`.
PyObject* raise_runtime(std::string_view text);
int raise_runtime_int(std::string_view text);

// Any error value with a display text.
template <class E>
PyObject* to_pyerr(const E& error) {
  return raise_runtime(error.to_string());
}

// Raises MemoryError with a message (the interpreter's own has none).
PyObject* raise_no_memory();

// Runs body (returning PyObject*) and converts escaping C++ exceptions:
// std::bad_alloc to MemoryError, anything else to RuntimeError.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return raise_no_memory();
  } catch (const std::exception& e) {
    return raise_runtime(e.what());
  } catch (...) {
    return raise_runtime("internal error");
  }
}

template <class F>
int guarded_int(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    raise_no_memory();
    return -1;
  } catch (const std::exception& e) {
    return raise_runtime_int(e.what());
  } catch (...) {
    return raise_runtime_int("internal error");
  }
}

// ---- borrow flag ---------------------------------------------------------

// Any number of shared borrows or one exclusive borrow. Methods run with the
// interpreter lock except those that release it; the flag is atomic so a
// call on another thread during those sees it.
class BorrowFlag {
 public:
  bool try_shared();
  bool try_exclusive();
  void release_shared() { state_.fetch_sub(1, std::memory_order_acq_rel); }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int64_t> state_{0};  // > 0 shared holders, -1 exclusive
};

// A held borrow; raises RuntimeError when the flag refuses it.
class Borrow {
 public:
  static std::optional<Borrow> shared(BorrowFlag& f);
  static std::optional<Borrow> exclusive(BorrowFlag& f);
  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exclusive_(o.exclusive_) {}
  Borrow(const Borrow&) = delete;
  ~Borrow();

 private:
  Borrow(BorrowFlag* f, bool exclusive) : flag_(f), exclusive_(exclusive) {}
  BorrowFlag* flag_;
  bool exclusive_;
};

// Releases the interpreter lock for the scope. Nothing inside may touch
// Python: no call, no reference count, no error, no allocation of objects.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// ---- the work of a call, without the interpreter lock -------------------

// A failure met while the interpreter lock is released: a value only,
// raised as a Python exception (RuntimeError, or MemoryError) once the
// lock is held again. Any error with a display text converts to it, so
// ZORVA_TRY works on engine results inside the work.
struct Failure {
  Failure(std::string message) : text(std::move(message)) {}  // NOLINT: implicit
  Failure(const char* message) : text(message) {}             // NOLINT: implicit
  template <class E>
    requires requires(const E& e) {
      { e.to_string() } -> std::convertible_to<std::string>;
    }
  Failure(const E& error) : text(error.to_string()) {}  // NOLINT: implicit
  // Short enough to need no allocation.
  static Failure no_memory() {
    Failure f("out of memory");
    f.out_of_memory = true;
    return f;
  }

  std::string text;
  bool out_of_memory = false;
};

template <class T = void>
using Outcome = Result<T, Failure>;

// Raises the failure; nullptr for `return raise_failure(...)`.
PyObject* raise_failure(const Failure& f);

// Runs work, whose escaping C++ exceptions become failures (no Python
// error can be set where it runs).
template <class Work>
std::invoke_result_t<Work&> catch_failures(Work& work) noexcept {
  try {
    try {
      return work();
    } catch (const std::bad_alloc&) {
      return Err(Failure::no_memory());
    } catch (const std::exception& e) {
      return Err(Failure(std::string("internal error: ") + e.what()));
    } catch (...) {
      return Err(Failure("internal error"));
    }
  } catch (...) {  // the failure's own text could not be allocated
    return Err(Failure::no_memory());
  }
}

// The wait of a call: work() -> Outcome<T> runs with the interpreter lock
// released, then build(T&) (or build() for Outcome<>) makes the Python
// result with the lock held again. A failure is raised after the lock is
// back.
template <class Work, class Build>
PyObject* run_released(Work& work, Build& build) {
  using Out = std::invoke_result_t<Work&>;
  std::optional<Out> out;
  {
    AllowThreads released;
    out.emplace(catch_failures(work));
  }
  if (!out->has_value()) return raise_failure(out->error());
  if constexpr (std::is_void_v<typename Out::value_type>) {
    return build();
  } else {
    return build(**out);
  }
}

// ---- the shapes of a method call -----------------------------------------
//
// Steps 1 and 2 of every method call: split the arguments (nothing else has
// happened when that fails), then take the borrow (released when the call
// returns, whatever happens). Then, for a method that waits (on the engine,
// storage or an embedding provider):
//   convert(given) -> bool   the interpreter lock held: each argument into a
//                            C++ value the lambdas share, in signature order
//                            (false with the conversion error set);
//   work() -> Outcome<T>     the lock released: every check and the wait,
//                            on C++ values only;
//   build(T&) -> PyObject*   the lock held again: the Python result.
// The borrow is held across all three, so close (exclusive) from another
// thread during the wait fails with the borrow error instead of freeing the
// engine under the call. Methods that never wait (the stand-alone
// components) use the one-body forms, which hold the lock throughout.

template <size_t N, class Body>
PyObject* with_args(const char* method, PyObject* args, PyObject* kwargs, const Param (&params)[N],
                    BorrowFlag& flag, bool exclusive, Body&& body) noexcept {
  PyObject* given[N];
  if (!split_args(method, args, kwargs, std::span<const Param>(params, N), given)) return nullptr;
  std::optional<Borrow> borrow = exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
  if (!borrow) return nullptr;
  return guarded([&]() -> PyObject* { return body(given); });
}

template <size_t N, class Convert, class Work, class Build>
PyObject* with_args(const char* method, PyObject* args, PyObject* kwargs, const Param (&params)[N],
                    BorrowFlag& flag, bool exclusive, Convert&& convert, Work&& work,
                    Build&& build) noexcept {
  return with_args(method, args, kwargs, params, flag, exclusive,
                   [&](PyObject** given) -> PyObject* {
                     if (!convert(given)) return nullptr;
                     return run_released(work, build);
                   });
}

// A constructor: the arguments split, then the body (no borrow: the object
// does not exist yet).
template <size_t N, class Body>
PyObject* construct_with_args(const char* cls, PyObject* args, PyObject* kwargs,
                              const Param (&params)[N], Body&& body) noexcept {
  PyObject* given[N];
  if (!split_args(cls, args, kwargs, std::span<const Param>(params, N), given)) return nullptr;
  return guarded([&]() -> PyObject* { return body(given); });
}

template <size_t N, class Convert, class Work, class Build>
PyObject* construct_with_args(const char* cls, PyObject* args, PyObject* kwargs,
                              const Param (&params)[N], Convert&& convert, Work&& work,
                              Build&& build) noexcept {
  return construct_with_args(cls, args, kwargs, params, [&](PyObject** given) -> PyObject* {
    if (!convert(given)) return nullptr;
    return run_released(work, build);
  });
}

// A method without parameters: the borrow, then the body, or the work and
// the build as above.
template <class Body>
PyObject* without_args(BorrowFlag& flag, bool exclusive, Body&& body) noexcept {
  std::optional<Borrow> borrow = exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
  if (!borrow) return nullptr;
  return guarded([&]() -> PyObject* { return body(); });
}

template <class Work, class Build>
PyObject* without_args(BorrowFlag& flag, bool exclusive, Work&& work, Build&& build) noexcept {
  return without_args(flag, exclusive, [&]() -> PyObject* { return run_released(work, build); });
}

// The PyCFunction form of a METH_VARARGS | METH_KEYWORDS function.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace zorvadb::python
