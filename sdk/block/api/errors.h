// The error vocabulary of API methods: whether a failure is the caller's fault
// and, if so, which kind. The transport turns the classes into statuses.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace sdk::block::api {

// The four error classes, compared by identity. A handler wraps one of them to
// choose the status of its failure (400, 404, 413, 409).
inline constexpr base::Sentinel ErrInvalidInput{"invalid input"};
inline constexpr base::Sentinel ErrNotFound{"not found"};
inline constexpr base::Sentinel ErrTooLarge{"too large"};
inline constexpr base::Sentinel ErrConflict{"conflict"};

// InputError says the caller's input was wrong. It reads as its cause alone
// and always counts as ErrInvalidInput, while the cause stays reachable, so a
// sentinel inside it can still be found.
class InputError : public base::ErrorNode {
 public:
  explicit InputError(base::Error err = {}) : err_{std::move(err)} {}

  std::string message() const override { return err_[0] ? err_[0].message() : std::string("invalid input"); }
  std::span<const base::Error> causes() const override {
    return err_[0] ? std::span<const base::Error>(err_) : std::span<const base::Error>();
  }
  bool is(const base::Error& target) const override { return target == ErrInvalidInput; }

  const base::Error& Err() const { return err_[0]; }
  const base::Error& Unwrap() const { return err_[0]; }

 private:
  base::Error err_[1];
};

// NewInputError wraps err (which may be nil) as an InputError.
inline base::Error NewInputError(base::Error err) { return base::MakeError<InputError>(std::move(err)); }

// inputErrorf formats like base::Errorf (Error arguments stay reachable) and
// returns the result as an InputError.
template <class... Args>
base::Error inputErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewInputError(base::Errorf(format, std::forward<Args>(args)...));
}

}  // namespace sdk::block::api
