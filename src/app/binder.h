#pragma once
// Bound methods from plain functions. A method is a function whose first
// parameter is the object it runs on and whose other parameters are the page's
// arguments in order; the binder decodes each argument by its parameter's type
// (with the checks below) and turns the function's result into the answer, so a
// new method is one line in the table.
//
//   Parameter                what the page must send
//   int64_t (any integer)    a whole number within the type's range
//   bool                     true or false
//   std::string              a text
//   a record (from_json)     an object; every number in it whole and within its member's type
//   json                     anything (null when missing); the method checks it
//
//   Result                   answer
//   void, Result<>           null (or the error)
//   Result<T>, T             T as JSON (or the error)
//   Partial<T>               T as JSON, or the error with T as JSON when it came too
//   std::optional<T>         T as JSON, or null
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/shell_iface.h"

namespace nx7::app {

// The argument list of one call, read by position. Failures name the method and
// the argument: "<method>: argument <n> must be a text".
class Args {
 public:
  // list is the call's argument array (anything else counts as no arguments).
  Args(const std::string& method, const json& list) : method_(method), a_(list) {}

  Result<int64_t> integer(size_t i) const;
  Result<bool> boolean(size_t i) const;
  Result<std::string> text(size_t i) const;
  template <class T>
  Result<T> record(size_t i) const;

  // By the parameter type (the table above).
  template <class T>
  Result<T> get(size_t i) const;

 private:
  Result<const json*> at(size_t i) const;
  // The argument as an object whose numbers are all whole.
  Result<json> wholeObject(size_t i) const;
  // A member the record could not hold: "<method>: argument <n>: <path> is out of range".
  std::optional<std::string> narrowed(size_t i, const json& in, const json& back) const;
  std::string argument(size_t i) const;

  const std::string& method_;
  const json& a_;
};

template <class T>
Result<T> Args::record(size_t i) const {
  auto in = wholeObject(i);
  if (!in) return std::unexpected(in.error());
  T out;
  try {
    out = in->template get<T>();
  } catch (const json::exception&) {
    return core::fail(argument(i) + " is malformed");
  }
  if (auto e = narrowed(i, *in, json(out))) return core::fail(*e);
  return out;
}

template <class T>
Result<T> Args::get(size_t i) const {
  if constexpr (std::same_as<T, bool>) {
    return boolean(i);
  } else if constexpr (std::same_as<T, std::string>) {
    return text(i);
  } else if constexpr (std::same_as<T, json>) {
    // Passed on as sent, for methods that check their arguments themselves; missing is null.
    if (!a_.is_array() || i >= a_.size()) return json(nullptr);
    return a_[i];
  } else if constexpr (std::integral<T>) {
    auto v = integer(i);
    if (!v) return std::unexpected(v.error());
    if (!std::in_range<T>(*v)) return core::fail(argument(i) + " is out of range");
    return static_cast<T>(*v);
  } else {
    static_assert(std::is_class_v<T>, "a bound method's argument is an integer, bool, text or record");
    return record<T>(i);
  }
}

namespace bind_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};
template <class T>
struct IsPartial : std::false_type {};
template <class T>
struct IsPartial<core::Partial<T>> : std::true_type {};

template <class T>
json value(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (IsOptional<V>::value) {
    return v ? value(*std::forward<T>(v)) : json(nullptr);
  } else {
    return json(std::forward<T>(v));
  }
}

// The answer to a method's result.
template <class R>
CallResult answer(R&& r) {
  using V = std::remove_cvref_t<R>;
  if constexpr (std::same_as<V, core::Result<>>) {
    if (!r) return std::unexpected(r.error());
    return json(nullptr);
  } else if constexpr (IsResult<V>::value) {
    if (!r) return std::unexpected(r.error());
    return value(*std::forward<R>(r));
  } else if constexpr (IsPartial<V>::value) {
    if (r) return value(*std::forward<R>(r));
    if (!r.hasResult()) return std::unexpected(r.error());
    return CallResult(value(*r), r.error());
  } else {
    return value(std::forward<R>(r));
  }
}

// The object a method runs on and its parameters, from a member function or a
// lambda taking the object first.
template <class Target, class R, class... P>
struct Sig {
  using target = Target;
  using result = R;
  using params = std::tuple<std::remove_cvref_t<P>...>;
};
template <class F>
struct MemberSig;
template <class R, class C, class... P>
struct MemberSig<R (C::*)(P...)> : Sig<C, R, P...> {};
template <class R, class C, class... P>
struct MemberSig<R (C::*)(P...) const> : Sig<C, R, P...> {};
template <class F>
struct CallSig;
template <class R, class L, class T, class... P>
struct CallSig<R (L::*)(T&, P...) const> : Sig<T, R, P...> {};

template <class F>
struct Signature : CallSig<decltype(&F::operator())> {};
template <class F>
  requires std::is_member_function_pointer_v<F>
struct Signature<F> : MemberSig<F> {};

// Decodes the arguments in order: the first that does not fit is the one reported.
template <class Params, size_t K = 0>
std::optional<core::Error> decode(const Args& args, Params& values) {
  if constexpr (K == std::tuple_size_v<Params>) {
    return std::nullopt;
  } else {
    auto v = args.get<std::tuple_element_t<K, Params>>(K);
    if (!v) return v.error();
    std::get<K>(values) = std::move(*v);
    return decode<Params, K + 1>(args, values);
  }
}

template <class S, class F, size_t... I>
CallResult run(const F& f, typename S::target& target, const Args& args, std::index_sequence<I...>) {
  typename S::params values;
  if (auto fault = decode(args, values)) return std::unexpected(std::move(*fault));
  if constexpr (std::is_void_v<typename S::result>) {
    std::invoke(f, target, std::get<I>(std::move(values))...);
    return json(nullptr);
  } else {
    return answer(std::invoke(f, target, std::get<I>(std::move(values))...));
  }
}

}  // namespace bind_detail

// A bound method's body. Targets is a tuple of references to the objects methods
// run on; each method picks its own by type.
template <class Targets>
using Bound = std::function<CallResult(const Targets& targets, const Args& args)>;

template <class Targets, class F>
Bound<Targets> bindMethod(F f) {
  using S = bind_detail::Signature<F>;
  constexpr size_t n = std::tuple_size_v<typename S::params>;
  return [f = std::move(f)](const Targets& targets, const Args& args) -> CallResult {
    return bind_detail::run<S>(f, std::get<typename S::target&>(targets), args, std::make_index_sequence<n>{});
  };
}

}  // namespace nx7::app
