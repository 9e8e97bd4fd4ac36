// Errors are values.
//
// Every fallible function returns `Result<T>` (= std::expected<T, Error>). An
// `Error` is a cheap, immutable chain of nodes: the outermost node holds the
// full message (context already joined with the cause's text, the way "%w"
// formats read in the protocol documents), the inner nodes keep the causes.
//
// Identity survives wrapping: shared error values are `ErrorKind` constants
// (one static object each); `err.is(kConnectionLost)` walks the chain. An
// `Issue` (stable code + named arguments) can sit anywhere in the chain and is
// found by `err.issue()`. System failures keep their errno (`err.errnum()`).
//
// Usage:
//
//   Result<Config> load(const std::string& path) {
//     auto bytes = TRY_CTX(ReadFile(path), "reading config {}: {}", path);
//     ...
//   }
//
// (libstdc++ 12 has no monadic operations on std::expected; TRY_CTX is the
// one way to add context while propagating.)
//
//   Result<void> step() {
//     TRY(other());                     // propagates other()'s error unchanged
//     if (bad) return Fail(kNoAccount); // a shared error value
//     return {};
//   }
#pragma once

#include <cerrno>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nv {

// A stable, translatable error code with named text arguments.
struct Issue {
  std::string code;
  std::map<std::string, std::string> args;  // map-like: written with sorted keys

  bool operator==(const Issue&) const = default;
};

// The identity of a shared error value. Define each as one object with static
// storage duration (`inline const ErrorKind kFoo{"message"};`); errors are
// compared by the address of their kind, never by text.
struct ErrorKind {
  std::string_view message;
};

class Error {
 public:
  // A plain error with a message and nothing else.
  explicit Error(std::string message);
  // The shared error value `kind`.
  Error(const ErrorKind& kind);  // NOLINT: implicit on purpose, `return Fail(kX)` reads well

  // A system error: message is strerror(errnum); keeps the number.
  static Error FromErrno(int errnum);
  // `message` + ": " + strerror(errnum), keeping the number.
  static Error FromErrno(int errnum, std::string_view context);

  // The full text of the error (context and causes already joined).
  const std::string& message() const;

  // True when this error or one it wraps is `kind`.
  bool is(const ErrorKind& kind) const;
  // The errno of the innermost system error in the chain, or 0.
  int errnum() const;
  // The first Issue found walking from the outside in, or null.
  const Issue* issue() const;
  // The first kind found walking from the outside in, or null.
  const ErrorKind* kind() const;
  // The wrapped error, if any.
  std::optional<Error> cause() const;

  // Wraps `cause` under a new message (which normally already contains the
  // cause's text). Identity, errno and Issue of the cause stay reachable.
  static Error Wrap(std::string message, Error cause);
  // The same, and the wrapper is `kind` as well: the error is then both
  // `kind` and whatever `cause` is (a caller's verdict on a failure whose own
  // identity must stay visible).
  static Error Wrap(const ErrorKind& kind, std::string message, Error cause);
  // Attaches an Issue; the message stays the cause's message.
  static Error WithIssue(Issue issue, Error cause);
  // An error that is `kind` for matching but reads `message` (for shared
  // values whose text carries details).
  static Error OfKind(const ErrorKind& kind, std::string message);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected<Error>(Error(k)); }

// A new plain error from a format: Errorf("bad name {}", n).
template <typename... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wraps `cause` with a formatted context; the cause's message is passed as the
// last format argument, so "{}: {}" reads like the documents' "%s: %w":
//   Wrapf(err, "reading config {}: {}", path)
template <typename... A>
Error Wrapf(Error cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
  std::string msg = fmt::format(f, std::forward<A>(a)..., cause.message());
  return Error::Wrap(std::move(msg), std::move(cause));
}

// `withIssue(code, args, err)`.
Error WithIssue(std::string code, std::map<std::string, std::string> args, Error cause);

// The current errno as an Error.
inline Error LastErrno() { return Error::FromErrno(errno); }

}  // namespace nv

// Propagates the error of a Result, else yields its value. Works for
// Result<void> (yields nothing).
#define TRY(...)                                                   \
  ({                                                               \
    auto&& nv_try_r_ = (__VA_ARGS__);                              \
    if (!nv_try_r_) [[unlikely]]                                   \
      return ::std::unexpected<::nv::Error>(                       \
          ::std::move(nv_try_r_).error());                         \
    ::std::move(nv_try_r_).value();                                \
  })

// Like TRY, but wraps the error with a context format whose last "{}" receives
// the cause's message: TRY_CTX(f(), "reading config {}: {}", path).
#define TRY_CTX(expr, ...)                                         \
  ({                                                               \
    auto&& nv_try_r_ = (expr);                                     \
    if (!nv_try_r_) [[unlikely]]                                   \
      return ::std::unexpected<::nv::Error>(::nv::Wrapf(           \
          ::std::move(nv_try_r_).error(), __VA_ARGS__));           \
    ::std::move(nv_try_r_).value();                                \
  })

// For results that must not fail (a programming error otherwise): aborts with
// the message.
#define MUST(...)                                                  \
  ({                                                               \
    auto&& nv_must_r_ = (__VA_ARGS__);                             \
    if (!nv_must_r_) [[unlikely]]                                  \
      ::nv::detail::MustFailed(nv_must_r_.error(), #__VA_ARGS__);  \
    ::std::move(nv_must_r_).value();                               \
  })

namespace nv::detail {
[[noreturn]] void MustFailed(const Error& e, const char* expr);
}
