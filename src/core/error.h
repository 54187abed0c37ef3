#pragma once
// Errors are values: a user-facing message, an optional sentinel identity and an
// optional wrapped cause, so callers can recognise a sentinel through wrapping.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nx7::core {

// A sentinel is identified by its address; its text is the message it produces.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(const Sentinel& s) : msg_(s.text), id_(&s) {}  // NOLINT: sentinels convert implicitly

  const std::string& message() const { return msg_; }
  // True when this error or any error it wraps is the sentinel.
  bool is(const Sentinel& s) const;
  const Sentinel* sentinel() const { return id_; }
  const std::shared_ptr<const Error>& cause() const { return cause_; }

  // "context: cause", the cause stays recognisable.
  static Error wrap(std::string context, Error cause);
  // A new message that still wraps the cause for identity (like fmt's %w).
  static Error withMessage(std::string message, Error cause);

 private:
  std::string msg_;
  const Sentinel* id_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
  friend Error join(const std::vector<Error>& errs);
};

inline bool is(const Error& e, const Sentinel& s) { return e.is(s); }

// Several independent failures: one message per line; each stays recognisable.
Error join(const std::vector<Error>& errs);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected(Error(s)); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Shared sentinels.
inline constexpr Sentinel kCancelled{"cancelled"};
inline constexpr Sentinel kDeadline{"deadline exceeded"};

}  // namespace nx7::core
