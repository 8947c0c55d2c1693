/*
 * Converts Python call arguments to C++ values and results back to Python objects, and guards
 * objects used from several threads. split_args sorts a call into borrowed slots; a conv_ function
 * then fills its output or returns false with a Python error set. The py_ builders return a new
 * reference, or null on failure. Borrow takes shared or exclusive use through BorrowFlag, and
 * HeldMark tells a nested call from one on another thread. StoppableRelease gives up the
 * interpreter lock during long work but still notices signals. Code that touches Python objects
 * needs that lock held.
 */
#include "zorvadb/python/binding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace zorvadb::python {

namespace {

// Used while an error message is being built, so its own failures are cleared and give "object"
// instead.
std::string type_name(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<size_t>(n));
}

// The result is always false, so a converter can set the error and leave in one statement.
bool conversion_error(PyObject* o, const char* name, const char* expected) {
  std::string msg = std::string("argument '") + name + "': expected " + expected + ", got " +
                    type_name(o);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

// Rewrites the pending error so its message names the parameter.
bool rename_error(const char* name) {
  // Fetching clears the pending error and hands over its three references, which the Refs then
  // release. Each of them may be null.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref t(type), v(value), tr(tb);
  std::string detail;
  if (v) {
    // str() of an exception may run Python code and fail; the detail then stays empty and the new
    // error is dropped.
    Ref s(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t n = 0;
      const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (c != nullptr) detail.assign(c, static_cast<size_t>(n));
    }
    PyErr_Clear();
  }
  // For the argument "limit", an error text "too big" becomes "argument 'limit': too big".
  std::string msg = std::string("argument '") + name + "': " + detail;
  // Some exception types cannot be built from one message (the Unicode
  // errors); those become their nearest base that can.
  PyObject* kind = t ? t.get() : PyExc_TypeError;
  if (PyType_Check(kind) && PyObject_IsSubclass(kind, PyExc_UnicodeError) == 1) {
    kind = PyExc_ValueError;
  }
  // The subclass test may itself have failed and left an error.
  PyErr_Clear();
  PyErr_SetString(kind, msg.c_str());
  return false;
}

// A sequence's __len__ is caller-controlled; reserve no more than a modest
// amount up front and let the vector grow past it.
size_t reserve_hint(Py_ssize_t n) { return static_cast<size_t>(std::min<Py_ssize_t>(n, 4096)); }

// The conv_opt_ functions treat a missing argument and None alike. The other converters need a
// non-null object and refuse None.
bool is_absent(PyObject* o) { return o == nullptr || o == Py_None; }

// Any sequence except a str.
bool as_sequence(PyObject* o, const char* name, Py_ssize_t* n) {
  // A str is a sequence of its characters, so "abc" would otherwise pass as three items.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) return conversion_error(o, name, "a sequence");
  *n = PySequence_Size(o);
  // A __len__ written in Python may raise; that error is kept and given the argument's name.
  if (*n < 0) return rename_error(name);
  return true;
}

// Fails for a str with lone surrogates, which have no UTF-8 form, and leaves the error for the
// caller to rename or clear. The bytes belong to the str object, so they are copied.
bool str_of(PyObject* o, std::string* out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  out->assign(s, static_cast<size_t>(n));
  return true;
}

// Converts every item of a sequence whose length n was already read with
// convert(item, &value), in order, into out.
template <class T, class Convert>
bool conv_items_of(PyObject* o, Py_ssize_t n, const char* name, std::vector<T>* out,
                   Convert&& convert) {
  // After a failure out holds the items converted so far, so a caller must not use it then.
  out->clear();
  out->reserve(reserve_hint(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // This is a new reference, so the item stays alive while convert runs Python code. If the
    // sequence has shrunk below n, the call raises and the whole conversion fails; items added
    // meanwhile are ignored.
    Ref item(PySequence_GetItem(o, i));
    if (!item) return rename_error(name);
    T value{};
    if (!convert(item, &value)) return false;
    out->push_back(std::move(value));
  }
  return true;
}

// The same for any sequence (not a str).
template <class T, class Convert>
bool conv_items(PyObject* o, const char* name, std::vector<T>* out, Convert&& convert) {
  Py_ssize_t n = 0;
  if (!as_sequence(o, name, &n)) return false;
  return conv_items_of(o, n, name, out, std::forward<Convert>(convert));
}

}  // namespace

// The slots in out are borrowed and live only as long as args and kwargs; a parameter that was not
// given stays null. out needs room for params.size() entries. Positional arguments go in first, so
// a keyword that meets a filled slot is a duplicate.
bool split_args(const char* method, PyObject* args, PyObject* kwargs, std::span<const Param> params,
                PyObject** out) {
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
  const size_t nparams = params.size();
  for (size_t i = 0; i < nparams; ++i) out[i] = nullptr;
  if (nargs > static_cast<Py_ssize_t>(nparams)) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", method,
                 static_cast<Py_ssize_t>(nparams), nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string k;
      // A str key can still lack a UTF-8 form. Its error is cleared so that both cases give the
      // same message.
      if (!PyUnicode_Check(key) || !str_of(key, &k)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", method);
        return false;
      }
      // nparams is no valid index, so it stands for a name that was not found.
      size_t idx = nparams;
      for (size_t i = 0; i < nparams; ++i) {
        if (k == params[i].name) {
          idx = i;
          break;
        }
      }
      if (idx == nparams) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", method,
                     k.c_str());
        return false;
      }
      // With parameters a and b, the call f(1, b=2) fills both slots, while f(1, a=2) finds slot 0
      // taken and fails.
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method,
                     k.c_str());
        return false;
      }
      out[idx] = value;
    }
  }
  for (size_t i = 0; i < nparams; ++i) {
    // An explicit None counts as given here; whether it is acceptable is up to the converter.
    if (params[i].required && out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", method,
                   params[i].name);
      return false;
    }
  }
  return true;
}

