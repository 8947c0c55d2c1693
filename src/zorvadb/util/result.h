// Result<T, E>: the value of an operation or the error that stopped it.
//
// Errors are values in this code base: nothing throws. A Result must be
// looked at; dropping one is a compile error (-Werror=unused-result). Steps
// whose failure must not fail their caller consume it with log_if_error.
//
//   ZORVA_TRY(expr)                 returns expr's error, if any, from the
//                                   enclosing function (expr evaluated once).
//   ZORVA_ASSIGN_OR_RETURN(lhs, e)  like ZORVA_TRY, then moves the value into
//                                   lhs (which may be a declaration).
//
// An error of one type is returned from a function of another when the
// caller's error type is constructible from it (IoError -> ZorvaError).
#pragma once

#include <expected>
#include <utility>

namespace zorvadb {

class ZorvaError;

template <class T = void, class E = ZorvaError>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  using Base = std::expected<T, E>;

  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}

  bool ok() const { return this->has_value(); }
};

// Wraps an error for returning through a Result.
template <class E>
std::unexpected<std::decay_t<E>> Err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace zorvadb

#define ZORVA_CONCAT_INNER_(a, b) a##b
#define ZORVA_CONCAT_(a, b) ZORVA_CONCAT_INNER_(a, b)

#define ZORVA_TRY(expr)                                          \
  do {                                                           \
    auto&& zorva_try_r_ = (expr);                                \
    if (!zorva_try_r_.has_value())                               \
      return ::std::unexpected(std::move(zorva_try_r_).error()); \
  } while (0)

#define ZORVA_ASSIGN_OR_RETURN(lhs, expr) \
  ZORVA_ASSIGN_OR_RETURN_IMPL_(ZORVA_CONCAT_(zorva_aor_, __LINE__), lhs, expr)

#define ZORVA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                      \
  if (!tmp.has_value())                                   \
    return ::std::unexpected(std::move(tmp).error());     \
  lhs = std::move(tmp).value()
