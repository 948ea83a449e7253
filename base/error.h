// Errors as values.
//
// An Error is a cheap, shared, immutable handle to an error node. A
// default-constructed Error is "no error" (nil): it tests false. Functions that
// only succeed or fail return Error; functions that produce a value return
// Result<T> (std::expected<T, Error>), whose error is never nil.
//
// Errors form chains: Wrap, Errorf and Join make nodes whose causes stay
// reachable. Is finds a sentinel anywhere in the chain by identity; As finds a
// node of a given C++ type. A node may carry an API error code and an
// HTTP-like status (CodeOf, StatusOf); the codes themselves are defined by the
// API contract.
//
//   inline constexpr base::Sentinel ErrNotFound{"not found"};
//   return base::Errorf("opening {}: {}", base::Quote(path), err);  // err stays reachable
//   if (base::Is(err, ErrNotFound)) ...
//   if (auto* e = base::As<InputError>(err)) ...
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error;

// ErrorNode is the interface every error implements. Subclass it for typed
// errors and create them with MakeError<T>(...).
//
// Nodes are owned through the shared handles that MakeError makes (which
// destroy the concrete type), or live for the whole program (Sentinel), so the
// destructor is not virtual: that keeps a sentinel trivially destructible and
// constant-initialised.
class ErrorNode {
 public:
  // The full text of the error, causes included.
  virtual std::string message() const = 0;
  // The direct causes (none, one, or several for joined errors).
  virtual std::span<const Error> causes() const { return {}; }
  // Custom identity: return true when this error should count as target.
  virtual bool is(const Error& target) const;
  // An API error code ("not_found"), or empty when this node carries none.
  virtual std::string_view code() const { return {}; }
  // An HTTP-like status, or 0 when this node carries none.
  virtual int status() const { return 0; }

 protected:
  constexpr ErrorNode() = default;
  ~ErrorNode() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}
  // Lets `return std::unexpected(err)` and JOV_ASSIGN_OR_RETURN work in functions that return Error.
  Error(std::unexpected<Error> u) : node_(std::move(u.error().node_)) {}  // NOLINT

  explicit operator bool() const { return node_ != nullptr; }
  bool nil() const { return node_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string message() const;
  std::span<const Error> causes() const;
  const ErrorNode* node() const { return node_.get(); }

  // Identity: two handles are equal when they share one node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Unexpected makes the error side of a Result: `return base::Unexpected(err);`.
inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// New makes a plain error with a fixed text. Each call makes a distinct identity.
Error New(std::string message);

// Sentinel is an error declared once, at namespace scope, and compared by
// identity:
//
//   inline constexpr base::Sentinel ErrNotFound{"not found"};    // in a header
//   constinit const base::Sentinel ErrClosed{"spool closed"};    // in a .cpp
//
// It is constant-initialised and never destroyed, so declaring one runs no
// code when the program starts. Each object is its own identity, whatever its
// text; the Errors it converts to all refer to it without owning it. It has
// no causes: an error declared with one stays an Errorf chain.
class Sentinel final : public ErrorNode {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string message() const override { return std::string(text_); }

  operator Error() const& { return Error(std::shared_ptr<const ErrorNode>(std::shared_ptr<const void>(), this)); }
  // A temporary sentinel has no lasting identity: declare it, or use New.
  operator Error() const&& = delete;

 private:
  std::string_view text_;
};

namespace detail {
// An argument that may become a cause must outlive the error: a Sentinel
// passed as a temporary would leave a handle to a dead object.
template <class A>
concept NotTemporarySentinel = !std::same_as<std::remove_cvref_t<A>, Sentinel> || std::is_lvalue_reference_v<A>;
}  // namespace detail

// Wrap returns "phrase: cause" with cause reachable; nil when cause is nil.
Error Wrap(Error cause, std::string_view phrase);

// Join combines errors (nil ones skipped) into one whose text is their texts
// on separate lines; nil when all are nil.
Error Join(std::span<const Error> errs);
template <class... E>
  requires(((std::same_as<std::remove_cvref_t<E>, Error> || std::same_as<std::remove_cvref_t<E>, Sentinel>) &&
            detail::NotTemporarySentinel<E>) &&
           ...)
Error Join(E&&... errs) {
  const Error list[] = {errs...};
  return Join(std::span<const Error>(list));
}

// WithCode returns err carrying an API error code and status; nil when err is nil.
Error WithCode(Error err, std::string_view code, int status);

// MakeError creates a typed error node.
template <std::derived_from<ErrorNode> T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Is reports whether target occurs in err's chain (depth first), by identity
// or by a node's own is().
bool Is(const Error& err, const Error& target);

// As returns the first node of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err);

// CodeOf returns the first API code in the chain, or empty.
std::string_view CodeOf(const Error& err);
// StatusOf returns the first status in the chain, or 0.
int StatusOf(const Error& err);

namespace detail {
Error MakeFormatted(std::string message, std::vector<Error> causes);
const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode*, const void*), const void* arg);

