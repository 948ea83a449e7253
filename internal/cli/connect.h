// How commands reach a server, and the words of every way that fails.
//
//   JOV_ASSIGN_OR_RETURN(auto conn, app.connect(ctx));   // status 4 and a hint on failure
//   auto out = apiclient::SessionList(ctx, conn.Control->Api());  // own --timeout
//   conn.Close();
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/cli/app.h"
#include "internal/home/home.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apiclient/client.h"

namespace internal::cli {

// An error shown with a new message that keeps its cause for Is and As.
class rewordedError final : public base::ErrorNode {
 public:
  rewordedError(std::string message, base::Error err) : message_(std::move(message)), err_(std::move(err)) {}
  std::string message() const override { return message_; }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }

 private:
  std::string message_;
  base::Error err_;
};

// The lifecycle's view of the environment through the run's WorldEnv, so
// that a test's environment is the one that chooses the server.
server::lifecycle::DirEnv worldDirEnv(App& app);
// The client-information option that describes this program.
std::vector<sdk::apiclient::ControlOption> controlOptions(const App& app);
// ctx's cancellation when it was cancelled, else none.
base::Error interrupted(const base::Context& ctx);
// Status 4: a refusal by the server reads as one.
base::Error connectionError(base::Error err);
// Status 1: the hints for a server that runs elsewhere or is shared.
base::Error localServerError(base::Error err);
base::Error refusedAutostartError(const server::lifecycle::AutostartRefusedError& refusal, base::Error err,
                                  std::string_view platform);
base::Error serverElsewhereError(const server::lifecycle::ServerElsewhereError& e, base::Error err);
// What a command that started the server tells once on standard error: a
// notice of its start, and that it saves nothing, that the server before it
// stopped unexpectedly, or that its configuration file did not load.
void warnOfStart(App& app, const server::lifecycle::Connection& conn);
// A word a POSIX shell reads back unchanged.
std::string shellQuote(std::string_view s);
// The system service unit whose socket path is, or empty.
std::string systemdUnitFor(std::string_view path, std::string_view platform);

}  // namespace internal::cli
