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
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvadb/util/cancel.h"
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
//
// A refused borrow raises RuntimeError with a text that says what holds the
// object: a call on this thread that the refused one was made from inside
// (Python code run while it converts its arguments), or calls on other
// threads, and how many.
//
// Closing (ZorvaDB.close only): the closer marks the flag closing; from then
// on a thread that holds no borrow of the object waits, with the
// interpreter lock released, until the close is over instead of taking a
// new shared borrow, so the running calls drain and the closer can take the
// exclusive borrow even under a steady stream of calls. A thread that
// already holds a borrow of the object (a call nested in another, or run by
// a signal handler during the close's wait) never waits: it could be the
// one the closer waits for.
class BorrowFlag {
 public:
  // owner: the class name the borrow errors use ("ZorvaDB", ...).
  explicit BorrowFlag(const char* owner) : owner_(owner) {}
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  bool try_shared();
  bool try_exclusive();
  void release_shared();
  void release_exclusive();
  const char* owner() const { return owner_; }
  // Shared holders (on every thread), or -1 while borrowed exclusively.
  int64_t state() const { return state_.load(std::memory_order_acquire); }
  // The method holding the exclusive borrow (nullptr when none is known).
  const char* exclusive_method() const { return exclusive_method_.load(std::memory_order_acquire); }
  void set_exclusive_method(const char* m) { exclusive_method_.store(m, std::memory_order_release); }

  // The closing protocol; each call without the interpreter lock.
  bool closing() const { return closing_.load(std::memory_order_acquire); }
  // Marks the flag closing, once no other thread's close is pending.
  void begin_closing();
  // Waits up to d for the shared borrows to go, then takes the exclusive
  // one; false when it could not in that time.
  bool take_exclusive_within(std::chrono::milliseconds d);
  // Clears the mark and wakes the calls waiting for it.
  void end_closing();
  // Returns once no close is pending.
  void wait_while_closing();

 private:
  std::atomic<int64_t> state_{0};  // > 0 shared holders, -1 exclusive
  const char* owner_;
  std::atomic<const char*> exclusive_method_{nullptr};
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // with cv_: waits for the mark to clear or the borrows to go
  std::condition_variable cv_;
};

// True when this thread holds a borrow of f (or is closing it).
bool held_by_this_thread(const BorrowFlag& f);

// Records, for its scope, that this thread holds a borrow of a flag (so a
// nested call on this thread is told so, and never waits for a close).
// Marks nest strictly on their thread: each is a link of a thread-local
// list, so making one allocates nothing.
class HeldMark {
 public:
  explicit HeldMark(const BorrowFlag* f);
  ~HeldMark();
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

 private:
  friend bool held_by_this_thread(const BorrowFlag& f);
  const BorrowFlag* flag_;
  HeldMark* outer_;
};

// A held borrow. take() makes it in *out, or raises RuntimeError and
// returns false when the flag refuses it; method names the call in the
// error texts (nullptr: "this call"). A shared borrow of a flag that is
// closing waits for the close first (see BorrowFlag).
class Borrow {
  struct Key {};

 public:
  static bool take(BorrowFlag& f, bool exclusive, const char* method, std::optional<Borrow>* out);
  Borrow(Key, BorrowFlag* f, bool exclusive) : flag_(f), exclusive_(exclusive), mark_(f) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow();

 private:
  BorrowFlag* flag_;
  bool exclusive_;
  HeldMark mark_;
};

// The text of a refused exclusive borrow of f by method.
std::string exclusive_refusal(const BorrowFlag& f, const char* method);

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

// AllowThreads that also lets Python's signal handlers stop the work: for
// the scope it installs a cancel check (util/cancel.h) on this thread,
// which the chat requests and the pauses between their attempts ask while
// they wait. When asked on this thread, at most every 100 ms, it takes the
// interpreter lock back for a moment (this thread released it, so that can
// only wait for other Python threads, never deadlock) and runs
// PyErr_CheckSignals. A handler that raises (KeyboardInterrupt on Ctrl-C)
// stops the work: its exception is kept, the check says stop from then on,
// and the exception is set again once the scope ends and the lock is back.
// Asked from another thread it never takes the lock (that thread holds no
// saved state of ours): it only says whether the work was stopped.
class StoppableRelease {
 public:
  StoppableRelease();
  ~StoppableRelease();
  StoppableRelease(const StoppableRelease&) = delete;
  StoppableRelease& operator=(const StoppableRelease&) = delete;

  // True once a signal handler raised.
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

 private:
  bool poll();

  PyThreadState* state_;
  std::thread::id thread_;
  std::chrono::steady_clock::time_point next_poll_;
  PyObject* type_ = nullptr;  // the handler's exception, owned
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::optional<util::ScopedCancelCheck> check_;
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
// back. A signal handler that raised while the work waited (see
// StoppableRelease) wins over the work's outcome, whatever it was: the
// call ends with the handler's exception (KeyboardInterrupt on Ctrl-C).
template <class Work, class Build>
PyObject* run_released(Work& work, Build& build) {
  using Out = std::invoke_result_t<Work&>;
  std::optional<Out> out;
  bool stopped = false;
  {
    StoppableRelease released;
    out.emplace(catch_failures(work));
    stopped = released.stopped();
  }
  if (stopped) return nullptr;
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
// thread during the wait waits for the call to end instead of freeing the
// engine under it. Methods that never wait (the stand-alone components) use
// the one-body forms, which hold the lock throughout.

template <size_t N, class Body>
PyObject* with_args(const char* method, PyObject* args, PyObject* kwargs, const Param (&params)[N],
                    BorrowFlag& flag, bool exclusive, Body&& body) noexcept {
  PyObject* given[N];
  if (!split_args(method, args, kwargs, std::span<const Param>(params, N), given)) return nullptr;
  std::optional<Borrow> borrow;
  if (!Borrow::take(flag, exclusive, method, &borrow)) return nullptr;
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
  std::optional<Borrow> borrow;
  if (!Borrow::take(flag, exclusive, nullptr, &borrow)) return nullptr;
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
