// The account side of the login server: the account socket that receives
// the login server's hand-offs, its default place, and the check whether an
// account may log in.
//
// The login server itself is not built yet, so no account listener opens:
// OpenAccountListener answers "unsupported operation" for a login-server
// endpoint until it is.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/pam/pam.h"
#include "internal/server/lifecycle/config.h"

namespace internal::loginserver {

// The only peer whose hand-offs an account socket accepts.
inline constexpr int kTrustedUID = 0;
inline constexpr std::string_view kDefaultPAMService = "jov-login-server";

using LookupFunc = std::function<base::Result<int>(std::string_view name)>;

// The user ID of the named account in the system's user database.
base::Result<int> lookupUID(std::string_view name);

class accountListener final : public server::lifecycle::Listener {
 public:
  accountListener(int trustedUID, int uid, LookupFunc lookup, server::lifecycle::Endpoint endpoint);

  base::Context Accept(const base::Context& conn_ctx, const base::Fd& conn) override;
  sdk::apitypes::ServerListenerAdmission Admission() const override {
    return sdk::apitypes::ServerListenerAdmissionLoginServer;
  }
  server::lifecycle::Endpoint Endpoint() const override { return endpoint_; }
  base::Result<server::identity::Principal> Identify(const server::lifecycle::Request& r) const override;
  base::Result<std::unique_ptr<server::lifecycle::NetListener>> Listen(const base::Context& ctx,
                                                                       const base::Logger& logger) override;
  sdk::apitypes::PrincipalTransport Transport() const override { return sdk::apitypes::PrincipalTransportUnix; }

  const std::string& username() const { return username_; }

 private:
  base::Error checkAccount(const std::string& account) const;
  std::string describeSelf() const;

  server::lifecycle::Endpoint endpoint_;
  int trusted_uid_;
  int uid_;
  std::string username_;
  LookupFunc lookup_;
};

std::unique_ptr<accountListener> newAccountListener(int trustedUID, int uid, LookupFunc lookup,
                                                    server::lifecycle::Endpoint endpoint);

// The listener of a login-server endpoint; "unsupported operation" while
// this build has no login server to hand requests over.
base::Result<std::unique_ptr<server::lifecycle::Listener>> OpenAccountListener(
    const server::lifecycle::Endpoint& endpoint);

// login-server://<runtime root>/login-server.sock, when the platform has
// login servers and the primary endpoint is a socket directly in the
// runtime root.
std::optional<server::lifecycle::Endpoint> DefaultAccountEndpoint(std::string_view runtimeRoot,
                                                                  std::string_view platform,
                                                                  const server::lifecycle::Endpoint& primary);

// An operating-system account.
struct Account {
  std::string Name;
  int UID = -1;
  int GID = -1;
  std::vector<int> Groups;
  std::string Home;
  std::string Shell;
};

class AccountChecker {
 public:
  virtual ~AccountChecker() = default;
  // Nil when the account may log in.
  virtual base::Error Check(const base::Context& ctx, const Account& account) const = 0;
};

// An account that may not log in.
class UnavailableError final : public base::ErrorNode {
 public:
  UnavailableError(std::string account, std::string reason) : Account(std::move(account)), Reason(std::move(reason)) {}
  std::string message() const override;
  std::string Account;
  std::string Reason;
};

using PAMStartFunc =
    std::function<base::Result<std::unique_ptr<pam::Handle>>(std::string_view service, std::string_view user)>;

class pamAccountChecker final : public AccountChecker {
 public:
  pamAccountChecker(std::string service, PAMStartFunc start) : service_(std::move(service)), start_(std::move(start)) {}
  base::Error Check(const base::Context& ctx, const Account& account) const override;

 private:
  std::string service_;
  PAMStartFunc start_;
};

// Through the system's PAM library.
std::shared_ptr<const AccountChecker> PAMAccountChecker(std::string service);
// The one for "jov-login-server", made on first use.
std::shared_ptr<const AccountChecker> DefaultAccountChecker();

}  // namespace internal::loginserver