bool conv_str(PyObject* o, const char* name, std::string* out) {
  if (!PyUnicode_Check(o)) return conversion_error(o, name, "str");
  if (!str_of(o, out)) return rename_error(name);
  return true;
}

bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>* out) {
  if (is_absent(o)) {
    out->reset();
    return true;
  }
  // Converting into a local leaves out unchanged on failure; the other conv_opt_ functions do the
  // same.
  std::string s;
  if (!conv_str(o, name, &s)) return false;
  *out = std::move(s);
  return true;
}

bool conv_u64(PyObject* o, const char* name, uint64_t* out) {
  // Integers and objects with __index__; floats and None are refused.
  if (o == Py_None || PyFloat_Check(o) || !PyIndex_Check(o)) return conversion_error(o, name, "int");
  // True passes as 1, since bool is a kind of int. A user-defined __index__ may run any Python
  // code and raise.
  Ref i(PyNumber_Index(o));
  if (!i) return rename_error(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // All ones is both the error mark and the valid value 2^64 - 1, so a pending error must decide.
  // Both -1 and 2^64 end here with an OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return rename_error(name);
  *out = v;
  return true;
}

bool conv_opt_u64(PyObject* o, const char* name, std::optional<uint64_t>* out) {
  if (is_absent(o)) {
    out->reset();
    return true;
  }
  uint64_t v = 0;
  if (!conv_u64(o, name, &v)) return false;
  *out = v;
  return true;
}

bool conv_usize(PyObject* o, const char* name, size_t* out) {
  uint64_t v = 0;
  if (!conv_u64(o, name, &v)) return false;
  *out = static_cast<size_t>(v);
  return true;
}

namespace {

// A value that rounds past the f32 range becomes an infinity of its sign,
// as IEEE rounding gives (the plain cast would be undefined); callers that
// need finite values check.
float narrow_f32(double d) {
  // FLT_MAX is 2^128 - 2^104 and one ulp there is 2^104, so the halfway point is 2^128 - 2^103.
  // From that point on rounding gives infinity, while FLT_MAX + 2^102 still rounds down to
  // FLT_MAX.
  constexpr double kF32Overflow = 0x1p128 - 0x1p103;  // FLT_MAX + half an ulp
  // NaN and the infinities skip this branch, and the cast keeps them as they are.
  if (std::isfinite(d) && std::fabs(d) >= kF32Overflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// Whether o's type is exactly the named one (no subclass: a subclass may
// give other items than its buffer holds).
bool type_is(PyObject* o, const char* module, const char* qualname) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  // The module is compared as well, because a user's class may also be called ndarray or array.
  Ref q(PyType_GetQualName(Py_TYPE(o)));
  if (!q || PyUnicode_CompareWithASCIIString(q.get(), qualname) != 0) {
    PyErr_Clear();
    return false;
  }
  Ref m(PyObject_GetAttrString(type, "__module__"));
  const bool same = m && PyUnicode_Check(m.get()) &&
                    PyUnicode_CompareWithASCIIString(m.get(), module) == 0;
  // A failed attribute lookup just means no, so its error must not stay pending.
  PyErr_Clear();
  return same;
}

// The items of a one-dimensional contiguous buffer of f32 or f64 held by a
// numpy array, array.array or memoryview (exact types), whose items are
// the buffer's values: read from the buffer at once, with the values the
// item-by-item conversion gives. False, with nothing set, when o is none
// of those or its buffer is of another shape or type.
bool f32_items_of_buffer(PyObject* o, Py_ssize_t n, std::vector<float>* out) {
  if (!PyObject_CheckBuffer(o)) return false;
  if (Py_TYPE(o) != &PyMemoryView_Type && !type_is(o, "numpy", "ndarray") &&
      !type_is(o, "array", "array")) {
    return false;
  }
  Py_buffer view;
  // Asking for a shape without strides admits only C-contiguous data, so a stepped view such as
  // a[::2] is refused and read item by item. The format flag is needed to learn the item type.
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_ND) != 0) {
    PyErr_Clear();
    return false;
  }
  // The buffer protocol defines a null format as unsigned bytes.
  const std::string_view format = view.format == nullptr ? "B" : view.format;
  // The exact comparison leaves out formats with a byte-order prefix, such as ">f", whose bytes
  // may need swapping.
  const bool f32 = format == "f" && view.itemsize == 4;
  const bool f64 = format == "d" && view.itemsize == 8;
  // n came from the sequence length; if the buffer disagrees, the general path decides.
  const bool fits = (f32 || f64) && view.ndim == 1 && view.shape != nullptr && view.shape[0] == n;
  if (fits) {
    out->resize(static_cast<size_t>(n));
    const char* at = static_cast<const char*>(view.buf);
    for (size_t i = 0; i < out->size(); ++i) {
      if (f32) {
        float f;
        // The buffer may not be aligned for its item type, so the bytes are copied instead of read
        // through a float pointer.
        std::memcpy(&f, at + i * 4, 4);
        (*out)[i] = f;
      } else {
        double d;
        std::memcpy(&d, at + i * 8, 8);
        (*out)[i] = narrow_f32(d);
      }
    }
  }
  // Needed whether the buffer fits or not: an array.array cannot be resized while a view of it is
  // held.
  PyBuffer_Release(&view);
  return fits;
}

}  // namespace

