// Installing the personal server on this machine: the systemd user units
// in the account's unit directory, the socket enabled and started, and
// lingering, so the server runs from boot without root.
//
//   install::Options o{.Log = &errOut, .ValidateServerArgs = check};
//   install::Result r;
//   if (auto err = install::Apply(ctx, o, r)) ...  // r says what was done so far
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/install/install.h"

namespace internal::install {

inline constexpr std::string_view kPackagedUnitDir = "/usr/lib/systemd/user";

// Runs program with args; its standard output. Of the same shape as the
// unit diagnosis's runner, so one fake serves both.
using Runner = std::function<base::Result<std::string>(const base::Context&, const std::string& program,
                                                       const std::vector<std::string>& args)>;

// A program that ran and failed: what it wrote, so an answer given through
// the exit status ("disabled", "inactive") is told apart from a failure.
class commandError final : public base::ErrorNode {
 public:
  commandError(base::Error err, std::string out, std::string errText)
      : Err(std::move(err)), Stdout(std::move(out)), Stderr(std::move(errText)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  base::Error Err;
  std::string Stdout;
  std::string Stderr;
};

// The real programs, with a pager, colours and locale that keep their
// output plain; a failure is a commandError.
base::Result<std::string> runCommand(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args);

// What an installation asks of the account's service manager.
class systemdUser {
 public:
  virtual ~systemdUser() = default;
  virtual base::Error DaemonReload(const base::Context& ctx) = 0;
  virtual base::Result<bool> IsEnabled(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Error Enable(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Result<bool> IsActive(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Error Start(const base::Context& ctx, const std::string& unit) = 0;
  virtual base::Error DisableNow(const base::Context& ctx, const std::vector<std::string>& units) = 0;
  virtual base::Result<bool> Linger(const base::Context& ctx, const std::string& user) = 0;
  virtual base::Error EnableLinger(const base::Context& ctx, const std::string& user) = 0;
};

// systemctl --user and loginctl through run (unset: runCommand).
std::shared_ptr<systemdUser> newSystemdUser(Runner run = {});

// The absolute path of the running program with every link resolved.
base::Result<std::string> resolveExecutable();
// The readlink text of /proc/self/exe turned into the installed path; a
// program replaced while it ran is refused.
base::Result<std::string> resolveExecutableFrom(std::string_view link);

// Stops the account's default server, which a jov command started, when
// nothing uses it: "stopped", "kept" with the reason, or nothing when no
// such server runs. Never fails.
std::pair<ServerOutcome, std::string> stopIdleServer(const base::Context& ctx);

// Writes, enables and starts the units and turns lingering on; result says
// what was done, also when a failure after a change ends it.
base::Error Apply(const base::Context& ctx, const Options& options, Result& result);
// Disables the units and removes those this program wrote; foreign units
// keep everything in place.
base::Error Remove(const base::Context& ctx, const Options& options, RemoveResult& result);

// The account's name in the password database; empty when it has none.
std::string currentUserName();

// The last non-empty line of text, trimmed.
std::string lastLine(std::string_view text);

}  // namespace internal::install