template <class A>
void CollectError(std::vector<Error>& out, const A& a) {
  if constexpr (std::same_as<std::remove_cvref_t<A>, Error>) {
    if (a) out.push_back(a);
  } else if constexpr (std::same_as<std::remove_cvref_t<A>, Sentinel>) {
    out.push_back(a);
  }
}
}  // namespace detail

// Errorf formats with fmt syntax; every Error argument is printed as its text
// and becomes a wrapped cause (Go's "%w"). A nil Error prints "<nil>".
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args);

template <class T>
const T* As(const Error& err) {
  const ErrorNode* node = detail::FindNode(
      err, [](const ErrorNode* n, const void*) { return dynamic_cast<const T*>(n) != nullptr; }, nullptr);
  return node ? dynamic_cast<const T*>(node) : nullptr;
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

template <>
struct fmt::formatter<base::Sentinel> : fmt::formatter<std::string_view> {
  auto format(const base::Sentinel& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

namespace base {
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  static_assert((detail::NotTemporarySentinel<Args> && ...),
                "a temporary Sentinel has no lasting identity: declare it, or use New");
  std::vector<Error> causes;
  (detail::CollectError(causes, args), ...);
  return detail::MakeFormatted(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}
}  // namespace base

// JOV_ASSIGN_OR_RETURN(lhs, expr): evaluates a Result; on error returns it
// from the enclosing function (which returns Error or Result<U>), else moves
// its value into lhs, a declaration ("auto x") or an existing object ("x").
//
//   JOV_ASSIGN_OR_RETURN(auto n, ParseCount(text));
//   JOV_ASSIGN_OR_RETURN(out.name, ReadName(r));
//
// It is a statement of its own, never part of a larger expression, so an
// early return cannot skip the destruction of temporaries that a braced
// initialiser or a function call had already built.
#define JOV_ASSIGN_OR_RETURN(lhs, ...) \
  JOV_ASSIGN_OR_RETURN_IMPL_(JOV_CONCAT_(jov_result_, __LINE__), lhs, __VA_ARGS__)
#define JOV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...)                         \
  auto&& tmp = (__VA_ARGS__);                                            \
  if (!tmp) return ::base::Unexpected(std::move(tmp).error());          \
  lhs = std::move(tmp).value()
#define JOV_CONCAT_(a, b) JOV_CONCAT_IMPL_(a, b)
#define JOV_CONCAT_IMPL_(a, b) a##b

// JOV_RETURN_IF_ERROR(expr): evaluates a Result; on error returns it, and
// drops the value otherwise.
#define JOV_RETURN_IF_ERROR(...)                                         \
  do {                                                                   \
    auto&& jov_result_ = (__VA_ARGS__);                                  \
    if (!jov_result_) return ::base::Unexpected(std::move(jov_result_).error()); \
  } while (0)

// JOV_CHECK_ERR(expr): evaluates an Error; when not nil returns it.
#define JOV_CHECK_ERR(...)                                            \
  do {                                                                \
    ::base::Error jov_check_err_ = (__VA_ARGS__);                     \
    if (jov_check_err_) return ::base::Unexpected(std::move(jov_check_err_)); \
  } while (0)