bool conv_f32(PyObject* o, const char* name, float* out) {
  // A str or None would fail below too; refusing it here gives the message in the common form.
  if (o == Py_None || PyUnicode_Check(o)) return conversion_error(o, name, "float");
  // Also takes ints and objects with __float__ or __index__, whose methods may run Python code. A
  // result of -1.0 is valid unless an error is pending.
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return rename_error(name);
  *out = narrow_f32(d);
  return true;
}

bool conv_bool(PyObject* o, const char* name, bool* out) {
  // The ints 0 and 1 are refused. bool cannot be subclassed, so comparing with Py_True settles the
  // value.
  if (!PyBool_Check(o)) return conversion_error(o, name, "bool");
  *out = o == Py_True;
  return true;
}

bool conv_opt_bool(PyObject* o, const char* name, std::optional<bool>* out) {
  if (is_absent(o)) {
    out->reset();
    return true;
  }
  bool b = false;
  if (!conv_bool(o, name, &b)) return false;
  *out = b;
  return true;
}

bool conv_str_list(PyObject* o, const char* name, std::vector<std::string>* out) {
  return conv_items(o, name, out, [&](Ref& item, std::string* s) {
    return conv_str(item.get(), name, s);
  });
}

bool conv_opt_str_list(PyObject* o, const char* name,
                       std::optional<std::vector<std::string>>* out) {
  if (is_absent(o)) {
    out->reset();
    return true;
  }
  std::vector<std::string> v;
  if (!conv_str_list(o, name, &v)) return false;
  *out = std::move(v);
  return true;
}

