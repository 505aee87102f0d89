#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovrin {

// What kind of failure an error is, so that callers branch on kinds and never on texts.
// Wrapping keeps the inner error, and Is() looks through the whole chain.
enum class ErrorKind {
  kGeneric,
  kNotFound,         // a file or object that does not exist
  kIO,               // a file-system or pipe failure
  kTimeout,          // a time limit was reached
  kRefused,          // connection refused
  kReset,            // connection reset by the peer
  kClosedEarly,      // the peer closed before a whole answer arrived
  kNameNotResolved,  // host name lookup failed
  kTransport,        // any other network or TLS failure
  kDatabase,         // an error reported by the MySQL server or client library
  kInvalid,          // bad input: configuration, JSON, identifiers
  kCancelled,        // stopped on purpose by the caller (a request no longer wanted)
  kResource,         // out of memory (or another resource) for the work asked
  kCredentials,      // the web service refused the shop's code and token (HTTP 401, 403)
};

// An error value: the full user-facing (Portuguese) text, a kind, an optional numeric code
// (errno, a MySQL error number, a libcurl code) and the inner error it wraps, if any.
// Copyable and cheap to move; the inner chain is shared and immutable.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "prefix: inner", keeping `inner` reachable through inner() and Is().
  static Error Wrap(std::string_view prefix, Error inner);
  // prefix + inner text with no separator (for texts such as "Erro MySQL: " + error where the
  // separator is part of the prefix), keeping `inner` reachable.
  static Error WrapRaw(std::string_view prefix, Error inner);

  const std::string& message() const { return message_; }
  // The kind of this error, or of the innermost wrapped error when this one is generic.
  ErrorKind kind() const;
  int code() const { return code_; }
  const Error* inner() const { return inner_.get(); }
  // True when this error or any error it wraps has kind `k`.
  bool Is(ErrorKind k) const;

 private:
  std::string message_;
  ErrorKind kind_;
  int code_;
  std::shared_ptr<const Error> inner_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for returning failures: `return Fail("texto")`, `return Fail(ErrorKind::kIO, "...")`.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric, int code = 0) {
  return std::unexpected<Error>(Error(std::move(message), kind, code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error inner) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(inner)));
}

}  // namespace ovrin

template <>
struct fmt::formatter<ovrin::Error> : fmt::formatter<std::string_view> {
  auto format(const ovrin::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
