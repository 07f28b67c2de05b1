#pragma once
// The program's one error type: a message with a chain of causes.
//
// An Error is a value. Context is added on the outside with `context`, so the
// outermost message is what the user reads first and the causes follow it,
// innermost last (the "Caused by:" list of the error report).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay {

class Error {
 public:
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // An operating-system error in the form "No such file or directory (os error 2)".
  static Error from_errno(int err);
  // The same, read from errno now.
  static Error last_os_error();

  // A new error whose outermost message is `outer`, with this error as its cause.
  [[nodiscard]] Error context(std::string outer) const&;
  [[nodiscard]] Error context(std::string outer) &&;

  // The outermost message.
  const std::string& message() const { return chain_.back(); }
  // Every message, outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // Every message on one line, outermost first, separated by ": ".
  std::string joined() const;
  // The causes below the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.rbegin() + 1, chain_.rend()}; }
  // The OS error number when the innermost cause came from the system, else 0.
  int os_code() const { return os_code_; }

  // The report the process prints after "Error: ": the message, then
  // "Caused by:" and the causes (numbered when there are two or more).
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;  // innermost first
  int os_code_ = 0;
};

// A lack of what the system lends a process, as opposed to a fault of the
// request or of the thing it named: the same request may succeed a moment
// later. Answers name it with `shortage_text`, never with the system's own text.
enum class Shortage {
  descriptors,  // EMFILE, ENFILE
  memory,       // ENOMEM
  processes,    // EAGAIN from starting a process (its limit, or memory for it)
};

// The shortage behind an OS error number, or none. EAGAIN counts only with
// `starting_process`: elsewhere it means "try again" for its own reasons.
std::optional<Shortage> shortage_of(int os_code, bool starting_process = false);
// The same for an error whose innermost cause came from the system.
inline std::optional<Shortage> shortage_of(const Error& error, bool starting_process = false) {
  return shortage_of(error.os_code(), starting_process);
}
// "too many open files", "out of memory", "too many processes".
std::string_view shortage_text(Shortage shortage);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds `outer` as context to the error of a failed result.
template <class T>
Result<T> with_context(Result<T>&& r, std::string outer) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r.error()).context(std::move(outer)));
}

}  // namespace relay

// `RELAY_TRY(var, expr)` declares `var` with the value of a successful `expr`,
// or returns its error from the enclosing function. `RELAY_CHECK(expr)` does
// the same for results without a value. The CO_ forms are for coroutines.
#define RELAY_CONCAT_INNER(a, b) a##b
#define RELAY_CONCAT(a, b) RELAY_CONCAT_INNER(a, b)
#define RELAY_TRY_IMPL(tmp, var, expr, ret)                   \
  auto tmp = (expr);                                          \
  if (!tmp) ret std::unexpected(std::move(tmp).error());      \
  auto var = std::move(*tmp)
#define RELAY_TRY(var, expr) RELAY_TRY_IMPL(RELAY_CONCAT(relay_try_, __LINE__), var, expr, return)
#define RELAY_CO_TRY(var, expr) RELAY_TRY_IMPL(RELAY_CONCAT(relay_try_, __LINE__), var, expr, co_return)
#define RELAY_CHECK(expr)                                                     \
  do {                                                                        \
    auto relay_check_ = (expr);                                               \
    if (!relay_check_) return std::unexpected(std::move(relay_check_).error()); \
  } while (0)
#define RELAY_CO_CHECK(expr)                                                     \
  do {                                                                           \
    auto relay_check_ = (expr);                                                  \
    if (!relay_check_) co_return std::unexpected(std::move(relay_check_).error()); \
  } while (0)