bool conv_f32_list(PyObject* o, const char* name, std::vector<float>* out) {
  // A vector is hundreds of items: a list's are read in place, floats
  // without the general conversion, and a buffer of floats at once. Every
  // item meets the same checks in the same order as the general path, so
  // values and errors are the same.
  if (Py_TYPE(o) == &PyList_Type) {
    // Only exact lists get here: a subclass may override __len__ or __getitem__, which reading in
    // place would bypass.
    const Py_ssize_t n = PyList_Size(o);
    out->clear();
    out->reserve(reserve_hint(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Read again each time: converting an item may run code that shrinks
      // the list, which then fails as the general path does.
      PyObject* item = PyList_GetItem(o, i);
      if (item == nullptr) return rename_error(name);
      if (Py_TYPE(item) == &PyFloat_Type) {
        // An exact float converts without running Python code, so the borrowed item needs no
        // reference of its own.
        out->push_back(narrow_f32(PyFloat_AsDouble(item)));
        continue;
      }
      // Held while converted: its conversion may drop it from the list.
      Ref held(Py_NewRef(item));
      float f = 0.0f;
      if (!conv_f32(held.get(), name, &f)) return false;
      out->push_back(f);
    }
    return true;
  }
  Py_ssize_t n = 0;
  if (!as_sequence(o, name, &n)) return false;
  // When this is false, out is unchanged and no error is set, so the general path can start with
  // the same n.
  if (f32_items_of_buffer(o, n, out)) return true;
  return conv_items_of(o, n, name, out,
                       [&](Ref& item, float* f) { return conv_f32(item.get(), name, f); });
}

bool conv_opt_f32_list(PyObject* o, const char* name, std::optional<std::vector<float>>* out) {
  if (is_absent(o)) {
    out->reset();
    return true;
  }
  std::vector<float> v;
  if (!conv_f32_list(o, name, &v)) return false;
  *out = std::move(v);
  return true;
}

bool conv_str_pair_list(PyObject* o, const char* name,
                        std::vector<std::pair<std::string, std::string>>* out) {
  return conv_items(o, name, out, [&](Ref& item, std::pair<std::string, std::string>* p) {
    if (!PyTuple_Check(item.get())) return conversion_error(item.get(), name, "a tuple of two str");
    const Py_ssize_t m = PyTuple_Size(item.get());
    if (m != 2) {
      // conversion_error would only say "got tuple", which does not help when the length is what
      // is wrong.
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a tuple of two str, got %zd items",
                   name, m);
      return false;
    }
    Ref a(PySequence_GetItem(item.get(), 0)), b(PySequence_GetItem(item.get(), 1));
    if (!a || !b) return rename_error(name);
    return conv_str(a.get(), name, &p->first) && conv_str(b.get(), name, &p->second);
  });
}

bool conv_dict_list(PyObject* o, const char* name, std::vector<Ref>* out) {
  // The dicts are kept, not copied: each Ref keeps its dict alive after the sequence is gone, and
  // changes made to it later show through.
  return conv_items(o, name, out, [&](Ref& item, Ref* kept) {
    if (!PyDict_Check(item.get())) return conversion_error(item.get(), name, "a sequence of dict");
    *kept = std::move(item);
    return true;
  });
}

