// The PAM account check, as the login server's account checker uses it: a
// transaction for one service and user, its account-management step and
// its end. The binding to the system's PAM library is not built yet, so
// Start answers "unsupported operation".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace internal::pam {

// A failure PAM itself reported, with its code and its text.
class Error final : public base::ErrorNode {
 public:
  Error(int code, std::string text) : Code(code), Text(std::move(text)) {}
  std::string message() const override { return Text; }
  int Code;
  std::string Text;
};

// One PAM transaction.
class Handle {
 public:
  virtual ~Handle() = default;
  // pam_acct_mgmt: whether the account may be used now.
  virtual base::Error AccountManagement() = 0;
  // pam_end; called once, after the steps.
  virtual base::Error End() = 0;
};

// Starts a transaction for service and user.
base::Result<std::unique_ptr<Handle>> Start(std::string_view service, std::string_view user);

}  // namespace internal::pam
