// Why the account's systemd user unit of the server is failing, for the hint
// under a connect error. Reads `systemctl --user show` and the journal, never
// changes anything and never fails: any trouble gives no diagnosis.
//
//   sdunit::Checker c{.OS = "linux", .UID = getuid()};
//   if (auto f = c.Check(ctx, "/run/user/1000/jov/server.sock")) print(f->Hint());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"

namespace internal::sdunit {

// Runs program with args; its standard output.
using Runner = std::function<base::Result<std::string>(const base::Context&, const std::string& program,
                                                       const std::vector<std::string>& args)>;

struct Failure {
  std::string ActiveState;
  std::string SubState;
  std::string Result;
  int64_t Restarts = 0;
  std::string LastError;

  bool Restarting() const { return ActiveState != "failed"; }
  std::string Hint() const;
};

struct Checker {
  std::string OS;
  uint32_t UID = 0;
  Runner Run;  // unset: the real programs
  std::chrono::nanoseconds Timeout{};  // 0: one second

  std::optional<Failure> Check(const base::Context& ctx, std::string_view socketPath) const;
};

// Exposed for tests and the fuzz target.
std::vector<std::pair<std::string, std::string>> parseProperties(std::string_view out);
std::optional<Failure> failureFromProperties(const std::vector<std::pair<std::string, std::string>>& props);
std::string lastError(std::string_view journal, std::string_view invocation, bool skipCurrent);
std::string sanitize(std::string_view text);
std::string truncate(std::string_view text, size_t limit);

}  // namespace internal::sdunit