bool conv_opt_str_map(PyObject* o, const char* name,
                      std::optional<std::map<std::string, std::string>>* out) {
  if (is_absent(o)) {
    out->reset();
    return true;
  }
  if (!PyDict_Check(o)) return conversion_error(o, name, "dict");
  std::map<std::string, std::string> m;
  // A snapshot of the items: the conversions below cannot run Python code,
  // but the list keeps the keys and values alive whatever happens.
  Ref items(PyDict_Items(o));
  if (!items) return rename_error(name);
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from the snapshot, which lives until the function returns.
    PyObject* pair = PyList_GetItem(items.get(), i);
    std::string k, v;
    if (!conv_str(PyTuple_GetItem(pair, 0), name, &k) ||
        !conv_str(PyTuple_GetItem(pair, 1), name, &v)) {
      return false;
    }
    // The map sorts by key, so the dict's insertion order is lost.
    m.insert_or_assign(std::move(k), std::move(v));
  }
  *out = std::move(m);
  return true;
}

// Returns an owned reference, or an empty Ref when the key is missing. PyDict_GetItemString also
// suppresses lookup errors, so those look like a missing key.
Ref dict_item(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
  Py_XINCREF(v);
  return Ref(v);
}

// Invalid UTF-8 turns into replacement characters instead of an error, so stray bytes in a text do
// not fail a whole result.
PyObject* py_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}
PyObject* py_u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* py_i64(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* py_f64(double v) { return PyFloat_FromDouble(v); }
PyObject* py_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* py_none() { Py_RETURN_NONE; }

PyObject* py_str_list(const std::vector<std::string>& items) {
  // The slots start out null, and freeing a half-filled list skips them, so the early return in
  // the loop needs no cleanup.
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = py_str(items[i]);
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list.release();
}

PyObject* py_f32_list(std::span<const float> items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    // Widening is exact, so an f32 0.1 shows up in Python as 0.10000000149011612.
    PyObject* f = PyFloat_FromDouble(static_cast<double>(items[i]));
    if (f == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyObject* py_str_map(const std::map<std::string, std::string>& items) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [k, v] : items) {
    // PyDict_SetItem takes its own references, unlike PyList_SetItem, so the Refs must still
    // release these.
    Ref key(py_str(k)), value(py_str(v));
    if (!key || !value || PyDict_SetItem(d.get(), key.get(), value.get()) != 0) return nullptr;
  }
  return d.release();
}

// Takes over value in every case, even after an earlier failure, so a py_ call can be passed in
// unchecked. A null value marks the whole dict as failed, and finish() reports it.
DictBuilder& DictBuilder::set(const char* key, PyObject* value) {
  Ref v(value);
  if (failed_ || !d_) return *this;
  if (!v || PyDict_SetItemString(d_.get(), key, v.get()) != 0) failed_ = true;
  return *this;
}

PyObject* DictBuilder::finish() {
  if (failed_ || !d_) {
    // A failed value has usually left its own error, which tells more and is kept.
    if (!PyErr_Occurred()) raise_runtime("failed to build result");
    return nullptr;
  }
  return d_.release();
}

// Returns null so that callers can return its result directly. If the text cannot be built, the
// error from that attempt stands instead.
PyObject* raise_runtime(std::string_view text) {
  Ref msg(py_str(text));
  if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
  return nullptr;
}

PyObject* raise_no_memory() {
  // A fixed ASCII text: building it needs no more than a short str.
  PyErr_SetString(PyExc_MemoryError, "out of memory");
  return nullptr;
}

PyObject* raise_failure(const Failure& f) {
  if (f.out_of_memory) return raise_no_memory();
  return raise_runtime(f.text);
}

// For functions that report an error as -1 instead of null.
int raise_runtime_int(std::string_view text) {
  raise_runtime(text);
  return -1;
}

// state_ counts the shared borrows and is -1 during an exclusive one. Two shared borrows take it
// from 0 to 2; a negative value refuses.
bool BorrowFlag::try_shared() {
  int64_t cur = state_.load(std::memory_order_acquire);
  while (cur >= 0) {
    // A failed exchange reloads cur, so the loop judges the new value. The weak form may also fail
    // without a change, which just costs another round.
    if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool BorrowFlag::try_exclusive() {
  int64_t expected = 0;
  // Succeeds only from 0, so a single shared borrow is enough to refuse.
  return state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

// fetch_sub returns the count before the release, so 1 means that none is left.
void BorrowFlag::release_shared() {
  // The last holder wakes a closer waiting for the borrows to go; taking
  // the mutex orders the wake-up after the closer's look at the count.
  if (state_.fetch_sub(1, std::memory_order_acq_rel) == 1 && closing()) {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
}

void BorrowFlag::release_exclusive() {
  // The name must go before the state is freed; the other way round, the next exclusive holder
  // could have its name wiped here.
  exclusive_method_.store(nullptr, std::memory_order_release);
  state_.store(0, std::memory_order_release);
}

// Admits one closer at a time; a second one waits here for end_closing(). Once the flag is set,
// shared borrows from threads not yet inside the object wait in Borrow::take, so the count can run
// down to 0.
void BorrowFlag::begin_closing() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !closing(); });
  closing_.store(true, std::memory_order_release);
}

// The wait condition takes the borrow itself, so true means the caller already holds it and nobody
// can slip in between. False means d passed without success, and nothing is held.
bool BorrowFlag::take_exclusive_within(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return try_exclusive(); });
}

