#pragma once
// A result that can come back together with an error: work that stopped part-way
// still reports what it did (a failed calibration's report, the settings whose
// read-back failed, what a stopped restore wrote), so nothing done goes unseen.
// It reads like a Result: true without an error, error() when there is one, and
// * / -> reach the result, which an error may or may not come with.
#include <optional>
#include <utility>

#include "core/error.h"

namespace nx7::core {

template <class T>
class Partial {
 public:
  Partial(T value) : value_(std::move(value)) {}                                   // NOLINT: like Result
  Partial(std::unexpected<Error> e) : error_(std::move(e).error()) {}              // NOLINT: like Result
  Partial(Result<T> r) {                                                           // NOLINT: like Result
    if (r) value_ = std::move(*r);
    else error_ = std::move(r).error();
  }
  // Failed after part of the work: what was done and why it stopped.
  Partial(std::optional<T> done, Error e) : value_(std::move(done)), error_(std::move(e)) {}

  explicit operator bool() const { return !error_; }
  bool has_value() const { return !error_; }
  const Error& error() const { return *error_; }
  // Always there without an error; with one only when work was done before it.
  bool hasResult() const { return value_.has_value(); }
  const std::optional<T>& result() const { return value_; }

  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return *std::move(value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace nx7::core