// The next closer and the waiting borrowers sleep on the same condition variable, so all must be
// woken. Changing the flag under the mutex keeps a waiter from missing it between its test and its
// sleep.
void BorrowFlag::end_closing() {
  std::lock_guard<std::mutex> lock(mu_);
  closing_.store(false, std::memory_order_release);
  cv_.notify_all();
}

// Another close may begin right after this returns, so the caller must test again.
void BorrowFlag::wait_while_closing() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !closing(); });
}

namespace {

// The innermost mark of this thread.
thread_local HeldMark* innermost_mark = nullptr;

std::string call_name(const BorrowFlag& f, const char* method) {
  return method == nullptr ? std::string("this call") : fmt::format("{}.{}()", f.owner(), method);
}

std::string shared_refusal(const BorrowFlag& f, bool nested) {
  // May be null: the name is set after the state is taken and cleared before it is freed, and a
  // refusal can fall in between.
  const char* m = f.exclusive_method();
  const std::string holder = m == nullptr ? std::string("another call") : fmt::format("its {}() call", m);
  // Retrying cannot help a nested call, since its own thread holds the borrow; it has to return
  // first.
  if (nested) {
    return fmt::format(
        "the {} object is borrowed exclusively by {}, from inside which this call was made on the "
        "same thread; call again after that call returns",
        f.owner(), holder);
  }
  return fmt::format(
      "the {} object is borrowed exclusively by {} on another thread; try again when it finishes",
      f.owner(), holder);
}

}  // namespace

// The marks of a thread form a stack linked through outer_. They must be destroyed on the thread
// that made them and in reverse order, or innermost_mark would point at a dead one.
HeldMark::HeldMark(const BorrowFlag* f) : flag_(f), outer_(innermost_mark) { innermost_mark = this; }

HeldMark::~HeldMark() { innermost_mark = outer_; }

// Sees only borrows that this thread has marked, from the innermost outwards.
bool held_by_this_thread(const BorrowFlag& f) {
  for (const HeldMark* m = innermost_mark; m != nullptr; m = m->outer_) {
    if (m->flag_ == &f) return true;
  }
  return false;
}

std::string exclusive_refusal(const BorrowFlag& f, const char* method) {
  const std::string call = call_name(f, method);
  // Asked first, because the state alone cannot tell this thread's borrow from another's.
  if (held_by_this_thread(f)) {
    return fmt::format(
        "{} was called from inside another call on the same {} object, which holds it borrowed "
        "until it returns; call it after that call returns",
        call, f.owner());
  }
  // The state may have changed since the refusal, so it serves for the message alone.
  const int64_t state = f.state();
  if (state < 0) {
    const char* m = f.exclusive_method();
    return fmt::format(
        "{} cannot run now: the {} object is borrowed exclusively by {} on another thread; try "
        "again when it finishes",
        call, f.owner(), m == nullptr ? std::string("another call") : fmt::format("a {}() call", m));
  }
  // A state of 1 reads "1 call ... when it finishes", and 3 reads "3 calls ... when they finish".
  return fmt::format(
      "{} cannot run now: the {} object is borrowed by {} {} on other threads; try again when {} "
      "finish{}",
      call, f.owner(), state, state == 1 ? "call" : "calls", state == 1 ? "it" : "they",
      state == 1 ? "es" : "");
}

// On success out holds the borrow until it is destroyed; on false a RuntimeError is set and out is
// unchanged. An exclusive request is answered at once, while a shared one may wait for a close on
// another thread.
bool Borrow::take(BorrowFlag& f, bool exclusive, const char* method, std::optional<Borrow>* out) {
  if (exclusive) {
    if (!f.try_exclusive()) {
      PyErr_SetString(PyExc_RuntimeError, exclusive_refusal(f, method).c_str());
      return false;
    }
    // Set only once the borrow is held, so a refused call cannot overwrite the holder's name.
    f.set_exclusive_method(method);
    out->emplace(Key{}, &f, true);
    return true;
  }
  // A thread already inside the object must not wait for a close: the closer waits for that
  // thread's borrow to go, and neither would move again.
  const bool nested = held_by_this_thread(f);
  while (true) {
    if (!nested && f.closing()) {
      // Waiting with the interpreter lock held would stall other Python threads, perhaps the
      // closer among them.
      AllowThreads released;
      f.wait_while_closing();
    }
    if (f.try_shared()) {
      out->emplace(Key{}, &f, false);
      return true;
    }
    // Refused while borrowed exclusively: a close this thread must wait
    // for, a borrow released meanwhile (asked again), or a refusal.
    if (!nested && f.closing()) continue;
    if (f.state() >= 0) continue;
    PyErr_SetString(PyExc_RuntimeError, shared_refusal(f, nested).c_str());
    return false;
  }
}

// The release must match the kind taken: release_exclusive stores 0, which would erase the count
// of other shared borrows.
Borrow::~Borrow() {
  if (exclusive_)
    flag_->release_exclusive();
  else
    flag_->release_shared();
}

// ---- stopping a released call ----------------------------------------------

StoppableRelease::StoppableRelease()
    : state_(PyEval_SaveThread()),
      thread_(std::this_thread::get_id()),
      next_poll_(std::chrono::steady_clock::now()) {
  // Installed last because poll() reads the members set above. next_poll_ starts at the present,
  // so the first poll already looks for signals.
  check_.emplace([this] { return poll(); });
}

// The order matters: the check goes first, so that no poll starts during the teardown, and the
// saved exception goes back only once the interpreter lock is held again. PyErr_Restore takes over
// its three references.
StoppableRelease::~StoppableRelease() {
  check_.reset();
  PyEval_RestoreThread(state_);
  if (type_ != nullptr) PyErr_Restore(type_, value_, traceback_);
}

bool StoppableRelease::poll() {
  if (stopped()) return true;
  // The saved state_ belongs to the thread that gave up the lock, so other threads only learn
  // whether a stop was already found.
  if (std::this_thread::get_id() != thread_) return false;
  constexpr auto kPollEvery = std::chrono::milliseconds(100);
  const auto now = std::chrono::steady_clock::now();
  if (now < next_poll_) return false;
  // Taking the lock can mean waiting for other Python threads, so it is rationed: of polls at 0,
  // 40 and 100 ms, only the first and the last look for signals.
  next_poll_ = now + kPollEvery;
  PyEval_RestoreThread(state_);
  // Runs pending Python signal handlers. CPython does this on the main thread only; elsewhere the
  // call finds nothing.
  if (PyErr_CheckSignals() != 0) {
    // The exception is kept here while the work winds down without the lock, and the destructor
    // raises it again.
    PyErr_Fetch(&type_, &value_, &traceback_);
    // A handler's exception is always set; a bare failure stops as Ctrl-C.
    if (type_ == nullptr) {
      type_ = PyExc_KeyboardInterrupt;
      // Restoring the error later consumes one reference.
      Py_INCREF(type_);
    }
    stopped_.store(true, std::memory_order_release);
  }
  // The lock is given up again even after a stop, since the caller's work is still running and the
  // destructor expects a saved state.
  state_ = PyEval_SaveThread();
  return stopped();
}

}  // namespace zorvadb::python
